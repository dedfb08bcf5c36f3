"""The records of a review, said once: the states of a photograph's review,
the verdicts of a box, the boxes, photographs and changes as the store gives
them back, the list's filters, the site's progress, and the errors the store
raises. Standard library only (and the package's errors and wording)."""

from __future__ import annotations

import enum
from dataclasses import dataclass, field
from typing import Any, Union

from talvaro_inspect.errors import InspectError
from talvaro_inspect.wording import plural


class State(str, enum.Enum):
    """Where the review of a photograph stands."""

    NOT_STARTED = "not started"
    IN_PROGRESS = "in progress"   # some box has a verdict, or a box was added
    DONE = "done"                 # marked done by a reviewer: nothing missing

    def __str__(self) -> str:
        return self.value


class Verdict(str, enum.Enum):
    """What a reviewer said of a box."""

    UNDECIDED = "undecided"
    ACCEPTED = "accepted"
    REJECTED = "rejected"
    CORRECTED = "corrected"       # its label and/or its box changed

    def __str__(self) -> str:
        return self.value


class Origin(str, enum.Enum):
    """Where a box comes from."""

    PREDICTED = "predicted"       # the networks found it
    ADDED = "added"               # a reviewer drew it

    def __str__(self) -> str:
        return self.value


# left, top, right, bottom in pixels of the photograph
Box = tuple[float, float, float, float]


@dataclass(frozen=True)
class ReviewBox:
    """A box of a photograph and what its review made of it."""

    id: int
    photograph_id: int
    origin: Origin
    label: str                    # as predicted (added: as drawn)
    score: float | None           # None for an added box
    score_text: str | None        # the score as the detection log wrote it
    box: Box                      # as predicted (added: as drawn)
    verdict: Verdict
    reviewed_label: str | None    # set when corrected (label and/or box changed)
    reviewed_box: Box | None
    version: int                  # rises by one with every change; a change names the version it saw
    reviewer: str | None          # last change: who
    changed: str | None           # last change: when (ISO 8601 UTC)
    earlier: bool                 # made on the earlier predictions of a photograph inspected again

    @property
    def truth_label(self) -> str:
        """The label the reviewed truth holds."""
        return self.reviewed_label if self.reviewed_label is not None else self.label

    @property
    def truth_box(self) -> Box:
        """The box the reviewed truth holds."""
        return self.reviewed_box if self.reviewed_box is not None else self.box


@dataclass(frozen=True)
class ReviewPhotograph:
    """A photograph of the site and where its review stands."""

    id: int
    path: str                     # as the summary gives it
    name: str                     # path relative to the site's folder, for display
    video: str | None             # the video a frame was sampled from
    time: float | None            # the frame's time in that video, seconds
    status: str                   # inspected, skipped or failed (from the summary)
    failure: str | None           # why it failed
    damaged: str | None           # what the damage check found
    width: int | None
    height: int | None
    state: State
    done_by: str | None
    done_at: str | None           # ISO 8601 UTC
    version: int                  # of the photograph's own row (done / not done)
    counts: dict[str, int] = field(default_factory=dict)  # predicted boxes per label
    undecided: int = 0            # boxes without a verdict
    networks_sha256: str | None = None  # of the networks whose predictions are shown

    @property
    def needs_review(self) -> bool:
        """Not done, or a box still undecided; a failed photograph never does."""
        if self.status == "failed":
            return False
        return self.state is not State.DONE or self.undecided > 0


@dataclass(frozen=True)
class Change:
    """One entry of the history: who changed what, when."""

    id: int
    box_id: int | None            # None for a change of the photograph itself (done, undone, reload)
    photograph_id: int
    reviewer: str
    at: str                       # ISO 8601 UTC
    action: str                   # one of ACTIONS
    before: dict[str, Any] | None  # the fields that changed, as they were
    after: dict[str, Any] | None   # and as they became


# The actions a history row names.
ACTIONS = ("accept", "reject", "relabel", "move", "add", "done", "undone", "undo", "reload")


@dataclass(frozen=True)
class Filter:
    """The list's filters; None (or False) means any."""

    needs_review: bool = False
    failed: bool | None = None
    damaged: bool | None = None
    label: str | None = None          # has a predicted box of this label
    score_below: float | None = None  # has a predicted box scored below this
    reviewer: str | None = None       # someone of this name changed something of it


@dataclass(frozen=True)
class Progress:
    """How far the review of the whole site has come. Failed photographs,
    which have nothing to review, are counted apart."""

    photographs: int              # to review: all but the failed
    done: int                     # signed off: marked done with no box undecided
    in_progress: int              # not signed off, but marked done or with a box decided
    not_started: int
    boxes: int                    # of the photographs to review
    decided: int
    failed: int                   # failed in the batch: never inspected

    @property
    def text(self) -> str:
        """The progress in words, as the command line and the page say it:
        '35 photographs (5 failed), 3 of 30 signed off, 40 of 120 boxes
        decided'."""
        failed = " (%d failed)" % self.failed if self.failed else ""
        return "%s%s, %d of %d signed off, %d of %d %s decided" % (
            plural(self.photographs + self.failed, "photograph"), failed, self.done, self.photographs,
            self.decided, self.boxes, "box" if self.boxes == 1 else "boxes")


@dataclass(frozen=True)
class PhotographView:
    """What the view of one photograph shows, read at one moment: the
    photograph, its boxes, its neighbours in the list and the site's
    progress."""

    photograph: ReviewPhotograph
    boxes: list[ReviewBox]
    previous: int | None
    next: int | None
    next_needing_review: int | None   # after this one, from the start again after the last
    progress: Progress


@dataclass(frozen=True)
class LoadReport:
    """What loading a summary did."""

    added: int = 0        # photographs new to the store
    unchanged: int = 0    # same predictions from the same networks: reviews kept as they were
    reloaded: int = 0     # predictions changed: reviews kept, marked earlier
    updated: int = 0      # same predictions, other facts (status, size, failure) updated


class StaleVersion(InspectError):
    """A change made on a version that is no longer the stored one: nothing
    changed; `current` is the box or photograph as stored now."""

    def __init__(self, current: Union[ReviewBox, ReviewPhotograph], message: str | None = None):
        if message is None:
            if isinstance(current, ReviewBox):
                who, when = current.reviewer, current.changed
            else:
                who, when = current.done_by, current.done_at
            message = ("changed by %s at %s since you saw it" % (who, when) if who
                       else "changed since you saw it")
        super().__init__(message)
        self.current = current


class NotFound(InspectError, LookupError):
    """No box or photograph of that id."""


class InvalidChange(InspectError, ValueError):
    """A change the review cannot make: a label it does not know, a box
    that is no rectangle, a correction that names nothing to correct."""


class SchemaTooNew(InspectError):
    """A database written by a newer version of the review."""
