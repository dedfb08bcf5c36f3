"""Writing a batch's summary files: summary.csv, summary.json and
report.html in one folder."""

from __future__ import annotations

import concurrent.futures
import contextlib
import errno
import os
import shutil
import tempfile
from collections.abc import Callable

from talvaro_inspect.machine import usable_cores
from talvaro_inspect.progress import progress as progress_of
from talvaro_inspect.results import report, thumbnails
from talvaro_inspect.results.summary import FAILED, Photograph, Summary, write_csv, write_json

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


def add_missing_thumbnails(photographs: list[Photograph], progress: bool = False,
                           stopping: Callable[[], bool] = lambda: False) -> None:
    """A thumbnail for each photograph that has none yet (one done by an
    earlier run, or one whose worker made none), from its annotated image's
    file as its results vouch for it (see thumbnails.from_file), on all
    cores at once (OpenCV decodes without the interpreter lock); with
    `progress`, a bar shows how far that is. Once `stopping()` is true, no
    thumbnail is started: those not made say so."""
    missing = [p for p in photographs if p.status != FAILED and p.thumbnail is None and p.annotated]
    if not missing:
        return
    with concurrent.futures.ThreadPoolExecutor(usable_cores(), "talvaro-inspect thumbnails") as pool, \
            progress_of(len(missing), "thumbnails", shown=progress) as bar:
        futures = [pool.submit(thumbnails.from_file, p.annotated or "", p.image_sha256) for p in missing]
        for photograph, future in zip(missing, futures):
            while not (future.done() or stopping()):  # Ctrl-C is heard while the thumbnails are made
                concurrent.futures.wait([future], timeout=0.2)
            if not future.done() and future.cancel():  # one started is waited for
                photograph.thumbnail = thumbnails.NOT_MADE
                continue
            photograph.thumbnail = future.result()
            bar.update(1)


def write_summary_files(summary: Summary, directory: str) -> list[str]:
    """The three files in `directory`, all of them or none; returns their
    paths. Each is written whole into a hidden folder in `directory` first
    (see replace_atomically), and only once all three are on disk are they
    renamed into place, one after the other. A failure (a full disk) leaves
    none of them there, nor anything hidden, and raises OSError; the
    summary files of an earlier run were removed before the batch
    (prepare_summary_folder). The report shows the thumbnails made before
    (add_missing_thumbnails)."""
    os.makedirs(directory, exist_ok=True)
    finals = [os.path.join(directory, name) for name in SUMMARY_FILES]
    staging = tempfile.mkdtemp(prefix=".summary.", suffix=".tmp", dir=directory)
    placed = []
    try:
        csv_path, json_path, report_path = [os.path.join(staging, name) for name in SUMMARY_FILES]
        write_csv(summary, csv_path)
        write_json(summary, json_path)
        report.write(summary, report_path)
        for written, final in zip((csv_path, json_path, report_path), finals):
            os.replace(written, final)
            placed.append(final)
    except BaseException:
        for final in placed:
            with contextlib.suppress(OSError):
                os.unlink(final)
        raise
    finally:
        shutil.rmtree(staging, ignore_errors=True)
    return finals
