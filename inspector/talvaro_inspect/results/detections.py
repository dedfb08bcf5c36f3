"""The detections of a detection log, each with the stage of the inspection
that found it.

A log holds one record per line, "label<TAB>score<TAB>left,top,right,bottom",
in the order the module writes them: the first-stage records ("breaker",
"mc"), then the junction records grouped by first-stage detection in the
order of those, then the busway records, then the transformer and the fan
records. A junction was found in the crop of one first-stage box and lies
inside that crop; the junctions of one crop come in the order of their
scores, highest first, and overlap one another no more than the detector's
non-maximum suppression lets them. So each junction belongs to the first
box, at or after the box of the junction before it, whose crop holds it and
whose junctions so far it follows in that way (where boxes overlap, one
junction seen in both crops is two records, one in each group). When
several boxes fit, the earliest is taken.
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass

from talvaro_inspect.errors import LogError
from talvaro_inspect.module import NMS_THRESHOLD
from talvaro_inspect.network_table import FIRST_STAGE, NETWORK_TABLE
from talvaro_inspect.regular_file import open_regular

# Stages by the label words of their records.
STAGE_OF = {label.word: network.stage for network in NETWORK_TABLE for label in network.labels}

# (left, top, right, bottom) in pixels of the whole image: ints as the
# module writes them (a float where a log holds one)
Box = tuple[float, float, float, float]


@dataclass(frozen=True)
class Record:
    """One line of a detection log: the label word, the score as the log
    writes it, and the box."""

    label: str
    score_text: str
    box: Box

    @property
    def score(self) -> float:
        return float(self.score_text)


@dataclass(frozen=True)
class Detection:
    """A record with the stage that found it ("first stage", "junction",
    "busway", "transformer", "fan"; None for a word the module does not
    write) and, for a junction, the first-stage box it was found in (None
    when no box of the log holds it)."""

    record: Record
    stage: str | None
    found_in: Box | None = None


def _number(text: str) -> int | float:
    try:
        return int(text)
    except ValueError:
        return float(text)


def parse_record(line: str) -> Record:
    """A record from one line of a log (without its line end); LogError
    (a ValueError) when the line is none."""
    fields = line.split("\t")
    if len(fields) != 3 or len(fields[2].split(",")) != 4:
        raise LogError("no detection record: %r" % line)
    try:
        float(fields[1])
        left, top, right, bottom = (_number(value) for value in fields[2].split(","))
    except ValueError:
        raise LogError("no detection record: %r" % line) from None
    return Record(fields[0], fields[1], (left, top, right, bottom))


def read_records(path: str) -> list[Record]:
    """The records of the detection log at `path`, in its order;
    NotARegularFile (an OSError) when it is not a regular file."""
    with open_regular(path) as log:
        return parse_log(log.read(), path)


def parse_log(data: bytes, path: str) -> list[Record]:
    """The records of a detection log's bytes, in its order (`path`: the
    log's name, for the error)."""
    records = []
    for number, line in enumerate(data.decode("ascii", "replace").splitlines(), 1):
        try:
            records.append(parse_record(line))
        except LogError:
            raise LogError("%s line %d is no detection record: %r" % (path, number, line)) from None
    return records


def _span(low: float, high: float, length: int | None) -> float:
    """How many pixels of a dimension of `length` the slice [low:high]
    holds, by Python's slice rules (as the module cuts its crops); all of
    them when the length is not known."""
    if length is None or not (isinstance(low, int) and isinstance(high, int)):
        return max(0, high - low)
    return len(range(*slice(low, high).indices(length)))


def _holds(first: Box, junction: Box, width: int | None, height: int | None) -> bool:
    """True when the crop the module cuts for the first-stage box `first`
    holds the junction box: the module cuts from the box's bounds limited
    below by 0, and shifts the junction boxes found in the crop by its left
    and top."""
    left, top, right, bottom = (max(bound, 0) for bound in first)
    return (left <= junction[0] and junction[2] <= left + _span(left, right, width)
            and top <= junction[1] and junction[3] <= top + _span(top, bottom, height))


def overlap(a: Box, b: Box) -> float:
    """Intersection over union of two boxes."""
    width = min(a[2], b[2]) - max(a[0], b[0])
    height = min(a[3], b[3]) - max(a[1], b[1])
    if width <= 0 or height <= 0:
        return 0.0
    both = width * height
    return both / ((a[2] - a[0]) * (a[3] - a[1]) + (b[2] - b[0]) * (b[3] - b[1]) - both)


def staged(records: Sequence[Record], width: int | None = None, height: int | None = None) -> list[Detection]:
    """The records of one log with their stages; `width` and `height` are
    those of the image the module inspected (its crops end at its edges)."""
    firsts = [r.box for r in records if STAGE_OF.get(r.label) == FIRST_STAGE]
    current = 0  # the first-stage box of the junction before,
    group: list[Record] = []  # and its junctions

    def fits(index: int, record: Record) -> bool:
        if not _holds(firsts[index], record.box, width, height):
            return False
        return index != current or not group or (
            record.score <= group[-1].score and all(overlap(record.box, other.box) <= NMS_THRESHOLD
                                                    for other in group))

    detections = []
    for record in records:
        stage = STAGE_OF.get(record.label)
        found_in: Box | None = None
        if stage == "junction":
            holding = next((i for i in range(current, len(firsts)) if fits(i, record)), None)
            if holding is not None:
                if holding != current:
                    current, group = holding, []
                group.append(record)
                found_in = firsts[holding]
        detections.append(Detection(record, stage, found_in))
    return detections
