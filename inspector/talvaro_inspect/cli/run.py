"""The run of a batch: what it needs before it plans (OpenCV's binding, the
network files), the workers planned and the runner loaded, the
inspections as they come in, and the abort of a second Ctrl-C."""

from __future__ import annotations

import contextlib
import os
import sys
import time
from collections.abc import Iterator

from talvaro_inspect.binding import missing_binding
from talvaro_inspect.cli.batch import Batch
from talvaro_inspect.cli.plan import Plan
from talvaro_inspect.errors import CannotFit, ExitStatus, NetworksError, RunnerLost
from talvaro_inspect.machine import this_machine
from talvaro_inspect.module import missing_networks
from talvaro_inspect.progress import progress
from talvaro_inspect.results.records import Inspection
from talvaro_inspect.results.summary import FAILED, Photograph, Summary
from talvaro_inspect.running import footprint, jobs, planning, runners, worker
from talvaro_inspect.wording import plural


def binding_present(batch: Batch) -> None:
    """The batch ends (status 3), said why, when this Python has no cv2."""
    absent = missing_binding()
    if absent:
        raise batch.ends(ExitStatus.NO_NETWORKS, absent)


def networks_present(batch: Batch) -> None:
    """For a run on this machine, the batch ends (status 3), said why,
    when the network folder lacks one of the network files."""
    absent = missing_networks(batch.networks) if not batch.options.scheduler else []
    if absent:
        raise batch.ends(ExitStatus.NO_NETWORKS, "%s lacks the network files %s" % (batch.networks, ", ".join(absent)))


def plan_local_workers(batch: Batch, count: int, said: bool = True) -> planning.Plan | None:
    """The worker processes and OpenCV threads for `count` photographs to
    inspect on this machine, with `said` in one line (but with --verbose,
    whose first line says it); None, said why, when they cannot fit in its
    memory."""
    options = batch.options
    try:
        plan = planning.plan_workers(this_machine(), footprint.estimate(batch.networks), count, options.workers,
                                     options.threads)
    except CannotFit as exc:
        batch.printer.problem(str(exc))
        return None
    if said and not options.verbose:
        batch.printer.tell("%s: %s" % (plan.description(), plan.reason))
    if said:
        fallback = worker.cpu_fallback()
        if fallback:
            batch.printer.tell(fallback)
    return plan


@contextlib.contextmanager
def loaded(batch: Batch, plan: Plan) -> Iterator[None]:
    """The runner of the batch (batch.runner) with its networks loaded, for
    the time of the block, and closed after it: for a run on this machine
    the workers planned first (a video's frames are not counted before it
    is sampled: as many as there are workers, until then); none when
    there is nothing to inspect or Ctrl-C has asked the batch to stop. The
    batch ends (status 3, or 2 for --workers that do not fit), said why,
    when the workers do not fit or the networks do not load, now or as the
    workers start."""
    options = batch.options
    if (plan.todo or plan.videos) and not batch.stopping():
        if not options.scheduler:
            batch.workers = plan_local_workers(batch, len(plan.todo) + len(plan.videos) * 1000,
                                               said=not plan.videos)
            if batch.workers is None:
                raise batch.ends(ExitStatus.USAGE if options.workers else ExitStatus.NO_NETWORKS)
            batch.runner = runners.make_runner(batch.networks, batch.workers.workers, threads=batch.workers.threads,
                                               thumbnails=options.thumbnails,
                                               description=batch.workers.description())
        else:
            batch.runner = runners.make_runner(batch.networks, scheduler=options.scheduler,
                                               timeout=options.scheduler_timeout, thumbnails=options.thumbnails)
        try:
            batch.runner.load()
        except NetworksError as exc:
            batch.runner.close()
            raise batch.ends(ExitStatus.NO_NETWORKS, str(exc)) from None
    try:
        yield
    except NetworksError as exc:
        raise batch.ends(ExitStatus.NO_NETWORKS, str(exc)) from None
    finally:
        batch.runner.close()


def plan_frames(batch: Batch, plan: Plan) -> None:
    """Once the videos are sampled, the local workers planned again for the
    photographs and frames now known (kept as they were when they cannot
    fit)."""
    if batch.workers is not None and plan.videos and plan.todo and not batch.stopping():
        batch.workers = plan_local_workers(batch, len(plan.todo)) or batch.workers


def run_batch(batch: Batch, plan: Plan) -> Summary:
    """Inspects the photographs to do on the batch's runner, until they are
    done or Ctrl-C stops the batch; the summary of the batch."""
    options, runner, workers = batch.options, batch.runner, batch.workers
    todo = [] if batch.stopping() else plan.todo
    batch_seconds = lost = None
    if todo:
        if workers is not None:
            runner.fit(workers)
        with runner:
            if options.verbose:
                said = (runner.description or "") + (": " + workers.reason if workers else "")
                batch.printer.say("networks loaded in %.2f s (%s)" % (runner.startup_seconds or 0.0, said))
            bar = progress(len(todo), "inspecting", shown=options.progress_shown)
            started = time.perf_counter()
            with bar:
                try:
                    for inspection in runner.results([job.task(plan.provenance.run) for job in todo],
                                                     batch.stopping):
                        photograph = finished(batch, plan, inspection)
                        plan.finished[photograph.path] = photograph
                        bar.update(1)
                except RunnerLost as exc:  # what came in before stays; the rest is not started
                    lost = str(exc)
            batch_seconds = time.perf_counter() - started
    summary = Summary(
        photographs=[plan.finished[p] for p in plan.order if p in plan.finished],
        not_started=[p for p in plan.order if p not in plan.finished],
        interrupted=batch.stopping.requested, networks=None if options.scheduler else plan.provenance.networks_folder,
        runner=runner.description if todo else None, startup_seconds=runner.startup_seconds if todo else None,
        batch_seconds=batch_seconds, provenance=plan.provenance, runner_lost=lost)
    if lost:
        batch.printer.problem("%s; %s not started" % (lost, plural(len(summary.not_started), "photograph")))
    return summary


def finished(batch: Batch, plan: Plan, inspection: Inspection) -> Photograph:
    """The photograph an inspection leaves, read back from its log (see
    jobs.finish), with the thumbnail its worker made; its failure is said
    at once, its counts with --verbose."""
    photograph = jobs.finish(inspection, plan.jobs[inspection.path], plan.provenance)
    if photograph.status == FAILED and photograph.failure:
        batch.printer.failed(photograph.path, photograph.failure.text())
    elif batch.options.verbose:
        batch.printer.inspected(photograph)
    return photograph


def aborted(batch: Batch) -> ExitStatus:
    """After a second Ctrl-C. An inspection still running on its own thread
    cannot be cut off inside the module: the process then ends at once,
    without waiting for it."""
    batch.printer.problem("aborted")
    if batch.runner.left_running():
        sys.stdout.flush()
        sys.stderr.flush()
        os._exit(ExitStatus.INTERRUPTED)
    return ExitStatus.INTERRUPTED

