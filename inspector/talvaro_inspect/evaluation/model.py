"""The records of an evaluation: the photographs with their truth and their
detections, what could not be matched, and the figures per label, per
photograph and overall; two evaluations side by side.

Standard library only (and the package's own leaf modules).
"""

from __future__ import annotations

from dataclasses import dataclass, field

from talvaro_inspect.errors import InspectError
from talvaro_inspect.results.detections import Box
from talvaro_inspect.results.provenance import Provenance

__all__ = ["Box", "ALL", "NOTHING", "CROWD", "DIFFICULT", "IOU", "IOU_THRESHOLDS", "RECALL_POINTS",
           "MAX_DETECTIONS", "linspace", "TruthError", "TruthBox", "Prediction", "Sample", "Unmatched",
           "LabelFigures", "PhotographFigures", "Evaluation", "LabelComparison", "Disagreement", "Comparison"]

# The name of the overall row among the labels' rows.
ALL = "all"
# The row (truth) and column (detection) of the confusion matrix for a
# detection that matches no truth box and a truth box that no detection finds.
NOTHING = "nothing"
# Why a truth box is ignored: a crowd of objects (COCO's iscrowd), an object
# too hard to count (Pascal VOC's difficult).
CROWD = "crowd"
DIFFICULT = "difficult"


def linspace(start: float, stop: float, count: int) -> tuple[float, ...]:
    """`count` evenly spaced numbers from `start` to `stop`, bit for bit
    the ones numpy.linspace(start, stop, count) gives: start + i x step,
    each operation rounded on its own, and `stop` itself last. COCO's
    thresholds and recall points are those numbers, not the decimals they
    are written as (the recall point 0.35 is 0.35000000000000003)."""
    step = (stop - start) / (count - 1)
    return tuple(start + i * step for i in range(count - 1)) + (stop,)


# The intersection over union a detection needs to find a truth box, for the
# counts, precision, recall, F1, the curve, the confusion matrix and AP50;
# AP50:95 is the mean over COCO's ten thresholds 0.50, 0.55, ..., 0.95.
IOU = 0.5
IOU_THRESHOLDS = linspace(0.5, 0.95, 10)
# COCO's recall points of the interpolated precision: 0, 0.01, ..., 1.
RECALL_POINTS = linspace(0.0, 1.0, 101)
# How many detections of a label a photograph has judged by default, its
# highest-scored (COCO's maxDets).
MAX_DETECTIONS = 100


class TruthError(InspectError, ValueError):
    """A truth file or folder that cannot be read or matched, said in one
    sentence."""


@dataclass(frozen=True)
class TruthBox:
    """One labelled object. `ignored` (CROWD or DIFFICULT) makes it a region
    where detections count neither as right nor wrong and that no one has
    to find."""

    label: str
    box: Box  # left, top, right, bottom in pixels
    ignored: str | None = None


@dataclass(frozen=True)
class Prediction:
    label: str
    score: float
    box: Box


@dataclass(frozen=True)
class Sample:
    """One photograph: its truth and its detections."""

    photograph: str   # its path in the summary
    name: str         # how it is shown (relative to the truth root, or its truth entry's name)
    truth: tuple[TruthBox, ...]
    predictions: tuple[Prediction, ...]


@dataclass(frozen=True)
class Unmatched:
    only_in_truth: tuple[str, ...]      # truth entries the summary lacks
    only_in_summary: tuple[str, ...]    # photographs of the summary the truth lacks
    unknown_labels: dict[str, int]      # truth label -> boxes left out
    not_evaluated: tuple[str, ...]      # failed photographs of the summary (no detections to judge)
    other_size: tuple[str, ...] = ()    # photographs whose truth is of an image of another size (or
                                        # YOLO truth of a photograph whose size the summary lacks)
    unknown_detections: dict[str, int] = field(default_factory=dict)  # detected label -> detections left out
    unlabelled: tuple[str, ...] = ()    # photographs of the summary the truth lacks, left out as asked
                                        # (only the photographs the truth covers judged)

    @property
    def anything(self) -> bool:
        return bool(self.only_in_truth or self.only_in_summary or self.unknown_labels or self.not_evaluated
                    or self.other_size or self.unknown_detections or self.unlabelled)


@dataclass(frozen=True)
class LabelFigures:
    label: str                          # one of LABELS, or ALL for the overall row
    truths: int                         # truth boxes (not those ignored)
    detections: int                     # detections (not those matched to an ignored truth box at IoU 0.5)
    true_positives: int                 # at IoU 0.5
    false_positives: int
    misses: int
    precision: float | None             # None where undefined (0/0)
    recall: float | None
    f1: float | None
    ap50: float | None                  # None for a label with no truth box
    ap50_95: float | None
    curve: tuple[tuple[float, float], ...]  # (recall, precision) at the 101 recall points, IoU 0.5; () without truth


@dataclass(frozen=True)
class PhotographFigures:
    photograph: str
    name: str
    true_positives: int
    false_positives: int
    misses: int
    found: tuple[int, ...] = ()         # which of its truth boxes were found (places in Sample.truth)

    @property
    def errors(self) -> int:
        return self.false_positives + self.misses


@dataclass(frozen=True)
class Evaluation:
    labels: tuple[LabelFigures, ...]            # in LABELS order
    overall: LabelFigures                       # counts summed; precision/recall/F1 of the sums;
                                                # ap50/ap50_95: mean over the labels that have a value
    photographs: tuple[PhotographFigures, ...]  # worst first: false positives + misses, then name
    confusion: dict[str, dict[str, int]]        # truth label -> detected label -> count at IoU 0.5
                                                # whatever the labels, with NOTHING rows and columns
    unmatched: Unmatched
    provenance: Provenance | None               # of the summary's batch
    iou: float = IOU
    max_detections: int = MAX_DETECTIONS        # judged of each label in a photograph, highest scores first
    capped: tuple[str, ...] = ()                # names of the photographs with more detections of a label


@dataclass(frozen=True)
class LabelComparison:
    """One label's (or ALL's) figures in two runs; each difference is the
    second's minus the first's (None where either is None)."""

    label: str
    first: LabelFigures
    second: LabelFigures

    @staticmethod
    def _difference(first: float | None, second: float | None) -> float | None:
        return None if first is None or second is None else second - first

    @property
    def precision(self) -> float | None:
        return self._difference(self.first.precision, self.second.precision)

    @property
    def recall(self) -> float | None:
        return self._difference(self.first.recall, self.second.recall)

    @property
    def f1(self) -> float | None:
        return self._difference(self.first.f1, self.second.f1)

    @property
    def ap50(self) -> float | None:
        return self._difference(self.first.ap50, self.second.ap50)

    @property
    def ap50_95(self) -> float | None:
        return self._difference(self.first.ap50_95, self.second.ap50_95)


@dataclass(frozen=True)
class Disagreement:
    photograph: str
    name: str
    first: PhotographFigures
    second: PhotographFigures


@dataclass(frozen=True)
class Comparison:
    first: Evaluation
    second: Evaluation
    labels: tuple[LabelComparison, ...]         # in LABELS order, then ALL
    disagreements: tuple[Disagreement, ...]     # most different first; only photographs judged differently
    only_in_first: tuple[str, ...]              # names of photographs judged in one run only
    only_in_second: tuple[str, ...]
