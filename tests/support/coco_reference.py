"""COCO's evaluation of boxes, written out plainly from its published
description to check the package's vectorised one: a photograph, a label,
a threshold and a detection at a time, in plain Python lists, with COCO's
parameters as COCO states them (numpy.linspace).

For each photograph and label (COCO's evaluateImg, area range "all"):
- its truth boxes, the ignored ones (crowds) after the others, each group
  in its order; its detections, highest score first (of equal scores in
  their order), the first MAX_DETECTIONS only;
- at each IoU threshold, each detection in that order walks the truth boxes
  in that order and keeps the one with the highest IoU not below the
  threshold (a box of equal IoU seen later replaces it), passing over boxes
  taken at that threshold (but crowds, which any number may lie on) and
  stopping at the first ignored box once it holds a counted one. What it
  keeps it takes; it is then ignored itself when the box is.

For each label (COCO's accumulate), at each threshold: the detections of
every photograph, photograph after photograph in the truth's order, taken
highest score first (a stable sort); the cumulative true and false
positives of those not ignored; recall TP / truth boxes not ignored,
precision TP / (TP + FP + numpy.spacing(1)) made to fall only (from the
last backwards, each at least the one after it); at each recall point the
precision of the first detection whose recall is not below it, 0 where none
is. AP at a threshold is the mean of those 101; AP50 at 0.5 and AP50:95 the
mean over all thresholds and points. A label with no truth box not ignored
has none; the overall AP is the mean over the labels that have one.

The package's own addition, VOC's difficult objects, is an ignored box that
any number of detections may lie on, like a crowd, but with its IoU as
overlap; the reference takes it so.
"""

from dataclasses import dataclass

import numpy as np

from talvaro_inspect.evaluation.model import CROWD

# COCO's Params for boxes.
IOU_THRESHOLDS = [float(t) for t in np.linspace(.5, 0.95, int(np.round((0.95 - .5) / .05)) + 1, endpoint=True)]
RECALL_POINTS = [float(r) for r in np.linspace(.0, 1.00, int(np.round((1.00 - .0) / .01)) + 1, endpoint=True)]
MAX_DETECTIONS = 100
EPSILON = float(np.spacing(1))


def iou(detection, truth, crowd):
    """COCO's overlap of boxes: of (left, top, right, bottom) taken as
    (x, y, width, height), the intersection over the union, or over the
    detection's area for a crowd."""
    dx, dy, dw, dh = detection[0], detection[1], detection[2] - detection[0], detection[3] - detection[1]
    gx, gy, gw, gh = truth[0], truth[1], truth[2] - truth[0], truth[3] - truth[1]
    width = min(dw + dx, gw + gx) - max(dx, gx)
    if width <= 0:
        return 0.0
    height = min(dh + dy, gh + gy) - max(dy, gy)
    if height <= 0:
        return 0.0
    both = width * height
    union = dw * dh if crowd else dw * dh + gw * gh - both
    return both / union


@dataclass
class ImageResult:
    """One photograph's detections of a label as judged: their scores in
    the order taken, and at each threshold whether each found a truth box
    and whether it is ignored."""

    scores: list
    matched: list   # [threshold][detection]
    ignored: list   # [threshold][detection]


def evaluate_image(truths, detections, max_detections):
    """truths: [(box, ignored)] with ignored None, CROWD or another reason;
    detections: [(score, box)]; of one photograph and one label."""
    order = sorted(range(len(truths)), key=lambda g: truths[g][1] is not None)
    gts = [truths[g] for g in order]
    dts = sorted(detections, key=lambda d: -d[0])[:max_detections]
    matched, ignored = [], []
    for threshold in IOU_THRESHOLDS:
        taken = [False] * len(gts)
        found, left_out = [], []
        for score, box in dts:
            best, chosen = min(threshold, 1 - 1e-10), None
            for g, (truth, why) in enumerate(gts):
                lies_open = why is not None
                if taken[g] and not lies_open:
                    continue
                if chosen is not None and gts[chosen][1] is None and why is not None:
                    break
                overlap = iou(box, truth, why == CROWD)
                if overlap < best:
                    continue
                best, chosen = overlap, g
            if chosen is None:
                found.append(False)
                left_out.append(False)
                continue
            taken[chosen] = True
            found.append(True)
            left_out.append(gts[chosen][1] is not None)
        matched.append(found)
        ignored.append(left_out)
    return ImageResult([score for score, _ in dts], matched, ignored)


@dataclass
class LabelResult:
    truths: int
    true_positives: int       # at IoU 0.5
    false_positives: int
    precision: list | None    # [threshold][recall point]; None without truth boxes

    @property
    def ap50(self):
        return None if self.precision is None else sum(self.precision[0]) / len(RECALL_POINTS)

    @property
    def ap50_95(self):
        if self.precision is None:
            return None
        values = [p for row in self.precision for p in row]
        return sum(values) / len(values)


def accumulate(results, truths):
    """The label's figures from its photographs' results (in the truth's
    order of the photographs) and its count of truth boxes not ignored."""
    scores = [s for r in results for s in r.scores]
    order = sorted(range(len(scores)), key=lambda i: -scores[i])
    counts = None
    precision = []
    for t in range(len(IOU_THRESHOLDS)):
        matched = [m for r in results for m in r.matched[t]]
        ignored = [g for r in results for g in r.ignored[t]]
        tp = fp = 0
        recalls, precisions = [], []
        for i in order:
            if ignored[i]:
                continue
            tp += matched[i]
            fp += not matched[i]
            recalls.append(tp / truths if truths else 0.0)
            precisions.append(tp / (tp + fp + EPSILON))
        if t == 0:
            counts = (tp, fp)
        for i in range(len(precisions) - 1, 0, -1):
            if precisions[i] > precisions[i - 1]:
                precisions[i - 1] = precisions[i]
        row = []
        for point in RECALL_POINTS:
            first = next((i for i, r in enumerate(recalls) if r >= point), None)
            row.append(0.0 if first is None else precisions[first])
        precision.append(row)
    return LabelResult(truths, counts[0], counts[1], precision if truths else None)


def evaluate(images, labels, max_detections=MAX_DETECTIONS):
    """{label: LabelResult} of `images`, in the truth's order: each
    (truths [(label, box, ignored)], detections [(label, score, box)])."""
    figures = {}
    for label in labels:
        results, truths = [], 0
        for image_truths, image_detections in images:
            mine = [(box, why) for name, box, why in image_truths if name == label]
            truths += sum(1 for _, why in mine if why is None)
            results.append(evaluate_image(mine, [(score, box) for name, score, box in image_detections
                                                 if name == label], max_detections))
        figures[label] = accumulate(results, truths)
    return figures


def overall(figures, field):
    """The mean of a field over the labels that have it (None for none)."""
    values = [getattr(f, field) for f in figures.values() if getattr(f, field) is not None]
    return sum(values) / len(values) if values else None
