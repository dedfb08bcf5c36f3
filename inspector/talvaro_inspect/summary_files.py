"""Writing a batch's summary files: summary.csv, summary.json and
report.html in one folder."""

from __future__ import annotations

import contextlib
import errno
import os

from talvaro_inspect import report
from talvaro_inspect.summary import Summary, write_csv, write_json

SUMMARY_FILES = ("summary.csv", "summary.json", "report.html")


def prepare_summary_folder(directory: str) -> None:
    """Makes `directory` if needed and removes the summary files of an
    earlier run from it, before a batch: until this run writes its own, no
    file there looks like this run's. OSError when it cannot."""
    if os.path.lexists(directory) and not os.path.isdir(directory):
        raise NotADirectoryError(errno.ENOTDIR, os.strerror(errno.ENOTDIR), directory)
    os.makedirs(directory, exist_ok=True)
    for name in SUMMARY_FILES:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(os.path.join(directory, name))


def write_summary_files(summary: Summary, directory: str) -> list[str]:
    """The three files in `directory`, each replaced whole; returns their
    paths."""
    os.makedirs(directory, exist_ok=True)
    csv_path, json_path, report_path = [os.path.join(directory, name) for name in SUMMARY_FILES]
    write_csv(summary, csv_path)
    write_json(summary, json_path)
    report.write(summary, report_path)
    return [csv_path, json_path, report_path]
