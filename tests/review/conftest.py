"""Tests of what works on a finished batch: the review of a site in the
browser and the evaluation against labelled truth. Batches run through the
talvaro-inspect command on the module built from the current sources
(TALVARO_BUILD, default build/debian) and the hand-made networks (the
`networks` fixture), on the real binding; the helpers are in tests/support.
"""

from support.batch import site  # noqa: F401  (a fixture)
from support.postgres import database, postgres_server, postgres_url  # noqa: F401  (fixtures)
from support.browser import browser  # noqa: F401  (a fixture)
