"""The figures of an evaluation, as the COCO evaluation of boxes defines
them.

Overlap is the intersection over union of the boxes as continuous
coordinates (no pixel added to a width); against a crowd it is the
intersection over the detection's area.

In each photograph only the highest-scored detections of each label are
judged, at most `max_detections` (COCO's maxDets, 100 by default; of equal
scores the earlier): the others are left out of every figure, and the
photograph is named in Evaluation.capped.

Matching, per label and per IoU threshold (COCO's ten, the numbers
numpy.linspace(0.5, 0.95, 10) gives): in each photograph its detections of
the label, highest score first (of equal scores, in their order), each take
the truth box of that label not yet taken whose overlap with it is highest
and at least the threshold; of equal overlaps the later truth box, as COCO's
matching does. A detection that finds none but lies on an ignored truth box
(a crowd, a difficult object) at that threshold is left out, as that box
is; ignored boxes can be lain on by any number of detections. Every box
counts, whatever its area.

Precision and recall as the score falls: the detections of all
photographs of a label are taken highest score first; of equal scores, in
the order of the photographs, then in the order of their detections. That
order is the truth's order of its images, in which truth.match gives the
samples (COCO's: the order of the image ids), so that the order in which a
batch was given its photographs changes no figure. Precision is made to
fall monotonically (each the highest at or after it), and read at COCO's
101 recall points, numpy.linspace(0, 1, 101) (0.35 among them is
0.35000000000000003, as COCO's is): at each the precision of the first
detection whose recall reaches the point, 0 where none does. AP is the mean
of the 101; AP50 at the threshold 0.5, AP50:95 the mean over the ten
thresholds. A label without truth boxes has none.

The counts (true positives, false positives, misses), precision, recall and
F1 are those of the matching at 0.5, each photograph's too. The overall row
sums the counts of the labels and takes precision, recall and F1 of the
sums; its AP is the mean over the labels that have one.

The confusion matrix matches at 0.5 whatever the labels: in each photograph
all its detections judged, highest score first, each take the truth box of
any label not yet taken with the highest overlap of at least 0.5 (of equal
overlaps, the later); a detection that takes none counts against NOTHING
(unless it lies on an ignored truth box), a truth box that none takes as
found as NOTHING.

Samples hold the module's six labels only: truth.match leaves the others
out and counts them. The matching runs on all photographs at once: the
overlaps of each photograph's detections and truth boxes of a label are one
matrix, and matrices of like sizes are matched together, a detection rank at
a time.
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass

import numpy as np
import numpy.typing as npt

from talvaro_inspect.evaluation.model import (ALL, CROWD, IOU, IOU_THRESHOLDS, MAX_DETECTIONS, NOTHING,
                                              RECALL_POINTS, Evaluation, LabelFigures, PhotographFigures, Sample,
                                              Unmatched)
from talvaro_inspect.labels import LABELS
from talvaro_inspect.results.provenance import Provenance

Floats = npt.NDArray[np.float64]
Ints = npt.NDArray[np.int64]
Bools = npt.NDArray[np.bool_]

# What the matching gives a detection in place of a truth box's number.
UNMATCHED = -1
LEFT_OUT = -2
# How many numbers a matrix of overlaps holds at most when matched at once
# (groups x detections x thresholds x truth boxes).
_BATCH = 1 << 21


@dataclass(frozen=True)
class _Flat:
    """The samples' detections and truth boxes as arrays, each photograph's
    in its order, photographs in theirs."""

    det_image: Ints
    det_label: Ints        # place in LABELS
    det_score: Floats
    det_box: Floats        # n x 4
    truth_image: Ints
    truth_label: Ints
    truth_box: Floats
    truth_ignored: Bools
    truth_crowd: Bools
    truth_place: Ints      # place in its sample's truth


def _flatten(samples: Sequence[Sample]) -> _Flat:
    index = {label: place for place, label in enumerate(LABELS)}
    det_image, det_label, det_score, det_box = [], [], [], []
    truth_image, truth_label, truth_box, truth_ignored, truth_crowd, truth_place = [], [], [], [], [], []
    for image, sample in enumerate(samples):
        for prediction in sample.predictions:
            det_image.append(image)
            det_label.append(_place(index, prediction.label))
            det_score.append(prediction.score)
            det_box.append(prediction.box)
        for place, truth in enumerate(sample.truth):
            truth_image.append(image)
            truth_label.append(_place(index, truth.label))
            truth_box.append(truth.box)
            truth_ignored.append(truth.ignored is not None)
            truth_crowd.append(truth.ignored == CROWD)
            truth_place.append(place)
    return _Flat(np.array(det_image, np.int64), np.array(det_label, np.int64), np.array(det_score, np.float64),
                 np.array(det_box, np.float64).reshape(-1, 4), np.array(truth_image, np.int64),
                 np.array(truth_label, np.int64), np.array(truth_box, np.float64).reshape(-1, 4),
                 np.array(truth_ignored, np.bool_), np.array(truth_crowd, np.bool_),
                 np.array(truth_place, np.int64))


def _place(index: dict[str, int], label: str) -> int:
    if label not in index:
        raise ValueError("%r is not one of the module's labels: truth.match leaves out such boxes and detections"
                         % label)
    return index[label]


def _capped(flat: _Flat, max_detections: int) -> tuple[_Flat, Ints]:
    """The flat samples with, in each photograph, the `max_detections`
    highest-scored detections of each label only (of equal scores the
    earlier), in their order; and the photographs that had more."""
    key = flat.det_image * len(LABELS) + flat.det_label
    order, _, start, count = _groups(key, flat.det_score)
    rank = np.arange(len(order)) - np.repeat(start, count)
    kept = np.zeros(len(order), np.bool_)
    kept[order[rank < max_detections]] = True
    over = np.unique(flat.det_image[~kept])
    return _Flat(flat.det_image[kept], flat.det_label[kept], flat.det_score[kept], flat.det_box[kept],
                 flat.truth_image, flat.truth_label, flat.truth_box, flat.truth_ignored, flat.truth_crowd,
                 flat.truth_place), over


def overlaps(detections: Floats, truths: Floats, crowd: Bools) -> Floats:
    """The overlap of each detection (rows) with each truth box (columns),
    over the last two axes of (..., n, 4) and (..., m, 4)."""
    left = np.maximum(detections[..., :, None, 0], truths[..., None, :, 0])
    top = np.maximum(detections[..., :, None, 1], truths[..., None, :, 1])
    right = np.minimum(detections[..., :, None, 2], truths[..., None, :, 2])
    bottom = np.minimum(detections[..., :, None, 3], truths[..., None, :, 3])
    both = np.clip(right - left, 0, None) * np.clip(bottom - top, 0, None)
    det_area = ((detections[..., 2] - detections[..., 0]) * (detections[..., 3] - detections[..., 1]))[..., :, None]
    truth_area = ((truths[..., 2] - truths[..., 0]) * (truths[..., 3] - truths[..., 1]))[..., None, :]
    union = np.where(crowd[..., None, :], det_area, det_area + truth_area - both)
    with np.errstate(divide="ignore", invalid="ignore"):
        result: Floats = np.where((union > 0) & (both > 0), both / np.where(union > 0, union, 1), 0.0)
    return result


def _match_groups(groups: Ints, det_order: Ints, det_start: Ints, det_count: Ints, truth_order: Ints,
                  truth_start: Ints, truth_count: Ints, flat: _Flat, thresholds: Floats) -> Ints:
    """For the detections of each group (a photograph's, or a photograph's
    of one label: det_order[det_start:det_start+det_count], highest score
    first), the truth box each takes at each threshold (its index in the
    flat truth), UNMATCHED or LEFT_OUT; an array of the detections' flat
    indices x thresholds."""
    result = np.full((len(flat.det_score), len(thresholds)), UNMATCHED, np.int64)
    if not len(groups):
        return result
    # Like sizes together: groups by the powers of two their sizes round up to.
    shape_class = (np.ceil(np.log2(det_count[groups])).astype(np.int64) * 64
                   + np.ceil(np.log2(truth_count[groups])).astype(np.int64))
    order = np.argsort(shape_class, kind="stable")
    groups, shape_class = groups[order], shape_class[order]
    bounds = np.flatnonzero(np.diff(shape_class)) + 1
    for members in np.split(groups, bounds):
        rows = int(det_count[members].max())
        columns = int(truth_count[members].max())
        step = max(1, _BATCH // (rows * columns * len(thresholds)))
        for first in range(0, len(members), step):
            _match_batch(members[first:first + step], rows, columns, det_order, det_start, det_count, truth_order,
                         truth_start, truth_count, flat, thresholds, result)
    return result


def _match_batch(members: Ints, rows: int, columns: int, det_order: Ints, det_start: Ints, det_count: Ints,
                 truth_order: Ints, truth_start: Ints, truth_count: Ints, flat: _Flat, thresholds: Floats,
                 result: Ints) -> None:
    n = len(members)
    rank = np.arange(rows)
    det_valid = rank[None, :] < det_count[members][:, None]
    dets = det_order[np.where(det_valid, det_start[members][:, None] + rank[None, :], 0)]
    column = np.arange(columns)
    truth_valid = column[None, :] < truth_count[members][:, None]
    truths = truth_order[np.where(truth_valid, truth_start[members][:, None] + column[None, :], 0)]
    iou = overlaps(flat.det_box[dets], flat.truth_box[truths], flat.truth_crowd[truths])
    iou = np.where(det_valid[:, :, None] & truth_valid[:, None, :], iou, -1.0)
    ignored = flat.truth_ignored[truths] & truth_valid
    regular = ~flat.truth_ignored[truths] & truth_valid
    taken = np.zeros((n, len(thresholds), columns), np.bool_)
    everyone, every_threshold = np.arange(n)[:, None], np.arange(len(thresholds))[None, :]
    for k in range(rows):
        row = iou[:, k, :][:, None, :]                                   # n x 1 x columns
        reaches = row >= thresholds[None, :, None]                       # n x thresholds x columns
        free = reaches & regular[:, None, :] & ~taken
        # the last of the highest: the first in the columns reversed (those
        # past a group's truth boxes, never free, come first there)
        best = columns - 1 - np.argmax(np.where(free, row, -np.inf)[:, :, ::-1], axis=2)
        found = free.any(axis=2)
        taken[everyone, every_threshold, best] |= found
        on_ignored = (reaches & ignored[:, None, :]).any(axis=2)
        outcome = np.where(found, truths[everyone, best], np.where(on_ignored, LEFT_OUT, UNMATCHED))
        valid = det_valid[:, k]
        result[dets[valid, k]] = outcome[valid]


def _groups(keys: Ints, scores: Floats | None) -> tuple[Ints, Ints, Ints, Ints]:
    """The items in groups of equal keys: their order (by key, then highest
    score first, then their own order), and per group its key, start and
    count in that order."""
    if scores is None:
        order = np.argsort(keys, kind="stable")
    else:
        order = np.lexsort((np.arange(len(keys)), -scores, keys))
    unique, start, count = np.unique(keys[order], return_index=True, return_counts=True)
    return order.astype(np.int64), unique.astype(np.int64), start.astype(np.int64), count.astype(np.int64)


def match(flat: _Flat, thresholds: Floats, by_label: bool) -> Ints:
    """What each detection takes at each threshold: the flat index of a
    truth box, UNMATCHED or LEFT_OUT; within photographs and labels, or
    within photographs whatever the labels."""
    labels = len(LABELS)
    det_key = flat.det_image * labels + flat.det_label if by_label else flat.det_image
    truth_key = flat.truth_image * labels + flat.truth_label if by_label else flat.truth_image
    det_order, det_keys, det_start, det_count = _groups(det_key, flat.det_score)
    truth_order, truth_keys, truth_start, truth_count = _groups(truth_key, None)
    # The groups with detections and truth boxes both; their truth's place.
    both, in_det, in_truth = np.intersect1d(det_keys, truth_keys, assume_unique=True, return_indices=True)
    size = len(both)
    det_start_g, det_count_g = det_start[in_det], det_count[in_det]
    truth_start_g, truth_count_g = truth_start[in_truth], truth_count[in_truth]
    return _match_groups(np.arange(size, dtype=np.int64), det_order, det_start_g, det_count_g, truth_order,
                         truth_start_g, truth_count_g, flat, thresholds)


def interpolated_precision(true_positive: Bools, truths: int) -> Floats:
    """The precision at the recall points, of detections in falling score
    order (those left out already removed), `truths` truth boxes (> 0)."""
    found = np.cumsum(true_positive, dtype=np.float64)
    recall = found / truths
    precision = found / np.arange(1, len(true_positive) + 1)
    precision = np.maximum.accumulate(precision[::-1])[::-1] if len(precision) else precision
    points = np.searchsorted(recall, np.array(RECALL_POINTS), side="left")
    padded = np.concatenate([precision, [0.0]])
    result: Floats = padded[points]
    return result


def _ratio(part: int, whole: int) -> float | None:
    return part / whole if whole else None


def _f1(precision: float | None, recall: float | None) -> float | None:
    if precision is None or recall is None:
        return None
    return 2 * precision * recall / (precision + recall) if precision + recall else 0.0


def _figures(label: str, truths: int, true_positives: int, false_positives: int, ap50: float | None,
             ap50_95: float | None, curve: tuple[tuple[float, float], ...]) -> LabelFigures:
    precision = _ratio(true_positives, true_positives + false_positives)
    recall = _ratio(true_positives, truths)
    return LabelFigures(label, truths, true_positives + false_positives, true_positives, false_positives,
                        truths - true_positives, precision, recall, _f1(precision, recall), ap50, ap50_95, curve)


def _label_figures(flat: _Flat, taken: Ints) -> list[LabelFigures]:
    figures = []
    # Of equal scores, the photographs' order then their detections' (the
    # flat order): a stable sort.
    falling = np.argsort(-flat.det_score, kind="stable")
    for place, label in enumerate(LABELS):
        truths = int(np.count_nonzero((flat.truth_label == place) & ~flat.truth_ignored))
        mine = falling[flat.det_label[falling] == place]
        outcome = taken[mine]
        counted = outcome[:, 0] != LEFT_OUT
        true_positives = int(np.count_nonzero(outcome[:, 0] >= 0))
        false_positives = int(np.count_nonzero(counted)) - true_positives
        if not truths:
            figures.append(_figures(label, 0, 0, false_positives, None, None, ()))
            continue
        precisions = [interpolated_precision(outcome[outcome[:, t] != LEFT_OUT, t] >= 0, truths)
                      for t in range(len(IOU_THRESHOLDS))]
        aps = [float(np.mean(p)) for p in precisions]
        curve = tuple(zip(RECALL_POINTS, (float(v) for v in precisions[IOU_THRESHOLDS.index(IOU)])))
        figures.append(_figures(label, truths, true_positives, false_positives, aps[IOU_THRESHOLDS.index(IOU)],
                                float(np.mean(aps)), curve))
    return figures


def _mean(values: Sequence[float | None]) -> float | None:
    present = [v for v in values if v is not None]
    return sum(present) / len(present) if present else None


def _overall(labels: Sequence[LabelFigures]) -> LabelFigures:
    return _figures(ALL, sum(f.truths for f in labels), sum(f.true_positives for f in labels),
                    sum(f.false_positives for f in labels), _mean([f.ap50 for f in labels]),
                    _mean([f.ap50_95 for f in labels]), ())


def _photograph_figures(samples: Sequence[Sample], flat: _Flat, taken: Ints) -> list[PhotographFigures]:
    at_iou = taken[:, IOU_THRESHOLDS.index(IOU)]
    count = len(samples)
    true_positives = np.bincount(flat.det_image[at_iou >= 0], minlength=count)
    false_positives = np.bincount(flat.det_image[at_iou == UNMATCHED], minlength=count)
    truths = np.bincount(flat.truth_image[~flat.truth_ignored], minlength=count)
    found_truth = at_iou[at_iou >= 0]
    found_truth = found_truth[np.lexsort((flat.truth_place[found_truth], flat.truth_image[found_truth]))]
    found_at = np.searchsorted(flat.truth_image[found_truth], np.arange(count + 1))
    places = flat.truth_place[found_truth].tolist()
    figures = [PhotographFigures(sample.photograph, sample.name, int(true_positives[i]), int(false_positives[i]),
                                 int(truths[i] - true_positives[i]), tuple(places[found_at[i]:found_at[i + 1]]))
               for i, sample in enumerate(samples)]
    return sorted(figures, key=lambda f: (-f.errors, f.name, f.photograph))


def _confusion(flat: _Flat) -> dict[str, dict[str, int]]:
    taken = match(flat, np.array([IOU]), by_label=False)[:, 0]
    names = list(LABELS) + [NOTHING]
    nothing = len(LABELS)
    # the label of the truth box each takes; NOTHING (the last) for none
    truth_of = np.append(flat.truth_label, nothing)[np.where(taken >= 0, taken, -1)]
    counted = taken != LEFT_OUT
    cells = np.zeros((len(names), len(names)), np.int64)
    np.add.at(cells, (truth_of[counted], flat.det_label[counted]), 1)
    regular = ~flat.truth_ignored
    found = np.zeros(len(flat.truth_label), np.bool_)
    found[taken[taken >= 0]] = True
    missed = flat.truth_label[regular & ~found]
    np.add.at(cells, (missed, np.full_like(missed, nothing)), 1)
    return {truth: {detected: int(cells[t, d]) for d, detected in enumerate(names)} for t, truth in enumerate(names)}


def evaluate(samples: Sequence[Sample], unmatched: Unmatched, provenance: Provenance | None,
             max_detections: int = MAX_DETECTIONS) -> Evaluation:
    """The figures of `samples`, in the truth's order of its images (that
    of equal scores), judging at most `max_detections` of each label in a
    photograph."""
    if max_detections < 1:
        raise ValueError("max_detections must be 1 or more, not %d" % max_detections)
    flat, capped = _capped(_flatten(samples), max_detections)
    taken = match(flat, np.array(IOU_THRESHOLDS), by_label=True)
    labels = _label_figures(flat, taken)
    return Evaluation(tuple(labels), _overall(labels), tuple(_photograph_figures(samples, flat, taken)),
                      _confusion(flat), unmatched, provenance, IOU, max_detections,
                      tuple(samples[i].name for i in capped.tolist()))
