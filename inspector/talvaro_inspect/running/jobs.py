"""One photograph of a batch from its plan to its summary entry: the path
the module is given for it, what the batch knows of it, whether an
earlier run's results are its own (--skip-done), and its results read
back once a worker has committed them (see commit.py)."""

from __future__ import annotations

import os
from dataclasses import dataclass

from talvaro_inspect.errors import FailureKind
from talvaro_inspect.module import result_names
from talvaro_inspect.results import commit
from talvaro_inspect.results.provenance import Provenance
from talvaro_inspect.results.records import Failure, Inspection, Task, describe
from talvaro_inspect.results.summary import FAILED, INSPECTED, SKIPPED, Photograph, finished


@dataclass(frozen=True)
class Job:
    """A photograph to inspect or already done: its path (for a video frame
    the frame's file), the path the module is given for it (its results are
    named after that: the photograph itself, or its link in the output
    folder), the damage it is inspected with, and a frame's video and time."""

    photograph: str
    given: str
    damaged: str | None = None
    video: str | None = None
    time: float | None = None

    def task(self, run: str) -> Task:
        return Task(self.photograph, self.given, run, self.damaged, self.video, self.time)


def _photograph(job: Job, status: str, seconds: float | None = None, failure: Failure | None = None,
                damaged: str | None = None, results: commit.Results | None = None) -> Photograph:
    """The summary entry of a job's photograph, read from its results."""
    photograph = finished(job.photograph, status, seconds, failure, given=job.given,
                          damaged=damaged or job.damaged, results=results)
    photograph.video, photograph.time = job.video, job.time
    return photograph


def failed_unrun(job: Job, failure: Failure) -> Photograph:
    return _photograph(job, FAILED, failure=failure)


# -- --skip-done ---------------------------------------------------------------

# What the results beside a photograph are to a batch on `networks`.
DONE = "done"                          # its own, from these networks and this version
NOT_DONE = "not done"                  # no results there
OTHER_SOURCE = "other source"          # no record, or from other networks or another version
PHOTOGRAPH_CHANGED = "changed"         # made from this file as it was before
OTHER_PHOTOGRAPH = "other photograph"  # made from another file that was at this place
RESULTS_CHANGED = "results changed"    # a result file changed, lost or replaced since
MALFORMED_RECORD = "malformed record"  # a record file that holds no record this version reads


@dataclass(frozen=True)
class Earlier:
    """What an earlier run left for a photograph: `state`, with DONE the
    results the record vouches for, with MALFORMED_RECORD what is wrong
    with the record."""

    state: str
    results: commit.Results | None = None
    why: str | None = None


def earlier_results(job: Job, batch: Provenance) -> Earlier:
    """Whether the results beside `job`'s photograph are its own, made by
    these networks and this version from the photograph as it is now: the
    record is read, compared with the batch and with the photograph on
    disk (its real path, size and modification time, then its SHA-256),
    and the log and annotated image are checked against it."""
    found = commit.results(job.given)
    if isinstance(found, commit.Untrusted):
        if found.reason == commit.NO_RECORD:
            present = any(os.path.lexists(name) for name in result_names(job.given) or ())
            return Earlier(OTHER_SOURCE if present else NOT_DONE)
        if found.reason == commit.MALFORMED_RECORD:
            return Earlier(MALFORMED_RECORD, why=found.detail)
        return Earlier(RESULTS_CHANGED)
    record = found.record
    if (record.version, record.networks_sha256) != (batch.version, batch.networks_sha256):
        return Earlier(OTHER_SOURCE)
    try:
        status = os.stat(job.photograph)
        real = os.path.realpath(job.photograph)
        if real != record.photograph.path:
            return Earlier(OTHER_PHOTOGRAPH)
        if (status.st_size, status.st_mtime_ns) != (record.photograph.size, record.photograph.mtime_ns):
            return Earlier(PHOTOGRAPH_CHANGED)
        if commit.identity_of(job.photograph) != record.photograph:
            return Earlier(PHOTOGRAPH_CHANGED)
    except OSError:
        return Earlier(PHOTOGRAPH_CHANGED)
    return Earlier(DONE, found)


def skipped(job: Job, earlier: Earlier) -> Photograph:
    """A photograph an earlier run did, read from its results; the damage
    its record names is still its damage."""
    results = earlier.results
    if results is None:
        raise ValueError("%s has no results an earlier run did" % job.photograph)
    return _photograph(job, SKIPPED, damaged=results.record.damaged, results=results)


# -- after the inspection ------------------------------------------------------

def finish(inspection: Inspection, job: Job, batch: Provenance) -> Photograph:
    """The photograph once a worker has inspected it and committed its
    results: they are read back as their record vouches for them, and
    only when that record is this batch's, of this photograph. When
    another attempt of this batch committed them first (a Dask task run
    twice), those are its results; when another batch's commit has
    replaced them since, it failed."""
    if inspection.failure:
        return _photograph(job, FAILED, inspection.seconds, inspection.failure)
    found = commit.results(job.given, check_image=False)
    if isinstance(found, commit.Untrusted):
        why = ("its results cannot be read back: %s" % describe(found.error).message if found.error
               else "its results were changed or removed while the batch ran")
        return _photograph(job, FAILED, inspection.seconds, Failure(FailureKind.RESULTS_REPLACED, why))
    if found.record.run != batch.run:
        return _photograph(job, FAILED, inspection.seconds, Failure(
            FailureKind.RESULTS_REPLACED, "another batch (networks %s) wrote its results while this one ran"
            % (found.record.networks_sha256 or "unknown")))
    if found.record.photograph.path != os.path.realpath(job.photograph):
        return _photograph(job, FAILED, inspection.seconds, Failure(
            FailureKind.NAME_CLASH, "its results are those of %s, which this batch inspected into the same names: "
            "rename one of them" % found.record.photograph.path))
    photograph = _photograph(job, INSPECTED, inspection.seconds, results=found)
    if photograph.status == INSPECTED and found.record.same_results(inspection.record):
        photograph.thumbnail = inspection.thumbnail
    return photograph
