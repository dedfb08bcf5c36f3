"""A finished batch judged against labelled truth: the truth read and matched
to the summary's photographs (truth), the figures per label and photograph
(metrics), two batches compared (comparison), and the files and pictures
that show them."""
