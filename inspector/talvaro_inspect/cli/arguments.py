"""The command line of talvaro-inspect: its options by purpose, and the
Options a batch runs with once the line is parsed and checked."""

from __future__ import annotations

import argparse
from collections.abc import Sequence
from dataclasses import dataclass

from talvaro_inspect import __version__
from talvaro_inspect.module import NETWORK_FILES_COUNTED

EXAMPLE = """\
example:
  talvaro-inspect --networks /srv/talvaro/networks -r --skip-done \\
      --output /srv/results/site7 --summary /srv/results/site7/summary \\
      --export coco,yolo,voc /archive/site7

Folders and patterns pick image files (.jpg, .png, .tif, ...) and videos
(.mp4, .avi, .mkv, .mov, ...); files named directly are taken as they are.
Results of earlier runs are left out either way. Quote patterns
("site*/**/*.jpg") to let the tool expand them.

talvaro-inspect evaluate SUMMARY --truth TRUTH judges a finished batch
against labelled truth (see talvaro-inspect evaluate --help); a photograph
or folder named "evaluate" is inspected as ./evaluate.

exit status: 0 all inspected or already done, 1 some failed, 2 a wrong
command line or no photograph found, 3 the networks do not load (or the
Dask scheduler is lost), 130 Ctrl-C."""


@dataclass(frozen=True)
class Options:
    """The command line, as the batch reads it (the options' own names)."""

    inputs: list[str]
    recursive: bool
    from_file: str | None
    every: float
    accept_damaged: bool
    output: str | None
    skip_done: bool
    summary: str | None
    export: list[str] | None
    networks: str
    workers: int | None
    scheduler: str | None
    scheduler_timeout: float
    threads: int | None
    verbose: bool
    quiet: bool
    no_progress: bool

    @property
    def export_root(self) -> str | None:
        """Where the exports go: the summary folder, else the output folder."""
        return self.summary or self.output

    @property
    def kept_in(self) -> str | None:
        """The folder this batch holds for what it writes besides the
        results: that of the summary, or of the exports."""
        return self.summary or (self.output if self.export else None)

    @property
    def progress_shown(self) -> bool:
        return not (self.no_progress or self.quiet)

    @property
    def thumbnails(self) -> bool:
        """Whether the workers make the report's thumbnails."""
        return bool(self.summary)


def positive(text: str) -> int:
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError("must be at least 1")
    return value


def worker_count(text: str) -> int | None:
    """--workers: a positive number, or "auto" (None: planned)."""
    return None if text == "auto" else positive(text)


def seconds(text: str) -> float:
    value = float(text)
    if not value > 0:
        raise argparse.ArgumentTypeError("must be more than 0")
    return value


def formats(text: str) -> list[str]:
    from talvaro_inspect.results.exports import parse_formats

    try:
        return parse_formats(text)
    except ValueError as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None


def parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="talvaro-inspect", add_help=False, formatter_class=argparse.RawDescriptionHelpFormatter,
        usage="%(prog)s [options] PHOTOGRAPH|VIDEO|FOLDER|PATTERN ...",
        description="Runs Talvaro.webcam_detect on each photograph: the annotated image (NAME_ai.EXT)\n"
                    "and the detection log (NAME_ai.txt) land next to it, or under --output DIR.",
        epilog=EXAMPLE)
    what = p.add_argument_group("what to inspect")
    what.add_argument("inputs", nargs="*", metavar="PHOTOGRAPH|VIDEO|FOLDER|PATTERN",
                      help="image files, videos, folders, or glob patterns (** matches folders at any depth)")
    what.add_argument("-r", "--recursive", action="store_true", help="look into the sub-folders of folders")
    what.add_argument("--from", dest="from_file", metavar="FILE",
                      help="read more of them from FILE, one a line (-: standard input)")
    what.add_argument("--every", metavar="SECONDS", type=seconds, default=1.0,
                      help="sample videos every SECONDS: each frame becomes a photograph (default: 1)")
    what.add_argument("--accept-damaged", action="store_true",
                      help="inspect photographs that the check finds damaged (cut short, corrupt), "
                           "marked as damaged in every output")
    results = p.add_argument_group("where the results go")
    results.add_argument("-o", "--output", metavar="DIR",
                         help="put every result under DIR, mirroring the photographs' paths (their "
                              "folders are only read)")
    results.add_argument("--skip-done", action="store_true",
                         help="leave out photographs whose results are newer than they are and came "
                              "from these networks and this version")
    results.add_argument("--summary", metavar="DIR",
                         help="write summary.csv, summary.json and report.html into DIR")
    results.add_argument("--export", metavar="FORMATS", type=formats,
                         help="write the detections as datasets, e.g. coco,yolo,voc, into the summary "
                              "folder (or the output folder)")
    runs = p.add_argument_group("networks and where they run")
    runs.add_argument("-n", "--networks", metavar="DIR", default=".",
                      help="folder holding the %s (default: the current directory)" % NETWORK_FILES_COUNTED)
    where = runs.add_mutually_exclusive_group()
    where.add_argument("-w", "--workers", metavar="N", type=worker_count, default=None,
                       help="N worker processes on this machine, forked once the networks are loaded, "
                            "1 for this process alone (default: auto, one per core this process may use, "
                            "as many as fit in 80%% of the memory available)")
    where.add_argument("--scheduler", metavar="ADDRESS",
                       help="run on the workers of this Dask scheduler (tcp://HOST:PORT)")
    runs.add_argument("--scheduler-timeout", metavar="SECONDS", type=seconds, default=30.0,
                      help="how long to wait for the Dask scheduler and its first worker, and for the "
                           "scheduler to answer during the batch before it counts as lost (default: 30)")
    runs.add_argument("-t", "--threads", metavar="T", type=positive,
                      help="OpenCV threads in each worker process (default: the cores shared among the "
                           "workers, one each when there is a worker per core)")
    says = p.add_argument_group("what it says")
    loud = says.add_mutually_exclusive_group()
    loud.add_argument("-v", "--verbose", action="store_true",
                      help="one line per photograph: its detections per label and its time")
    loud.add_argument("-q", "--quiet", action="store_true",
                      help="only failures and warnings, on standard error")
    says.add_argument("--no-progress", action="store_true",
                      help="no progress (drawn as a bar on a terminal, else a line every few seconds)")
    says.add_argument("--version", action="version", version="%(prog)s " + __version__)
    says.add_argument("-h", "--help", action="help", help="show this help and exit")
    return p


def usage_error(options: Options) -> str | None:
    """What is wrong with a command line that argparse takes."""
    if not options.inputs and not options.from_file:
        return "name photographs, videos, folders or patterns, or --from FILE"
    if options.export and not (options.summary or options.output):
        return "--export writes into the --summary folder or the --output folder: give one"
    if options.threads and options.scheduler:
        return "--threads is for workers on this machine; a Dask worker's are set where it starts"
    return None


def parse(argv: Sequence[str] | None = None) -> Options:
    """The options of the command line `argv` (the process's by default);
    a wrong one ends the process with argparse's usage and status 2."""
    p = parser()
    options = Options(**vars(p.parse_args(argv)))
    problem = usage_error(options)
    if problem:
        p.error(problem)
    return options
