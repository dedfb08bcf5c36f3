"""talvaro-inspect: inspect every photograph of a site with the Talvaro module.

Exit status: 0 when every photograph was inspected (or already done),
1 when some failed (or the summary or the export could not be written),
2 for a wrong command line or no photograph found, 3 when the networks
cannot be loaded (or the cluster cannot be reached, or was lost during the
batch), 130 when interrupted with Ctrl-C.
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
from talvaro_inspect import footprint, jobs, machine, photos, planning, provenance, runners
from talvaro_inspect.binding import missing_binding
from talvaro_inspect.damage import DAMAGED
from talvaro_inspect.inputs import read_paths
from talvaro_inspect.jobs import Job
from talvaro_inspect.labels import counts_text
from talvaro_inspect.module import missing_networks, result_names
from talvaro_inspect.output import OutputClash, given_path, link
from talvaro_inspect.progress import progress
from talvaro_inspect.records import Failure, NetworksError, RunnerLost
from talvaro_inspect.summary import FAILED, INSPECTED, SKIPPED, Photograph, Summary
from talvaro_inspect.summary_files import prepare_summary_folder, write_summary_files
from talvaro_inspect.wording import plural, printable

OK, SOME_FAILED, USAGE, NO_NETWORKS, INTERRUPTED = 0, 1, 2, 3, 130

EXAMPLE = """\
example:
  talvaro-inspect --networks /srv/talvaro/networks -r --skip-done \\
      --output /srv/results/site7 --summary /srv/results/site7/summary \\
      --export coco,yolo,voc /archive/site7

Folders and patterns pick image files (.jpg, .png, .tif, ...) and videos
(.mp4, .avi, .mkv, .mov, ...); files named directly are taken as they are.
Results of earlier runs are left out either way. Quote patterns
("site*/**/*.jpg") to let the tool expand them.

exit status: 0 all inspected or already done, 1 some failed, 2 a wrong
command line or no photograph found, 3 the networks do not load (or the
Dask scheduler is lost), 130 Ctrl-C."""


def positive(text):
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError("must be at least 1")
    return value


def worker_count(text):
    """--workers: a positive number, or "auto" (None: planned)."""
    return None if text == "auto" else positive(text)


def seconds(text):
    value = float(text)
    if not value > 0:
        raise argparse.ArgumentTypeError("must be more than 0")
    return value


def formats(text):
    from talvaro_inspect.exports import parse_formats

    try:
        return parse_formats(text)
    except ValueError as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None


def parser():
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
                      help="folder holding the seven network files (default: the current directory)")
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


_quiet = False  # -q: only failures and warnings


def say(text, err=True):
    """A line on standard error (or output) that does not break the bar;
    what is not printable in it, names above all, is escaped. With -q
    nothing goes to standard output. Each line is flushed at once: once its
    reader has closed the stream (`| head -1`), nothing more is printed on
    it, and the batch goes on."""
    if _quiet and not err:
        return
    stream = sys.stderr if err else sys.stdout
    try:
        tqdm.write(printable(text), file=stream)
        stream.flush()
    except BrokenPipeError:
        redirect_to_devnull(stream)


def redirect_to_devnull(stream) -> None:
    """What is still to be written on `stream`, whose reader has gone, and
    all it is given from now on goes to /dev/null: no later write, nor the
    flush as the interpreter ends, fails on it."""
    devnull = os.open(os.devnull, os.O_WRONLY)
    try:
        os.dup2(devnull, stream.fileno())
    finally:
        os.close(devnull)


def note(text):
    """A line of information on standard error, left out with -q."""
    if not _quiet:
        say(text)


def shown(path):
    relative = os.path.relpath(path)
    return path if relative.startswith("..") else relative


@dataclass
class Plan:
    """The photographs of a batch before it runs: every one in the order
    reported, those to inspect, and those dealt with already (missing,
    clashing, damaged, done by an earlier run); `jobs` by the path the
    module is given."""

    order: list[str]
    todo: list[Job] = field(default_factory=list)
    finished: dict[str, Photograph] = field(default_factory=dict)
    jobs: dict[str, Job] = field(default_factory=dict)


def fail_unrun(plan, path, kind, message, job=None):
    plan.finished[path] = jobs.failed_unrun(job or Job(path, path), Failure(kind, message))
    say("FAILED %s: %s: %s" % (shown(path), kind, message))


def names_text(paths, most=3):
    """'a.jpg, b.jpg, c.jpg' or, for more than `most`, the first ones and '...'."""
    names = [shown(path) for path in paths]
    return ", ".join(names[:most] + ["..."] * (len(names) > most))


def collect_photographs(args, inputs) -> photos.Collected | None:
    """The photographs and videos the command line names; what folders and
    patterns left out, files in folders that OpenCV cannot read, results of
    earlier runs named directly, and patterns without a match, are said
    (those results are left out). None, said, when it names nothing at all."""
    exclude = (args.output,) if args.output else ()
    collected = photos.collect(inputs, args.recursive, exclude)
    for pattern in collected.unmatched:
        say("talvaro-inspect: no photograph matches %s" % pattern)
    for item in collected.left_out:
        say("talvaro-inspect: left out %s: %s, not a regular file" % (shown(item.path), item.kind))
    for folder, files in collected.unreadable.items():
        if files:
            extensions = sorted({os.path.splitext(f)[1].lower() or "(no extension)" for f in files})
            say("talvaro-inspect: left out %s in %s that OpenCV cannot read (%s)"
                % (plural(len(files), "file"), shown(folder), ", ".join(extensions)))
    results = [path for path in collected.photographs
               if photos.is_result_file(path) or photos.is_result_side_file(path)]
    if results:
        left_out = set(results)
        collected.photographs = [path for path in collected.photographs if path not in left_out]
        say("talvaro-inspect: left out %s of earlier runs: %s" % (plural(len(results), "result"), names_text(results)))
    if not (collected.photographs or collected.videos or collected.missing or collected.not_regular):
        nested = [f for f in collected.folders if any(os.path.isdir(os.path.join(f, n)) for n in names_in(f))]
        hint = (" (%s: -r looks into sub-folders)" % names_text(nested)) if nested and not args.recursive else ""
        say("talvaro-inspect: no photograph found" + hint)
        return None
    return collected


def names_in(folder: str) -> list[str]:
    """The names in `folder`; none when it cannot be read."""
    try:
        return os.listdir(folder)
    except OSError:
        return []


def sample_videos(plan, collected, args) -> list[Job]:
    """The frames of each video, sampled every --every seconds into the
    output folder or beside the video; a video that cannot be sampled
    fails."""
    from talvaro_inspect.video import VideoError, sample, video_stem

    frames = []
    sampled_as = {}  # (frame folder, name the frames take) -> the video sampled into them
    for path in collected.videos:
        folder = os.path.dirname(given_path(path, collected.origins[path], args.output))
        earlier = sampled_as.setdefault((folder, video_stem(path)), path)
        if earlier != path:
            fail_unrun(plan, path, "NameClash", "its frames would take the names of those of %s; rename one of "
                       "them" % shown(earlier))
            continue
        try:
            sampled = sample(path, folder, args.every)
        except VideoError as exc:
            fail_unrun(plan, path, "UnreadableVideo", str(exc))
            continue
        except OSError as exc:
            fail_unrun(plan, path, "OSError", "its frames cannot be written: %s" % (exc.strerror or exc))
            continue
        frames += [Job(f.path, f.path, video=f.video, time=f.time) for f in sampled]
        if args.verbose:
            say("%s: %s, one every %g s" % (shown(path), plural(len(sampled), "frame"), args.every), err=False)
    return frames


def linked_into_output(plan, job) -> bool:
    """With --output, the link in the output folder through which the module
    reads the photograph; False, failed, when it cannot be made."""
    try:
        link(job.photograph, job.given)
    except (OutputClash, OSError) as exc:
        text = str(exc) if isinstance(exc, OutputClash) else "cannot link it into the output folder: %s" % (
            exc.strerror or exc)
        fail_unrun(plan, job.photograph, "OutputClash" if isinstance(exc, OutputClash) else "OSError", text, job)
        return False
    return True


def without_damage(plan, todo, accept_damaged) -> list[Job]:
    """The photographs to inspect after the check that decodes each whole:
    a damaged one fails, or with --accept-damaged is inspected, marked."""
    from talvaro_inspect.damage import damages

    found = damages([job.photograph for job in todo if job.video is None])
    kept = []
    for job in todo:
        reason = found.get(job.photograph)
        if reason and not accept_damaged:
            fail_unrun(plan, job.photograph, DAMAGED, reason, job)
            continue
        if reason:
            job = Job(job.photograph, job.given, reason, job.video, job.time)
            say("DAMAGED %s: %s; inspected all the same (--accept-damaged)" % (shown(job.photograph), reason))
        kept.append(job)
    return kept


def not_done(plan, planned, skip_done, batch) -> list[Job]:
    """The photographs to inspect: not those whose log another one writes
    (they fail), nor with --skip-done those done by these networks and this
    version (read back from their logs). How many were done by others is
    said."""
    logs, skipped, again, todo = {}, 0, 0, []
    for job in planned:
        log = photos.real_log(job.given)
        if log and log in logs:
            fail_unrun(plan, job.photograph, "NameClash", "its detection log %s is also that of %s; rename one of "
                       "them" % (shown(result_names(job.given)[1]), shown(logs[log])), job)
            continue
        if log:
            logs[log] = job.photograph
        done = skip_done and photos.is_done(job.photograph, job.given)
        record = provenance.read_record(job.given) if done else None
        if done and provenance.same_source(record, batch):
            plan.finished[job.photograph] = jobs.skipped(job, record)
            skipped += 1
            continue
        again += done
        todo.append(job)
    if skipped:
        note("skipping %s already done" % plural(skipped, "photograph"))
    if again:
        note("inspecting again %s whose results came from other networks or another version"
             % plural(again, "photograph"))
    return todo


def plan_batch(collected, args, batch) -> Plan:
    """Missing paths, named files that are not regular files, videos that
    cannot be sampled, photographs whose log another one writes and damaged
    ones fail without running; with --skip-done photographs already done by
    these networks and this version are read back from their logs."""
    not_regular = [item.path for item in collected.not_regular]
    plan = Plan(order=collected.missing + not_regular)
    for path in collected.missing:
        fail_unrun(plan, path, "FileNotFoundError", "no such file or folder")
    for item in collected.not_regular:
        fail_unrun(plan, item.path, "NotARegularFile", "%s, not a regular file" % item.kind)
    frames = sample_videos(plan, collected, args)
    plan.order += [path for path in collected.videos if path in plan.finished]
    sampled = {os.path.realpath(job.photograph) for job in frames}
    planned = [Job(path, given_path(path, collected.origins[path], args.output))
               for path in collected.photographs if os.path.realpath(path) not in sampled] + frames
    plan.order += [job.photograph for job in planned]
    todo = not_done(plan, planned, args.skip_done, batch)
    todo = [job for job in without_damage(plan, todo, args.accept_damaged) if linked_into_output(plan, job)]
    for job in todo:
        provenance.remove_record(job.given)
        plan.jobs[job.given] = job
    plan.todo = todo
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


def run_batch(plan, args, networks, batch, workers=None) -> Summary:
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
    batch_seconds = lost = None
    try:
        with runner:
            if args.verbose and todo:
                said = runner.description + (": " + workers.reason if workers else "")
                say("networks loaded in %.2f s (%s)" % (runner.startup_seconds, said))
            bar = progress(len(todo), "inspecting", shown=not (args.no_progress or args.quiet) and bool(todo))
            started = time.perf_counter()
            with bar:
                try:
                    for inspection in runner.results([job.given for job in todo], stopping):
                        photograph = report_inspection(inspection, args.verbose, plan.jobs[inspection.path], batch)
                        plan.finished[photograph.path] = photograph
                        bar.update(1)
                except RunnerLost as exc:  # what came in before stays; the rest is not started
                    lost = str(exc)
            batch_seconds = time.perf_counter() - started
    finally:
        signal.signal(signal.SIGINT, previous)
    summary = Summary(
        photographs=[plan.finished[p] for p in plan.order if p in plan.finished],
        not_started=[p for p in plan.order if p not in plan.finished],
        interrupted=stopping.requested, networks=networks if not args.scheduler else None,
        runner=runner.description, startup_seconds=runner.startup_seconds, batch_seconds=batch_seconds,
        provenance=batch, runner_lost=lost)
    if lost:
        say("talvaro-inspect: %s; %s not started" % (lost, plural(len(summary.not_started), "photograph")))
    return summary


def report_inspection(inspection, verbose, job, batch) -> Photograph:
    """The photograph an inspection leaves, read back from its log (see
    jobs.finish), with the thumbnail its worker made; its failure is said
    at once, its counts with --verbose."""
    photograph = jobs.finish(inspection, job, batch)
    if photograph.status == INSPECTED:
        photograph.thumbnail = inspection.thumbnail
    if photograph.status == FAILED:
        say("FAILED %s: %s" % (shown(photograph.path), photograph.failure.text()))
    elif verbose:
        damaged = ", damaged: %s" % photograph.damaged if photograph.damaged else ""
        say("%s: %s (%.2f s)%s" % (shown(photograph.path), counts_text(photograph.counts),
                                   photograph.seconds, damaged), err=False)
    return photograph


def print_closing_lines(summary):
    """What was done, the detections and the failures, on standard output."""
    inspected = len(summary.of(INSPECTED))
    line = "inspected " + plural(inspected, "photograph")
    if inspected and summary.batch_seconds and summary.rate:
        line += " in %.1f s (%.1f per second)" % (summary.batch_seconds, summary.rate)
    line += ", %d already done, %d failed" % (len(summary.of(SKIPPED)), len(summary.failures))
    if summary.runner_lost or summary.interrupted:
        line = "%s: %s; %d not started" % ("stopped" if summary.runner_lost else "interrupted", line,
                                           len(summary.not_started))
    say(line, err=False)
    say("detections: " + ", ".join("%s %d" % item for item in summary.totals.items()), err=False)
    if summary.failures:
        say("failed:", err=False)
        for p in summary.failures:
            say("  %s: %s" % (shown(p.path), p.failure.text()), err=False)
    if summary.damaged:
        say("damaged, inspected all the same:", err=False)
        for p in summary.damaged:
            say("  %s: %s" % (shown(p.path), p.damaged), err=False)


def summary_folder_ready(directory) -> bool:
    """The folder of --summary made ready before the batch (see
    prepare_summary_folder); False, said why, when it cannot be."""
    try:
        prepare_summary_folder(directory)
    except OSError as exc:
        say("talvaro-inspect: cannot write the summary into %s: %s" % (directory, exc.strerror or exc))
        return False
    return True


def write_summary(summary, args) -> bool:
    """The summary files of --summary (see write_summary_files); False,
    said why, when they cannot be written (none of them is there then)."""
    try:
        written = write_summary_files(summary, args.summary, progress=not (args.no_progress or args.quiet))
    except OSError as exc:
        say("talvaro-inspect: cannot write the summary into %s: %s" % (args.summary, exc.strerror or exc))
        return False
    say("summary: " + ", ".join(shown(w) for w in written), err=False)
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
    if summary.runner_lost:
        return NO_NETWORKS
    if summary.interrupted:
        return INTERRUPTED
    return SOME_FAILED if summary.failures else OK


def usage_error(args) -> str | None:
    """What is wrong with a command line that argparse takes."""
    if not args.inputs and not args.from_file:
        return "name photographs, videos, folders or patterns, or --from FILE"
    if args.export and not (args.summary or args.output):
        return "--export writes into the --summary folder or the --output folder: give one"
    if args.threads and args.scheduler:
        return "--threads is for workers on this machine; a Dask worker's are set where it starts"
    return None


def exports_ready(args) -> bool:
    """The export folders of an earlier run removed before the batch (see
    exports.prepare_exports); False, said why, when they cannot be."""
    from talvaro_inspect.exports import ExportError, prepare_exports

    try:
        prepare_exports(args.export, args.summary or args.output)
    except (ExportError, OSError) as exc:
        say("talvaro-inspect: cannot write the export: %s" % exc)
        return False
    return True


def write_exports(summary, args) -> bool:
    from talvaro_inspect.exports import ExportError, write_exports

    try:
        written = write_exports(summary, args.export, args.summary or args.output)
    except (ExportError, OSError) as exc:
        say("talvaro-inspect: cannot write the export: %s" % exc)
        return False
    say("exports: " + ", ".join(shown(w) for w in written), err=False)
    return True


def main(argv=None) -> int:
    global _quiet
    p = parser()
    args = p.parse_args(argv)
    problem = usage_error(args)
    if problem:
        p.error(problem)
    _quiet = args.quiet
    absent = missing_binding()
    if absent:
        say("talvaro-inspect: " + absent)
        return NO_NETWORKS
    networks = os.path.abspath(args.networks)
    try:
        inputs = args.inputs + (read_paths(args.from_file) if args.from_file else [])
    except OSError as exc:
        say("talvaro-inspect: cannot read %s: %s" % (args.from_file, exc.strerror or exc))
        return USAGE
    collected = collect_photographs(args, inputs)
    if collected is None:
        return USAGE
    if not args.scheduler:
        absent = missing_networks(networks)
        if absent:
            say("talvaro-inspect: %s lacks the network files %s" % (networks, ", ".join(absent)))
            return NO_NETWORKS
    if args.summary and not summary_folder_ready(args.summary):
        return USAGE
    if args.export and not exports_ready(args):
        return USAGE
    batch = provenance.provenance(networks if not missing_networks(networks) else None)
    plan = plan_batch(collected, args, batch)
    workers = None
    if plan.todo and not args.scheduler:
        workers = plan_local_workers(args, networks, len(plan.todo))
        if workers is None:
            return USAGE if args.workers else NO_NETWORKS
    try:
        summary = run_batch(plan, args, networks, batch, workers)
    except NetworksError as exc:
        say("talvaro-inspect: %s" % exc)
        return NO_NETWORKS
    except KeyboardInterrupt:
        return aborted()
    print_closing_lines(summary)
    status = exit_status(summary)
    # each is tried whatever became of the other
    if args.summary and not write_summary(summary, args):
        status = status or SOME_FAILED
    if args.export and not write_exports(summary, args):
        status = status or SOME_FAILED
    return status
