"""A finished batch reviewed in the browser: every detection accepted,
corrected or rejected, missing boxes added, photographs signed off, all kept
in a database (model, schema, database, store), served by talvaro-review
(app, security, command), and given back as reviewed truth, corrections
and a sign-off report (truth, signoff)."""
