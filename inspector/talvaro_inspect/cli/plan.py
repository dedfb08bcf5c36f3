"""The plan of a batch: the photographs its command line names (collect),
what it does with each before anything on disk changes (plan_batch), and,
once the networks are loaded, the videos sampled into frames and the links
of --output made (prepare_run)."""

from __future__ import annotations

import collections
import concurrent.futures
import os
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field

from talvaro_inspect import machine
from talvaro_inspect.cli.batch import Batch
from talvaro_inspect.cli.printer import names_text, shown
from talvaro_inspect.collecting import damage, photos, video
from talvaro_inspect.collecting.inputs import read_paths, source_name
from talvaro_inspect.collecting.left_out import NOT_AN_IMAGE, RESULT
from talvaro_inspect.collecting.output import check_link, given_path, link
from talvaro_inspect.collecting.places import Place, place_of
from talvaro_inspect.errors import ExitStatus, FailureKind, OutputClash, VideoError
from talvaro_inspect.module import missing_networks, record_path, result_names, video_stem
from talvaro_inspect.regular_file import cannot_open, in_the_way, open_regular
from talvaro_inspect.results import commit, provenance
from talvaro_inspect.results.provenance import Provenance
from talvaro_inspect.results.records import Failure
from talvaro_inspect.results.summary import Photograph
from talvaro_inspect.results.summary_files import SUMMARY_FILES
from talvaro_inspect.running import jobs
from talvaro_inspect.running.jobs import Job
from talvaro_inspect.wording import plural


@dataclass
class Plan:
    """The photographs of a batch before it runs, in the order reported:
    the paths that fail before anything is read (missing, not regular
    files), the videos, the photographs, the frames sampled from the
    videos; those to inspect, and those dealt with already (failed,
    clashing, damaged, done by an earlier run); `jobs` by the path the
    module is given; `logs`, the photograph writing each detection log
    (by its place: see collecting.places); and where its results come
    from."""

    provenance: Provenance
    unrun: list[str] = field(default_factory=list)
    videos: list[str] = field(default_factory=list)
    photographs: list[str] = field(default_factory=list)
    frames: list[str] = field(default_factory=list)
    sampled: set[str] = field(default_factory=set)
    todo: list[Job] = field(default_factory=list)
    finished: dict[str, Photograph] = field(default_factory=dict)
    jobs: dict[str, Job] = field(default_factory=dict)
    logs: dict[Place, str] = field(default_factory=dict)

    @property
    def order(self) -> list[str]:
        """Every path of the plan; a video sampled into frames is there as
        its frames."""
        return self.unrun + [v for v in self.videos if v not in self.sampled] + self.photographs + self.frames


def fail_unrun(batch: Batch, plan: Plan, path: str, kind: FailureKind, message: str, job: Job | None = None) -> None:
    failure = Failure(kind, message)
    plan.finished[path] = jobs.failed_unrun(job or Job(path, path), failure)
    batch.printer.failed(path, failure.exception_text())


# -- what the command line names -------------------------------------------------

def collect(batch: Batch) -> photos.Collected:
    """The photographs and videos the command line names (and --from
    lists), but for the folders and files this batch writes; patterns
    without a match and what was left out are said (files OpenCV cannot
    read, and results of earlier runs named directly, counted in a line).
    The batch ends (status 2), said why, when --from cannot be read or the
    command line names nothing at all (but when Ctrl-C cut the collecting
    short)."""
    options, printer = batch.options, batch.printer
    try:
        inputs = options.inputs + (read_paths(options.from_file) if options.from_file else [])
    except OSError as exc:
        raise batch.ends(ExitStatus.USAGE, "cannot read %s: %s" % (source_name(options.from_file or ""),
                                                                   exc.strerror or exc)) from None
    own = [folder for folder in (options.output, options.summary) if folder]
    own += [os.path.join(options.summary, name) for name in SUMMARY_FILES] if options.summary else []
    own += [os.path.join(options.export_root or "", name) for name in options.export or ()]
    collected = photos.collect(inputs, options.recursive, tuple(own), into_output=bool(options.output),
                               stopping=batch.stopping)
    for pattern in collected.unmatched:
        printer.problem("no photograph matches %s" % pattern)
    unreadable: dict[str | None, list[str]] = {}  # files OpenCV cannot read, by the folder named
    results: list[str] = []
    for item in collected.left_out:
        if item.reason == NOT_AN_IMAGE:
            unreadable.setdefault(item.origin, []).append(item.path)
        elif item.reason == RESULT:
            results.append(item.path)
        else:
            printer.problem("left out %s: %s" % (shown(item.path), item.reason))
    for folder, files in unreadable.items():
        extensions = sorted({os.path.splitext(f)[1].lower() or "(no extension)" for f in files})
        printer.problem("left out %s in %s that OpenCV cannot read (%s)"
                        % (plural(len(files), "file"), shown(folder or ""), ", ".join(extensions)))
    if results:
        printer.problem("left out %s of earlier runs: %s" % (plural(len(results), "result"), names_text(results)))
    if not (collected.photographs or collected.videos or collected.refused or batch.stopping()):
        nested = [f for f in collected.folders if any(os.path.isdir(os.path.join(f, n)) for n in names_in(f))]
        hint = (" (%s: -r looks into sub-folders)" % names_text(nested)) if nested and not options.recursive else ""
        raise batch.ends(ExitStatus.USAGE, "no photograph found" + hint)
    return collected


def names_in(folder: str) -> list[str]:
    """The names in `folder`; none when it cannot be read."""
    try:
        return os.listdir(folder)
    except OSError:
        return []


# -- what the batch does with each photograph ----------------------------------

def plan_batch(batch: Batch, collected: photos.Collected) -> Plan:
    """What the batch does with each photograph, decided before anything on
    disk changes: paths named directly that cannot be inspected (missing,
    not regular files, URLs, names without extension in place), photographs
    whose log another one writes, damaged ones and those whose place in the
    output folder another file holds fail without running;
    with --skip-done those whose results are their own, from these networks
    and this version, are read back from their logs. Each step is passed
    over once Ctrl-C has asked the batch to stop."""
    options = batch.options
    made = Plan(provenance.provenance(batch.networks if not missing_networks(batch.networks) else None),
                unrun=[item.path for item in collected.refused], videos=list(collected.videos),
                photographs=list(collected.photographs))
    for item in collected.refused:
        fail_unrun(batch, made, item.path, item.kind, item.message)
    todo = [Job(path, given_path(path, collected.origins[path], options.output)) for path in collected.photographs]
    steps: Sequence[Callable[[list[Job]], list[Job]]] = (
        lambda t: not_done(batch, made, t),
        lambda t: without_damage(batch, made, t),
        lambda t: [job for job in t if output_free(batch, made, job)])
    for step in steps:
        if batch.stopping():
            break
        todo = step(todo)
    made.todo = todo
    return made


# What --skip-done says of the photographs it inspects again, by why.
AGAIN = {
    jobs.OTHER_SOURCE: "whose results came from other networks or another version",
    jobs.PHOTOGRAPH_CHANGED: "whose file changed after the inspection",
    jobs.OTHER_PHOTOGRAPH: "whose results were made from another file",
    jobs.RESULTS_CHANGED: "whose results were changed or lost after the inspection",
    jobs.MALFORMED_RECORD: "whose record holds none this version can read",
}


def earlier_results(batch: Batch, plan: Plan, planned: list[Job]) -> list[jobs.Earlier | None]:
    """jobs.earlier_results of each job, side by side (hashing runs outside
    Python's lock); None for those not looked at once Ctrl-C has asked the
    batch to stop."""
    with concurrent.futures.ThreadPoolExecutor(machine.usable_cores(), "talvaro-inspect skip-done") as pool:
        futures = [pool.submit(jobs.earlier_results, job, plan.provenance) for job in planned]
        pending = set(futures)
        while pending and not batch.stopping():
            pending = concurrent.futures.wait(pending, timeout=0.2).not_done
        for future in pending:
            future.cancel()
        return [f.result() if f.done() and not f.cancelled() else None for f in futures]


def not_done(batch: Batch, plan: Plan, planned: list[Job]) -> list[Job]:
    """The photographs to inspect: not those whose log another one writes
    (they fail), nor with --skip-done those whose results are their own,
    from these networks and this version (read back from their logs). How
    many are inspected again, and why, is said."""
    logs, todo = plan.logs, []
    for job in planned:
        log = photos.log_place(job.given)
        names = result_names(job.given)
        if log and names and log in logs:
            fail_unrun(batch, plan, job.photograph, FailureKind.NAME_CLASH, "its detection log %s is also that of %s; "
                       "rename one of them" % (shown(names.log), shown(logs[log])), job)
            continue
        if log:
            logs[log] = job.photograph
        blocking = next(filter(None, map(in_the_way, commit.results_of(job.given))), None)
        if blocking is not None:  # a result name held by what the tool did not write
            fail_unrun(batch, plan, job.photograph, FailureKind.NOT_A_REGULAR_FILE, str(blocking), job)
            continue
        todo.append(job)
    if not batch.options.skip_done or not todo:
        return todo
    again: collections.Counter[str] = collections.Counter()
    kept, skipped = [], 0
    for job, earlier in zip(todo, earlier_results(batch, plan, todo)):
        if earlier is None:  # Ctrl-C came first: not started
            continue
        if earlier.state == jobs.DONE:
            plan.finished[job.photograph] = jobs.skipped(job, earlier)
            skipped += 1
            continue
        again[earlier.state] += 1
        if earlier.why and batch.options.verbose:
            batch.printer.note("inspecting %s again: its record %s: %s" % (
                shown(job.photograph), shown(record_path(job.given) or ""), earlier.why))
        kept.append(job)
    if skipped:
        batch.printer.note("skipping %s already done" % plural(skipped, "photograph"))
    for state, why in AGAIN.items():
        if again[state]:
            batch.printer.note("inspecting again %s %s" % (plural(again[state], "photograph"), why))
    return kept


def without_damage(batch: Batch, plan: Plan, todo: list[Job]) -> list[Job]:
    """The photographs to inspect after the check that decodes each whole:
    a damaged one fails, or with --accept-damaged is inspected, marked; one
    the check could not hold in memory, or that is no longer a regular
    file, fails."""
    found = damage.damages([job.photograph for job in todo if job.video is None], stopping=batch.stopping)
    kept = []
    for job in todo:
        finding = found.get(job.photograph)
        if finding and finding.kind == FailureKind.NOT_CHECKED:  # Ctrl-C came first: not started
            continue
        if finding and not (finding.damaged and batch.options.accept_damaged):
            fail_unrun(batch, plan, job.photograph, finding.kind, finding.reason, job)
            continue
        if finding:
            job = Job(job.photograph, job.given, finding.reason, job.video, job.time)
            batch.printer.inspected_damaged(job.photograph, finding.reason)
        kept.append(job)
    return kept


def output_free(batch: Batch, plan: Plan, job: Job) -> bool:
    """With --output, False (it fails) when the link through which the
    module is to read the photograph cannot be made (see
    output.check_link); nothing is changed."""
    if not batch.options.output:
        return True
    try:
        check_link(job.photograph, job.given, batch.options.output)
    except OutputClash as exc:
        fail_unrun(batch, plan, job.photograph, FailureKind.OUTPUT_CLASH, str(exc), job)
        return False
    return True


# -- once the networks are loaded ----------------------------------------------

def prepare_run(batch: Batch, plan: Plan, collected: photos.Collected) -> None:
    """The batch's first changes on disk, once the networks are loaded: the
    videos sampled into frames (each a photograph of its own, checked
    like the others), the links of --output made, and the stages that
    killed workers left in the results folders removed. Nothing once Ctrl-C
    has asked the batch to stop."""
    if batch.stopping():
        return
    frames = sample_videos(batch, plan, collected)
    sampled = {place_of(job.photograph) for job in frames}
    if sampled:  # a frame named on the command line is inspected as a frame
        plan.photographs = [p for p in plan.photographs if place_of(p) not in sampled]
        plan.todo = [job for job in plan.todo if place_of(job.photograph) not in sampled]
        for path in [p for p in plan.finished if place_of(p) in sampled]:
            del plan.finished[path]
    plan.frames = [job.photograph for job in frames]
    todo = plan.todo + (not_done(batch, plan, frames) if not batch.stopping() else [])
    plan.todo = [job for job in todo if not batch.stopping() and linked_into_output(batch, plan, job)]
    for folder in {os.path.dirname(job.given) for job in plan.todo}:
        commit.stale_stages_removed(folder)
    plan.jobs = {job.given: job for job in plan.todo}


def sample_videos(batch: Batch, plan: Plan, collected: photos.Collected) -> list[Job]:
    """The frames of each video, sampled every --every seconds into the
    output folder or beside the video; a video that cannot be sampled
    fails, and so does one cut short (with --accept-damaged its frames are
    inspected, marked damaged) and one some of whose frames' names other
    files hold (its other frames are inspected)."""
    options = batch.options
    frames = []
    sampled_as: dict[Place, str] = {}  # the place of the frames' folder and name -> the video sampled into them
    reserved = names_in_output(collected, options.output)
    for path in collected.videos:
        if batch.stopping():
            break
        folder = os.path.dirname(given_path(path, collected.origins[path], options.output))
        earlier = sampled_as.setdefault(place_of(os.path.join(folder, video_stem(path))), path)
        if earlier != path:
            fail_unrun(batch, plan, path, FailureKind.NAME_CLASH, "its frames would take the names of those of %s; "
                       "rename one of them" % shown(earlier))
            continue
        unopened = why_unopened(path)
        if unopened:
            fail_unrun(batch, plan, path, *unopened)
            continue
        try:
            sampled = video.sample(path, folder, options.every, reserved, batch.stopping)
        except VideoError as exc:
            fail_unrun(batch, plan, path, FailureKind.UNREADABLE_VIDEO, str(exc))
            continue
        except OSError as exc:
            fail_unrun(batch, plan, path, FailureKind.OS_ERROR, "its frames cannot be written: %s"
                       % (exc.strerror or exc))
            continue
        if sampled.damage and not options.accept_damaged:
            fail_unrun(batch, plan, path, FailureKind.DAMAGED, sampled.damage)
            continue
        if sampled.clashes:
            fail_unrun(batch, plan, path, FailureKind.NAME_CLASH, clashes_text(sampled.clashes))
        else:
            plan.sampled.add(path)  # the video stands in the summary as its frames
        if sampled.damage:
            batch.printer.inspected_damaged(path, sampled.damage)
        frames += [Job(f.path, f.path, sampled.damage, f.video, f.time) for f in sampled.frames]
        if options.verbose:
            batch.printer.tell("%s: %s, one every %g s" % (shown(path), plural(len(sampled.frames), "frame"),
                                                            options.every))
    return frames


def why_unopened(path: str) -> tuple[FailureKind, str] | None:
    """Why the file at `path` cannot be opened, when something tells (see
    regular_file.cannot_open): OpenCV's reader would only say it cannot."""
    try:
        open_regular(path).close()
    except OSError as exc:
        return cannot_open(path, exc)
    return None


def names_in_output(collected: photos.Collected, output: str | None) -> dict[Place, str]:
    """With --output, the places of the names the photographs' links take
    in it, each with its photograph: no frame takes one."""
    taken = {}
    for photograph in collected.photographs if output and collected.videos else ():
        name = place_of(given_path(photograph, collected.origins[photograph], output))
        if name != place_of(photograph):
            taken[name] = photograph
    return taken


def clashes_text(clashes: Sequence[video.Clash]) -> str:
    """Why frames of a video were not written: the files that hold their
    names (or the photographs whose names they are in the output folder)."""
    if len(clashes) == 1:
        clash = clashes[0]
        if clash.holder == clash.path:
            held = "replace %s, a file talvaro-inspect did not write" % shown(clash.path)
        else:
            held = "take %s, the name of %s in the output folder" % (shown(clash.path), shown(clash.holder))
        return "its frame at %s s would %s; rename one of them" % (video.seconds_text(clash.time), held)
    times = ", ".join("%s s" % video.seconds_text(c.time) for c in clashes[:3]) + ", ..." * (len(clashes) > 3)
    return "its frames at %s would take names other files hold: %s; rename them or the video" % (
        times, names_text([c.path for c in clashes]))


def linked_into_output(batch: Batch, plan: Plan, job: Job) -> bool:
    """With --output, the link in the output folder through which the module
    reads the photograph; False, failed, when it cannot be made."""
    if not batch.options.output:
        return True
    try:
        link(job.photograph, job.given, batch.options.output)
    except OutputClash as exc:
        fail_unrun(batch, plan, job.photograph, FailureKind.OUTPUT_CLASH, str(exc), job)
        return False
    except OSError as exc:
        fail_unrun(batch, plan, job.photograph, FailureKind.OS_ERROR, "cannot link it into the output folder: %s"
                   % (exc.strerror or exc), job)
        return False
    return True
