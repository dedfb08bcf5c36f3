"""talvaro-inspect: inspect every photograph of a site with the Talvaro module.

Exit status: 0 when every photograph was inspected (or already done),
1 when some failed (or the summary or the export could not be written),
2 for a wrong command line or no photograph found, 3 when the networks
cannot be loaded (or the cluster cannot be reached, or was lost during the
batch), 130 when interrupted with Ctrl-C.
"""

from __future__ import annotations

import argparse
import collections
import os
import signal
import sys
import time
from dataclasses import dataclass, field

from tqdm import tqdm

from talvaro_inspect import __version__
from talvaro_inspect import machine
from talvaro_inspect.binding import missing_binding
from talvaro_inspect.collecting import photos
from talvaro_inspect.collecting.inputs import read_paths, source_name
from talvaro_inspect.collecting.left_out import NOT_AN_IMAGE, RESULT
from talvaro_inspect.collecting.output import check_link, given_path, link
from talvaro_inspect.errors import (ExitStatus, ExportError, FailureKind, FolderInUse, NetworksError, OutputClash,
                                    RunnerLost, VideoError)
from talvaro_inspect.labels import counts_text
from talvaro_inspect.module import missing_networks, result_names, video_stem
from talvaro_inspect.progress import progress
from talvaro_inspect.regular_file import in_the_way
from talvaro_inspect.results import commit, provenance
from talvaro_inspect.results.batch_lock import BatchFolder, usable
from talvaro_inspect.results.records import Failure
from talvaro_inspect.results.summary import FAILED, INSPECTED, SKIPPED, Photograph, Summary
from talvaro_inspect.results.summary_files import SUMMARY_FILES, prepare_summary_folder, write_summary_files
from talvaro_inspect.running import footprint, jobs, planning, runners, worker
from talvaro_inspect.running.jobs import Job
from talvaro_inspect.wording import plural, printable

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
    from talvaro_inspect.results.exports import parse_formats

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
    """A path as it is printed: relative to the current folder when it is
    below it; what is no absolute path (a URL) as it is."""
    if not os.path.isabs(path):
        return path
    relative = os.path.relpath(path)
    return path if relative.startswith("..") else relative


@dataclass
class Plan:
    """The photographs of a batch before it runs, in the order reported:
    the paths that fail before anything is read (missing, not regular
    files), the videos, the photographs, the frames sampled from the
    videos; those to inspect, and those dealt with already (failed,
    clashing, damaged, done by an earlier run); `jobs` by the path the
    module is given; `logs`, the photograph writing each detection log
    (by its real path)."""

    unrun: list[str] = field(default_factory=list)
    videos: list[str] = field(default_factory=list)
    photographs: list[str] = field(default_factory=list)
    frames: list[str] = field(default_factory=list)
    sampled: set[str] = field(default_factory=set)
    todo: list[Job] = field(default_factory=list)
    finished: dict[str, Photograph] = field(default_factory=dict)
    jobs: dict[str, Job] = field(default_factory=dict)
    logs: dict[str, str] = field(default_factory=dict)

    @property
    def order(self) -> list[str]:
        """Every path of the plan; a video sampled into frames is there as
        its frames."""
        return self.unrun + [v for v in self.videos if v not in self.sampled] + self.photographs + self.frames


def fail_unrun(plan, path, kind, message, job=None):
    plan.finished[path] = jobs.failed_unrun(job or Job(path, path), Failure(kind, message))
    say("FAILED %s: %s: %s" % (shown(path), kind, message))


def names_text(paths, most=3):
    """'a.jpg, b.jpg, c.jpg' or, for more than `most`, the first ones and '...'."""
    names = [shown(path) for path in paths]
    return ", ".join(names[:most] + ["..."] * (len(names) > most))


def collect_photographs(args, inputs, stopping) -> photos.Collected | None:
    """The photographs and videos the command line names, but for the
    folders and files this batch writes; patterns without a match and what
    was left out are said (files OpenCV cannot read, and results of earlier
    runs named directly, counted in a line). None, said, when it names
    nothing at all (but when Ctrl-C cut the collecting short)."""
    root = args.summary or args.output  # where the exports go
    own = [folder for folder in (args.output, args.summary) if folder]
    own += [os.path.join(args.summary, name) for name in SUMMARY_FILES] if args.summary else []
    own += [os.path.join(root, name) for name in args.export or ()]
    collected = photos.collect(inputs, args.recursive, tuple(own), into_output=bool(args.output), stopping=stopping)
    for pattern in collected.unmatched:
        say("talvaro-inspect: no photograph matches %s" % pattern)
    unreadable: dict[str | None, list[str]] = {}  # files OpenCV cannot read, by the folder named
    results: list[str] = []
    for item in collected.left_out:
        if item.reason == NOT_AN_IMAGE:
            unreadable.setdefault(item.origin, []).append(item.path)
        elif item.reason == RESULT:
            results.append(item.path)
        else:
            say("talvaro-inspect: left out %s: %s" % (shown(item.path), item.reason))
    for folder, files in unreadable.items():
        extensions = sorted({os.path.splitext(f)[1].lower() or "(no extension)" for f in files})
        say("talvaro-inspect: left out %s in %s that OpenCV cannot read (%s)"
            % (plural(len(files), "file"), shown(folder), ", ".join(extensions)))
    if results:
        say("talvaro-inspect: left out %s of earlier runs: %s" % (plural(len(results), "result"), names_text(results)))
    if not (collected.photographs or collected.videos or collected.refused or stopping()):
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


def sample_videos(plan, collected, args, stopping) -> list[Job]:
    """The frames of each video, sampled every --every seconds into the
    output folder or beside the video; a video that cannot be sampled
    fails, and so does one cut short (with --accept-damaged its frames are
    inspected, marked damaged) and one some of whose frames' names other
    files hold (its other frames are inspected)."""
    from talvaro_inspect.collecting.video import sample

    frames = []
    sampled_as = {}  # (frame folder, name the frames take) -> the video sampled into them
    reserved = names_in_output(collected, args.output)
    for path in collected.videos:
        if stopping():
            break
        folder = os.path.dirname(given_path(path, collected.origins[path], args.output))
        earlier = sampled_as.setdefault((folder, video_stem(path)), path)
        if earlier != path:
            fail_unrun(plan, path, FailureKind.NAME_CLASH, "its frames would take the names of those of %s; rename one of "
                       "them" % shown(earlier))
            continue
        try:
            sampled = sample(path, folder, args.every, reserved, stopping)
        except VideoError as exc:
            fail_unrun(plan, path, FailureKind.UNREADABLE_VIDEO, str(exc))
            continue
        except OSError as exc:
            fail_unrun(plan, path, FailureKind.OS_ERROR, "its frames cannot be written: %s" % (exc.strerror or exc))
            continue
        if sampled.damage and not args.accept_damaged:
            fail_unrun(plan, path, FailureKind.DAMAGED, sampled.damage)
            continue
        if sampled.clashes:
            fail_unrun(plan, path, FailureKind.NAME_CLASH, clashes_text(sampled.clashes))
        else:
            plan.sampled.add(path)  # the video stands in the summary as its frames
        if sampled.damage:
            say_inspected_damaged(path, sampled.damage)
        frames += [Job(f.path, f.path, sampled.damage, f.video, f.time) for f in sampled.frames]
        if args.verbose:
            say("%s: %s, one every %g s" % (shown(path), plural(len(sampled.frames), "frame"), args.every),
                err=False)
    return frames


def output_free(plan, job, output) -> bool:
    """With --output, False (it fails) when the link through which the
    module is to read the photograph cannot be made (see
    output.check_link); nothing is changed."""
    try:
        check_link(job.photograph, job.given, output)
    except OutputClash as exc:
        fail_unrun(plan, job.photograph, FailureKind.OUTPUT_CLASH, str(exc), job)
        return False
    return True


def names_in_output(collected, output) -> dict[str, str]:
    """With --output, the names the photographs' links take in it (as real
    paths), each with its photograph: no frame takes one."""
    taken = {}
    for photograph in collected.photographs if output and collected.videos else ():
        given = given_path(photograph, collected.origins[photograph], output)
        name = os.path.join(os.path.realpath(os.path.dirname(given)), os.path.basename(given))
        if name != os.path.realpath(photograph):
            taken[name] = photograph
    return taken


def clashes_text(clashes) -> str:
    """Why frames of a video were not written: the files that hold their
    names (or the photographs whose names they are in the output folder)."""
    from talvaro_inspect.collecting.video import seconds_text

    if len(clashes) == 1:
        clash = clashes[0]
        if clash.holder == clash.path:
            held = "replace %s, a file talvaro-inspect did not write" % shown(clash.path)
        else:
            held = "take %s, the name of %s in the output folder" % (shown(clash.path), shown(clash.holder))
        return "its frame at %s s would %s; rename one of them" % (seconds_text(clash.time), held)
    times = ", ".join("%s s" % seconds_text(c.time) for c in clashes[:3]) + ", ..." * (len(clashes) > 3)
    return "its frames at %s would take names other files hold: %s; rename them or the video" % (
        times, names_text([c.path for c in clashes]))


def say_inspected_damaged(path, reason):
    say("DAMAGED %s: %s; inspected all the same (--accept-damaged)" % (shown(path), reason))


def linked_into_output(plan, job, output) -> bool:
    """With --output, the link in the output folder through which the module
    reads the photograph; False, failed, when it cannot be made."""
    try:
        link(job.photograph, job.given, output)
    except (OutputClash, OSError) as exc:
        text = str(exc) if isinstance(exc, OutputClash) else "cannot link it into the output folder: %s" % (
            exc.strerror or exc)
        fail_unrun(plan, job.photograph, FailureKind.OUTPUT_CLASH if isinstance(exc, OutputClash) else FailureKind.OS_ERROR,
                   text, job)
        return False
    return True


def without_damage(plan, todo, accept_damaged, stopping) -> list[Job]:
    """The photographs to inspect after the check that decodes each whole:
    a damaged one fails, or with --accept-damaged is inspected, marked; one
    the check could not hold in memory, or that is no longer a regular
    file, fails."""
    from talvaro_inspect.collecting.damage import damages

    found = damages([job.photograph for job in todo if job.video is None], stopping=stopping)
    kept = []
    for job in todo:
        finding = found.get(job.photograph)
        if finding and finding.kind == FailureKind.NOT_CHECKED:  # Ctrl-C came first: not started
            continue
        if finding and not (finding.damaged and accept_damaged):
            fail_unrun(plan, job.photograph, finding.kind, finding.reason, job)
            continue
        if finding:
            job = Job(job.photograph, job.given, finding.reason, job.video, job.time)
            say_inspected_damaged(job.photograph, finding.reason)
        kept.append(job)
    return kept


# What --skip-done says of the photographs it inspects again, by why.
AGAIN = {
    jobs.OTHER_SOURCE: "whose results came from other networks or another version",
    jobs.PHOTOGRAPH_CHANGED: "whose file changed after the inspection",
    jobs.OTHER_PHOTOGRAPH: "whose results were made from another file",
    jobs.RESULTS_CHANGED: "whose results were changed or lost after the inspection",
}


def earlier_results(planned, batch, stopping) -> list[jobs.Earlier | None]:
    """jobs.earlier_results of each job, side by side (hashing runs outside
    Python's lock); None for those not looked at once Ctrl-C has asked the
    batch to stop."""
    import concurrent.futures

    with concurrent.futures.ThreadPoolExecutor(machine.usable_cores(), "talvaro-inspect skip-done") as pool:
        futures = [pool.submit(jobs.earlier_results, job, batch) for job in planned]
        pending = set(futures)
        while pending and not stopping():
            pending = concurrent.futures.wait(pending, timeout=0.2).not_done
        for future in pending:
            future.cancel()
        return [f.result() if f.done() and not f.cancelled() else None for f in futures]


def not_done(plan, planned, skip_done, batch, stopping) -> list[Job]:
    """The photographs to inspect: not those whose log another one writes
    (they fail), nor with --skip-done those whose results are their own,
    from these networks and this version (read back from their logs). How
    many are inspected again, and why, is said."""
    logs, todo = plan.logs, []
    for job in planned:
        log = photos.real_log(job.given)
        if log and log in logs:
            fail_unrun(plan, job.photograph, FailureKind.NAME_CLASH, "its detection log %s is also that of %s; rename one of "
                       "them" % (shown(result_names(job.given).log), shown(logs[log])), job)
            continue
        if log:
            logs[log] = job.photograph
        blocking = next(filter(None, map(in_the_way, commit.results_of(job.given))), None)
        if blocking is not None:  # a result name held by what the tool did not write
            fail_unrun(plan, job.photograph, FailureKind.NOT_A_REGULAR_FILE, str(blocking), job)
            continue
        todo.append(job)
    if not skip_done or not todo:
        return todo
    again, kept, skipped = collections.Counter(), [], 0
    for job, earlier in zip(todo, earlier_results(todo, batch, stopping)):
        if earlier is None:  # Ctrl-C came first: not started
            continue
        if earlier.state == jobs.DONE:
            plan.finished[job.photograph] = jobs.skipped(job, earlier)
            skipped += 1
            continue
        again[earlier.state] += 1
        kept.append(job)
    if skipped:
        note("skipping %s already done" % plural(skipped, "photograph"))
    for state, why in AGAIN.items():
        if again[state]:
            note("inspecting again %s %s" % (plural(again[state], "photograph"), why))
    return kept


def plan_batch(collected, args, batch, stopping) -> Plan:
    """What the batch does with each photograph, decided before anything on
    disk changes: paths named directly that cannot be inspected (missing,
    not regular files, URLs, names without extension in place), photographs
    whose log another one writes, damaged ones and those whose place in the
    output folder another file holds fail without running;
    with --skip-done those whose results are their own, from these networks
    and this version, are read back from their logs. Each step is passed
    over once Ctrl-C has asked the batch to stop."""
    plan = Plan(unrun=[item.path for item in collected.refused], videos=list(collected.videos),
                photographs=list(collected.photographs))
    for item in collected.refused:
        fail_unrun(plan, item.path, item.kind, item.message)
    todo = [Job(path, given_path(path, collected.origins[path], args.output)) for path in collected.photographs]
    for step in (lambda t: not_done(plan, t, args.skip_done, batch, stopping),
                 lambda t: without_damage(plan, t, args.accept_damaged, stopping),
                 lambda t: [job for job in t if output_free(plan, job, args.output)]):
        if stopping():
            break
        todo = step(todo)
    plan.todo = todo
    return plan


def prepare_run(plan, collected, args, batch, stopping) -> None:
    """The batch's first changes on disk, once the networks are loaded: the
    videos sampled into frames (each a photograph of its own, checked
    like the others), the links of --output made, and the stages that
    killed workers left in the results folders removed."""
    frames = sample_videos(plan, collected, args, stopping)
    sampled = {os.path.realpath(job.photograph) for job in frames}
    if sampled:  # a frame named on the command line is inspected as a frame
        plan.photographs = [p for p in plan.photographs if os.path.realpath(p) not in sampled]
        plan.todo = [job for job in plan.todo if os.path.realpath(job.photograph) not in sampled]
        for path in [p for p in plan.finished if os.path.realpath(p) in sampled]:
            del plan.finished[path]
    plan.frames = [job.photograph for job in frames]
    todo = plan.todo + (not_done(plan, frames, args.skip_done, batch, stopping) if not stopping() else [])
    plan.todo = [job for job in todo if not stopping() and linked_into_output(plan, job, args.output)]
    for folder in {os.path.dirname(job.given) for job in plan.todo}:
        commit.stale_stages_removed(folder)
    plan.jobs = {job.given: job for job in plan.todo}


def plan_local_workers(args, networks, count, said=True) -> planning.Plan | None:
    """The worker processes and OpenCV threads for `count` photographs to
    inspect on this machine, with `said` in one line (but with --verbose,
    whose first line says it); None, said why, when they cannot fit in its
    memory."""
    try:
        plan = planning.plan_workers(machine.this_machine(), footprint.estimate(networks), count,
                                     args.workers, args.threads)
    except planning.CannotFit as exc:
        say("talvaro-inspect: %s" % exc)
        return None
    if said and not args.verbose:
        say("%s: %s" % (plan.description(), plan.reason), err=False)
    if said:
        fallback = worker.cpu_fallback()
        if fallback:
            say(fallback, err=False)
    return plan


def make_runner(args, networks, workers):
    """The runner the command line asks for (`workers`: the local plan)."""
    if args.scheduler:
        return runners.make_runner(networks, scheduler=args.scheduler, timeout=args.scheduler_timeout,
                                   thumbnails=bool(args.summary))
    return runners.make_runner(networks, workers.workers, threads=workers.threads, thumbnails=bool(args.summary),
                               description=workers.description())


def run_batch(plan, args, runner, batch, stopping, workers=None) -> Summary:
    """Inspects the photographs to do on `runner` (loaded; `workers`: the
    local plan), until they are done or Ctrl-C stops the batch."""
    todo = [] if stopping() else plan.todo
    batch_seconds = lost = None
    if todo:
        if workers is not None:
            runner.fit(workers)
        with runner:
            if args.verbose:
                said = runner.description + (": " + workers.reason if workers else "")
                say("networks loaded in %.2f s (%s)" % (runner.startup_seconds, said))
            bar = progress(len(todo), "inspecting", shown=not (args.no_progress or args.quiet))
            started = time.perf_counter()
            with bar:
                try:
                    for inspection in runner.results([job.task(batch.run) for job in todo], stopping):
                        photograph = report_inspection(inspection, args.verbose, plan.jobs[inspection.path], batch)
                        plan.finished[photograph.path] = photograph
                        bar.update(1)
                except RunnerLost as exc:  # what came in before stays; the rest is not started
                    lost = str(exc)
            batch_seconds = time.perf_counter() - started
    summary = Summary(
        photographs=[plan.finished[p] for p in plan.order if p in plan.finished],
        not_started=[p for p in plan.order if p not in plan.finished],
        interrupted=stopping.requested, networks=None if args.scheduler else batch.networks_folder,
        runner=runner.description if todo else None, startup_seconds=runner.startup_seconds if todo else None,
        batch_seconds=batch_seconds, provenance=batch, runner_lost=lost)
    if lost:
        say("talvaro-inspect: %s; %s not started" % (lost, plural(len(summary.not_started), "photograph")))
    return summary


def report_inspection(inspection, verbose, job, batch) -> Photograph:
    """The photograph an inspection leaves, read back from its log (see
    jobs.finish), with the thumbnail its worker made; its failure is said
    at once, its counts with --verbose."""
    photograph = jobs.finish(inspection, job, batch)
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


def summary_folder_ready(folder: BatchFolder, args) -> bool:
    """The folder of --summary (and of --export) made ready for this batch
    (see batch_lock.BatchFolder and prepare_summary_folder), the export
    folders of an earlier run removed; False, said why, when it cannot be."""
    def make_ready():
        folder.make_ready()
        if args.summary:
            prepare_summary_folder(args.summary)

    return said_of_the_folder(folder, make_ready) and (not args.export or exports_ready(args))


def said_of_the_folder(folder: BatchFolder, step) -> bool:
    """step() on the folder of --summary (or of --export); False, said why,
    when another batch holds it or it cannot be written."""
    try:
        step()
    except FolderInUse as exc:
        say("talvaro-inspect: %s: %s" % (exc.strerror, exc.filename))
        return False
    except OSError as exc:
        say("talvaro-inspect: cannot write the summary into %s: %s" % (folder.directory, exc.strerror or exc))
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
        os._exit(ExitStatus.INTERRUPTED)
    return ExitStatus.INTERRUPTED


def exit_status(summary) -> int:
    if summary.runner_lost:
        return ExitStatus.NO_NETWORKS
    if summary.interrupted:
        return ExitStatus.INTERRUPTED
    return ExitStatus.SOME_FAILED if summary.failures else ExitStatus.OK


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
    from talvaro_inspect.results.exports import prepare_exports

    try:
        prepare_exports(args.export, args.summary or args.output)
    except (ExportError, OSError) as exc:
        say("talvaro-inspect: cannot write the export: %s" % exc)
        return False
    return True


def write_exports(summary, args) -> bool:
    """The exports written; what each leaves out is said, a line an export
    (its left-out.txt lists them all)."""
    from talvaro_inspect.results.exports import LEFT_OUT, write_exports

    try:
        written = write_exports(summary, args.export, args.summary or args.output)
    except (ExportError, OSError) as exc:
        say("talvaro-inspect: cannot write the export: %s" % exc)
        return False
    for export in written:
        if export.left_out:
            reasons = ["%s (%s)" % (shown(item.path), item.reason) for item in export.left_out]
            say("talvaro-inspect: %s leaves out %s, listed in %s: %s" % (
                shown(export.folder), plural(len(reasons), "photograph"), shown(os.path.join(export.folder, LEFT_OUT)),
                "; ".join(reasons[:3] + ["..."] * (len(reasons) > 3))))
    say("exports: " + ", ".join(shown(export.folder) for export in written), err=False)
    return True


def main(argv=None) -> int:
    global _quiet
    p = parser()
    args = p.parse_args(argv)
    problem = usage_error(args)
    if problem:
        p.error(problem)
    _quiet = args.quiet
    # From here on the first Ctrl-C ends each step early and the batch with
    # its closing lines and its summary; a second one aborts at once.
    stopping = Stopping(say)
    previous = signal.signal(signal.SIGINT, stopping.handle)
    try:
        return inspect_site(args, stopping)
    except KeyboardInterrupt:
        return aborted()
    finally:
        signal.signal(signal.SIGINT, previous)


def inspect_site(args, stopping) -> int:
    """The batch, in the order in which nothing on disk changes before the
    networks are loaded and the run can start: the command line read, the
    photographs collected and planned, the workers planned and the
    networks loaded; then the summary folder made ready, the videos
    sampled and the output links made; the inspections; the closing
    lines, the summary and the exports."""
    absent = missing_binding()
    if absent:
        say("talvaro-inspect: " + absent)
        return ExitStatus.NO_NETWORKS
    networks = os.path.abspath(args.networks)
    try:
        inputs = args.inputs + (read_paths(args.from_file) if args.from_file else [])
    except OSError as exc:
        say("talvaro-inspect: cannot read %s: %s" % (source_name(args.from_file), exc.strerror or exc))
        return ExitStatus.USAGE
    collected = collect_photographs(args, inputs, stopping)
    if collected is None:
        return ExitStatus.USAGE
    if not args.scheduler:
        absent = missing_networks(networks)
        if absent:
            say("talvaro-inspect: %s lacks the network files %s" % (networks, ", ".join(absent)))
            return ExitStatus.NO_NETWORKS
    kept_in = args.summary or (args.output if args.export else None)
    with BatchFolder(kept_in or "") as folder:
        if kept_in and not batch_folder_usable(folder, args):
            return ExitStatus.USAGE
        batch = provenance.provenance(networks if not missing_networks(networks) else None)
        plan = plan_batch(collected, args, batch, stopping)
        runner, workers = runners.Idle(), None
        if (plan.todo or plan.videos) and not stopping():
            if not args.scheduler:
                # a video's frames are not counted before it is sampled: as
                # many as there are workers, until then
                workers = plan_local_workers(args, networks, len(plan.todo) + len(plan.videos) * 1000,
                                             said=not plan.videos)
                if workers is None:
                    return ExitStatus.USAGE if args.workers else ExitStatus.NO_NETWORKS
            runner = make_runner(args, networks, workers)
            try:
                runner.load()
            except NetworksError as exc:
                runner.close()
                say("talvaro-inspect: %s" % exc)
                return ExitStatus.NO_NETWORKS
        try:
            if kept_in and not summary_folder_ready(folder, args):
                return ExitStatus.USAGE
            if not stopping():
                prepare_run(plan, collected, args, batch, stopping)
                if workers is not None and plan.videos and plan.todo:
                    workers = plan_local_workers(args, networks, len(plan.todo)) or workers
            summary = run_batch(plan, args, runner, batch, stopping, workers)
            summary.left_out = collected.left_out
        except NetworksError as exc:
            say("talvaro-inspect: %s" % exc)
            return ExitStatus.NO_NETWORKS
        finally:
            runner.close()
        print_closing_lines(summary)
        status = exit_status(summary)
        # each is tried whatever became of the other
        if args.summary and not write_summary(summary, args):
            status = status or ExitStatus.SOME_FAILED
        if args.export and not write_exports(summary, args):
            status = status or ExitStatus.SOME_FAILED
        return status


def batch_folder_usable(folder: BatchFolder, args) -> bool:
    """Before anything is written: False, said why, when the folder of
    --summary (or of --export) cannot be written or another batch holds
    it, or when an export folder there is not one this tool made."""
    def held():
        usable(folder.directory)
        folder.hold()

    if not said_of_the_folder(folder, held):
        return False
    if args.export:
        from talvaro_inspect.results.exports import exports_replaceable

        try:
            exports_replaceable(args.export, args.summary or args.output)
        except ExportError as exc:
            say("talvaro-inspect: cannot write the export: %s" % exc)
            return False
    return True
