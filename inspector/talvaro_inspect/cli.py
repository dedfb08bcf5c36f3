"""talvaro-inspect: inspect every photograph of a site with the Talvaro module.

Exit status: 0 when every photograph was inspected (or already done),
1 when some failed, 2 for a wrong command line or no photograph found,
3 when the networks cannot be loaded (or the cluster cannot be reached),
130 when interrupted with Ctrl-C.
"""

from __future__ import annotations

import argparse
import os
import signal
import sys
import time
from dataclasses import dataclass, field

from tqdm import tqdm

from talvaro_inspect import __version__
from talvaro_inspect import footprint, machine, photos, planning, runners
from talvaro_inspect.binding import missing_binding
from talvaro_inspect.labels import counts_text
from talvaro_inspect.module import missing_networks, result_names
from talvaro_inspect.records import Failure, NetworksError
from talvaro_inspect.summary import FAILED, INSPECTED, SKIPPED, Photograph, Summary, finished
from talvaro_inspect.summary_files import prepare_summary_folder, write_summary_files
from talvaro_inspect.wording import plural, printable

OK, SOME_FAILED, USAGE, NO_NETWORKS, INTERRUPTED = 0, 1, 2, 3, 130


def positive(text):
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError("must be at least 1")
    return value


def worker_count(text):
    """--workers: a positive number, or "auto" (None: planned)."""
    return None if text == "auto" else positive(text)


def parser():
    p = argparse.ArgumentParser(
        prog="talvaro-inspect",
        description="Runs Talvaro.webcam_detect on each photograph: the annotated image "
                    "(NAME_ai.EXT) and the detection log (NAME_ai.txt) land next to it.",
        epilog="Folders and patterns pick image files (.jpg, .png, .tif, ...) and leave out "
               "the annotated images of earlier runs; files named directly are taken as they are. "
               "Quote patterns (\"site*/**/*.jpg\") to let the tool expand them.")
    p.add_argument("inputs", nargs="+", metavar="PHOTOGRAPH|FOLDER|PATTERN",
                   help="image files, folders, or glob patterns (** matches folders at any depth)")
    p.add_argument("-r", "--recursive", action="store_true", help="look into the sub-folders of folders")
    p.add_argument("-n", "--networks", metavar="DIR", default=".",
                   help="folder holding the seven network files (default: the current directory)")
    where = p.add_mutually_exclusive_group()
    where.add_argument("-w", "--workers", metavar="N", type=worker_count, default=None,
                       help="N worker processes on this machine, forked once the networks are loaded, "
                            "1 for this process alone (default: auto, one per core this process may use, "
                            "as many as fit in 80%% of the memory available)")
    where.add_argument("--scheduler", metavar="ADDRESS",
                       help="run on the workers of this Dask scheduler (tcp://HOST:PORT)")
    p.add_argument("--scheduler-timeout", metavar="SECONDS", type=float, default=30.0,
                   help="how long to wait for the Dask scheduler and its first worker (default: 30)")
    p.add_argument("-t", "--threads", metavar="T", type=positive,
                   help="OpenCV threads in each worker process (default: the cores shared among the workers, "
                        "one each when there is a worker per core)")
    p.add_argument("--skip-done", action="store_true",
                   help="leave out photographs whose log and annotated image are newer than they are")
    p.add_argument("--summary", metavar="DIR",
                   help="write summary.csv, summary.json and report.html into DIR")
    p.add_argument("-v", "--verbose", action="store_true",
                   help="one line per photograph: its detections per label and its time")
    p.add_argument("--no-progress", action="store_true", help="no progress bar")
    p.add_argument("--version", action="version", version="%(prog)s " + __version__)
    return p


class Stopping:
    """The first Ctrl-C asks the batch to stop after the photographs in
    hand; a second one interrupts at once."""

    def __init__(self, say):
        self.requested = False
        self.say = say

    def __call__(self):
        return self.requested

    def handle(self, signum, frame):
        if self.requested:
            raise KeyboardInterrupt
        self.requested = True
        self.say("stopping after the current photograph (Ctrl-C again to abort)")


def say(text, err=True):
    """A line on standard error (or output) that does not break the bar;
    what is not printable in it, names above all, is escaped."""
    tqdm.write(printable(text), file=sys.stderr if err else sys.stdout)


def shown(path):
    relative = os.path.relpath(path)
    return path if relative.startswith("..") else relative


@dataclass
class Plan:
    """The photographs of a batch before it runs: every one in the order
    reported, those to inspect, and those dealt with already (missing,
    clashing, done by an earlier run)."""

    order: list[str]
    todo: list[str] = field(default_factory=list)
    finished: dict[str, Photograph] = field(default_factory=dict)


def fail_unrun(plan, path, kind, message):
    plan.finished[path] = finished(path, FAILED, failure=Failure(kind, message))
    say("FAILED %s: %s: %s" % (shown(path), kind, message))


def collect_photographs(args) -> photos.Collected | None:
    """The photographs the command line names; what folders and patterns
    left out, and patterns without a match, are said. None, said, when it
    names nothing at all."""
    collected = photos.collect(args.inputs, args.recursive)
    for pattern in collected.unmatched:
        say("talvaro-inspect: no photograph matches %s" % pattern)
    for item in collected.left_out:
        say("talvaro-inspect: left out %s: %s, not a regular file" % (shown(item.path), item.kind))
    if not (collected.photographs or collected.missing or collected.not_regular):
        say("talvaro-inspect: no photograph found")
        return None
    return collected


def plan_batch(collected, skip_done) -> Plan:
    """Missing paths, named files that are not regular files and
    photographs whose log another one writes fail without running; with
    `skip_done` photographs already done are read back from their logs."""
    not_regular = [item.path for item in collected.not_regular]
    plan = Plan(order=collected.missing + not_regular + collected.photographs)
    for path in collected.missing:
        fail_unrun(plan, path, "FileNotFoundError", "no such file or folder")
    for item in collected.not_regular:
        fail_unrun(plan, item.path, "NotARegularFile", "%s, not a regular file" % item.kind)
    logs, skipped = {}, 0
    for path in collected.photographs:
        log = photos.real_log(path)
        if log and log in logs:
            fail_unrun(plan, path, "NameClash", "its detection log %s is also that of %s; rename one of them"
                       % (shown(result_names(path)[1]), shown(logs[log])))
            continue
        if log:
            logs[log] = path
        if skip_done and photos.is_done(path):
            plan.finished[path] = finished(path, SKIPPED)
            skipped += 1
        else:
            plan.todo.append(path)
    if skipped:
        say("skipping %s already done" % plural(skipped, "photograph"))
    return plan


def plan_local_workers(args, networks, count) -> planning.Plan | None:
    """The worker processes and OpenCV threads for `count` photographs to
    inspect on this machine, said in one line (but with --verbose, whose
    first line says it); None, said why, when they cannot fit in its
    memory."""
    try:
        plan = planning.plan_workers(machine.this_machine(), footprint.estimate(networks), count,
                                     args.workers, args.threads)
    except planning.CannotFit as exc:
        say("talvaro-inspect: %s" % exc)
        return None
    if not args.verbose:
        say("%s: %s" % (plan.description(), plan.reason), err=False)
    return plan


def run_batch(plan, args, networks, workers=None) -> Summary:
    """Inspects the photographs to do, on the runner the command line asks
    for (`workers`: the local plan), until they are done or Ctrl-C stops
    the batch."""
    stopping = Stopping(say)
    previous = signal.signal(signal.SIGINT, stopping.handle)
    todo = plan.todo
    # nothing to inspect: no module to load, no cluster to reach
    runner = runners.Idle()
    if todo and args.scheduler:
        runner = runners.make_runner(networks, scheduler=args.scheduler, timeout=args.scheduler_timeout,
                                     thumbnails=bool(args.summary))
    elif todo:
        runner = runners.make_runner(networks, workers.workers, threads=workers.threads,
                                     thumbnails=bool(args.summary), description=workers.description())
    batch_seconds = None
    try:
        with runner:
            if args.verbose and todo:
                said = runner.description + (": " + workers.reason if workers else "")
                say("networks loaded in %.2f s (%s)" % (runner.startup_seconds, said))
            bar = tqdm(total=len(todo), unit="photo", desc="inspecting", file=sys.stderr,
                       disable=args.no_progress or not todo, dynamic_ncols=True)
            started = time.perf_counter()
            with bar:
                for inspection in runner.results(todo, stopping):
                    photograph = report_inspection(inspection, args.verbose)
                    plan.finished[photograph.path] = photograph
                    bar.update(1)
            batch_seconds = time.perf_counter() - started
    finally:
        signal.signal(signal.SIGINT, previous)
    return Summary(
        photographs=[plan.finished[p] for p in plan.order if p in plan.finished],
        not_started=[p for p in plan.order if p not in plan.finished],
        interrupted=stopping.requested, networks=networks if not args.scheduler else None,
        runner=runner.description, startup_seconds=runner.startup_seconds, batch_seconds=batch_seconds)


def report_inspection(inspection, verbose) -> Photograph:
    """The photograph an inspection leaves, read back from its log; its
    failure is said at once, its counts with --verbose."""
    if inspection.failure:
        photograph = finished(inspection.path, FAILED, inspection.seconds, inspection.failure)
    else:
        photograph = finished(inspection.path, INSPECTED, inspection.seconds)
        photograph.thumbnail = inspection.thumbnail
    if photograph.status == FAILED:
        say("FAILED %s: %s" % (shown(photograph.path), photograph.failure.text()))
    elif verbose:
        say("%s: %s (%.2f s)" % (shown(photograph.path), counts_text(photograph.counts),
                                 photograph.seconds), err=False)
    return photograph


def print_closing_lines(summary):
    """What was done, the detections and the failures, on standard output."""
    inspected = len(summary.of(INSPECTED))
    line = "inspected " + plural(inspected, "photograph")
    if inspected and summary.batch_seconds and summary.rate:
        line += " in %.1f s (%.1f per second)" % (summary.batch_seconds, summary.rate)
    line += ", %d already done, %d failed" % (len(summary.of(SKIPPED)), len(summary.failures))
    if summary.interrupted:
        line = "interrupted: %s; %d not started" % (line, len(summary.not_started))
    say(line, err=False)
    say("detections: " + ", ".join("%s %d" % item for item in summary.totals.items()), err=False)
    if summary.failures:
        say("failed:", err=False)
        for p in summary.failures:
            say("  %s: %s" % (shown(p.path), p.failure.text()), err=False)


def summary_folder_ready(directory) -> bool:
    """The folder of --summary made ready before the batch (see
    prepare_summary_folder); False, said why, when it cannot be."""
    try:
        prepare_summary_folder(directory)
    except OSError as exc:
        say("talvaro-inspect: cannot write the summary into %s: %s" % (directory, exc.strerror or exc))
        return False
    return True


def aborted() -> int:
    """After a second Ctrl-C. An inspection still running on its own thread
    cannot be cut off inside the module: the process then ends at once,
    without waiting for it."""
    say("talvaro-inspect: aborted")
    if runners.left_running():
        sys.stdout.flush()
        sys.stderr.flush()
        os._exit(INTERRUPTED)
    return INTERRUPTED


def exit_status(summary) -> int:
    if summary.interrupted:
        return INTERRUPTED
    return SOME_FAILED if summary.failures else OK


def main(argv=None) -> int:
    args = parser().parse_args(argv)
    absent = missing_binding()
    if absent:
        say("talvaro-inspect: " + absent)
        return NO_NETWORKS
    networks = os.path.abspath(args.networks)
    collected = collect_photographs(args)
    if collected is None:
        return USAGE
    if not args.scheduler:
        absent = missing_networks(networks)
        if absent:
            say("talvaro-inspect: %s lacks the network files %s" % (networks, ", ".join(absent)))
            return NO_NETWORKS
    if args.summary and not summary_folder_ready(args.summary):
        return USAGE
    if args.threads and args.scheduler:
        say("talvaro-inspect: --threads is for workers on this machine; a Dask worker's are set where it starts")
        return USAGE
    plan = plan_batch(collected, args.skip_done)
    workers = None
    if plan.todo and not args.scheduler:
        workers = plan_local_workers(args, networks, len(plan.todo))
        if workers is None:
            return USAGE if args.workers else NO_NETWORKS
    try:
        summary = run_batch(plan, args, networks, workers)
    except NetworksError as exc:
        say("talvaro-inspect: %s" % exc)
        return NO_NETWORKS
    except KeyboardInterrupt:
        return aborted()
    print_closing_lines(summary)
    if args.summary:
        written = write_summary_files(summary, args.summary, progress=not args.no_progress)
        say("summary: " + ", ".join(shown(w) for w in written), err=False)
    return exit_status(summary)
