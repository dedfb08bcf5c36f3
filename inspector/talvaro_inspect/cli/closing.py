"""How a batch ends: the folder of its summary and exports held and made
ready, the closing lines, the summary files and the exports, and the exit
status."""

from __future__ import annotations

import os
from collections.abc import Callable
from types import TracebackType

from talvaro_inspect.cli.batch import Batch
from talvaro_inspect.cli.printer import shown
from talvaro_inspect.errors import ExitStatus, ExportError, FolderInUse
from talvaro_inspect.results.batch_lock import BatchFolder, usable
from talvaro_inspect.results.summary import Summary
from talvaro_inspect.results.summary_files import add_missing_thumbnails, prepare_summary_folder, write_summary_files
from talvaro_inspect.wording import plural


class SummaryFolder:
    """The folder of --summary (or of --export without it), held by this
    batch while it is entered: before anything is written, the batch ends
    (status 2), said why, when that folder cannot be written, another
    batch holds it, or an export folder there is not one this tool made.
    `make_ready` makes it ready once the networks are loaded."""

    def __init__(self, batch: Batch):
        self.batch = batch
        self.kept_in = batch.options.kept_in
        self.folder = BatchFolder(self.kept_in or "")

    def __enter__(self) -> SummaryFolder:
        if self.kept_in and not self.usable():
            self.folder.release()
            raise self.batch.ends(ExitStatus.USAGE)
        return self

    def __exit__(self, kind: type[BaseException] | None, value: BaseException | None,
                 traceback: TracebackType | None) -> None:
        self.folder.release()

    def usable(self) -> bool:
        def held() -> None:
            usable(self.folder.directory)
            self.folder.hold()

        if not self.said_of_the_folder(held):
            return False
        options = self.batch.options
        if options.export:
            from talvaro_inspect.results.exports import exports_replaceable

            try:
                exports_replaceable(options.export, options.export_root or "")
            except ExportError as exc:
                self.batch.printer.problem("cannot write the export: %s" % exc)
                return False
        return True

    def make_ready(self) -> None:
        """The folder made ready for this batch (see batch_lock.BatchFolder
        and prepare_summary_folder), the export folders of an earlier run
        removed; the batch ends (status 2), said why, when it cannot be."""
        options = self.batch.options
        if not self.kept_in:
            return

        def make_ready() -> None:
            self.folder.make_ready()
            if options.summary:
                prepare_summary_folder(options.summary)

        if not (self.said_of_the_folder(make_ready) and (not options.export or self.exports_ready())):
            raise self.batch.ends(ExitStatus.USAGE)

    def said_of_the_folder(self, step: Callable[[], None]) -> bool:
        """step() on the folder; False, said why, when another batch holds
        it or it cannot be written."""
        try:
            step()
        except FolderInUse as exc:
            self.batch.printer.problem("%s: %s" % (exc.strerror, exc.filename))
            return False
        except OSError as exc:
            self.batch.printer.problem("cannot write the summary into %s: %s"
                                       % (self.folder.directory, exc.strerror or exc))
            return False
        return True

    def exports_ready(self) -> bool:
        """The export folders of an earlier run removed before the batch
        (see exports.prepare_exports); False, said why, when they cannot be."""
        from talvaro_inspect.results.exports import prepare_exports

        options = self.batch.options
        try:
            prepare_exports(options.export or [], options.export_root or "")
        except (ExportError, OSError) as exc:
            self.batch.printer.problem("cannot write the export: %s" % exc)
            return False
        return True


def exit_status(summary: Summary) -> ExitStatus:
    if summary.runner_lost:
        return ExitStatus.NO_NETWORKS
    if summary.interrupted:
        return ExitStatus.INTERRUPTED
    return ExitStatus.SOME_FAILED if summary.failures else ExitStatus.OK


def report(batch: Batch, summary: Summary) -> ExitStatus:
    """The thumbnails the report still needs, the closing lines, then the
    summary files and the exports (each is tried whatever became of the
    other); the exit status. A Ctrl-C heard before the summary is written
    makes it an interrupted batch's (the thumbnails not made by then are
    left out), and one heard before the end ends the batch with 130 all
    the same."""
    options = batch.options
    if options.summary:
        add_missing_thumbnails(summary.photographs, options.progress_shown, batch.stopping)
    summary.interrupted = summary.interrupted or batch.stopping.requested
    batch.printer.closing_lines(summary)
    written = True
    if options.summary:
        summary.interrupted = summary.interrupted or batch.stopping.requested
        written = write_summary(batch, summary)
    if options.export and not write_exports(batch, summary):
        written = False
    summary.interrupted = summary.interrupted or batch.stopping.requested
    status = exit_status(summary)
    return status if status or written else ExitStatus.SOME_FAILED


def write_summary(batch: Batch, summary: Summary) -> bool:
    """The summary files of --summary (see write_summary_files); False,
    said why, when they cannot be written (none of them is there then)."""
    folder = batch.options.summary or ""
    try:
        written = write_summary_files(summary, folder)
    except OSError as exc:
        batch.printer.problem("cannot write the summary into %s: %s" % (folder, exc.strerror or exc))
        return False
    batch.printer.tell("summary: " + ", ".join(shown(w) for w in written))
    return True


def write_exports(batch: Batch, summary: Summary) -> bool:
    """The exports written; what each leaves out is said, a line an export
    (its left-out.txt lists them all)."""
    from talvaro_inspect.results.exports import LEFT_OUT, write_exports

    options = batch.options
    try:
        written = write_exports(summary, options.export or [], options.export_root or "")
    except (ExportError, OSError) as exc:
        batch.printer.problem("cannot write the export: %s" % exc)
        return False
    for export in written:
        if export.left_out:
            reasons = ["%s (%s)" % (shown(item.path), item.reason) for item in export.left_out]
            batch.printer.problem("%s leaves out %s, listed in %s: %s" % (
                shown(export.folder), plural(len(reasons), "photograph"), shown(os.path.join(export.folder, LEFT_OUT)),
                "; ".join(reasons[:3] + ["..."] * (len(reasons) > 3))))
    batch.printer.tell("exports: " + ", ".join(shown(export.folder) for export in written))
    return True
