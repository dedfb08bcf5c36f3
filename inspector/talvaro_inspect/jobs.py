"""One photograph of a batch from its plan to its summary entry: the path
the module is given for it, what the batch knows of it, and what is done
after the module has inspected it (the record of where its results come
from)."""

from __future__ import annotations

from dataclasses import dataclass

from talvaro_inspect import provenance
from talvaro_inspect.records import Inspection, describe
from talvaro_inspect.summary import FAILED, INSPECTED, SKIPPED, Photograph, finished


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


def _photograph(job: Job, status: str, seconds: float | None = None, failure=None,
                damaged: str | None = None) -> Photograph:
    """The summary entry of a job's photograph, read back from its results."""
    photograph = finished(job.photograph, status, seconds, failure, given=job.given, damaged=damaged or job.damaged)
    photograph.video, photograph.time = job.video, job.time
    return photograph


def skipped(job: Job, record: provenance.Record | None) -> Photograph:
    """A photograph an earlier run did, read back from its results; the
    damage its record names is still its damage."""
    return _photograph(job, SKIPPED, damaged=record.damaged if record else None)


def failed_unrun(job: Job, failure) -> Photograph:
    return _photograph(job, FAILED, failure=failure)


def finish(inspection: Inspection, job: Job, batch: provenance.Provenance) -> Photograph:
    """The photograph once the module has inspected it (and its worker has
    kept its EXIF in its annotated image): on success its detections are
    read back, and its record is written last (a kill before leaves it
    without one, and --skip-done inspects it again)."""
    if inspection.failure:
        return _photograph(job, FAILED, inspection.seconds, inspection.failure)
    try:
        photograph = _photograph(job, INSPECTED, inspection.seconds)
        if photograph.status != FAILED:
            provenance.write_record(job.given, provenance.new_record(
                batch, damaged=job.damaged, video=job.video, time=job.time))
    except OSError as exc:
        return _photograph(job, FAILED, inspection.seconds, describe(exc))
    return photograph
