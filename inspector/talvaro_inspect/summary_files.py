"""Writing a batch's summary files: summary.csv, summary.json and
report.html in one folder."""

from __future__ import annotations

import os

from talvaro_inspect import report
from talvaro_inspect.summary import Summary, write_csv, write_json

SUMMARY_FILES = ("summary.csv", "summary.json", "report.html")


def write_summary_files(summary: Summary, directory: str) -> list[str]:
    """The three files in `directory` (created if needed); returns their paths."""
    os.makedirs(directory, exist_ok=True)
    csv_path, json_path, report_path = [os.path.join(directory, name) for name in SUMMARY_FILES]
    write_csv(summary, csv_path)
    write_json(summary, json_path)
    report.write(summary, report_path)
    return [csv_path, json_path, report_path]
