"""What an inspection leaves and what a batch makes of it: the results put in
place with their record (commit) and read back (detections), the records a
worker reports (records), the photograph's EXIF and image sizes (metadata),
the thumbnails, where the results come from (provenance), the summary and
its files (summary, summary_files, report) and summary.json read back
(summary_reader), the exports, and the lock of the
folder they are written into (batch_lock)."""
