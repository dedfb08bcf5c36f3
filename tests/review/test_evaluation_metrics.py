"""The figures of an evaluation: hand-computed cases with their exact
counts, precision, recall, AP50 and AP50:95, the overall row, the confusion
matrix, the photographs worst first, and the matching of all photographs at
once against a plain one photograph at a time."""

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from support.evaluations import NOTHING_UNMATCHED, box, sample
from talvaro_inspect.evaluation import metrics
from talvaro_inspect.evaluation.model import ALL, CROWD, DIFFICULT, IOU_THRESHOLDS, NOTHING, RECALL_POINTS
from talvaro_inspect.labels import LABELS

B = box(0, 0)          # (0, 0, 100, 100)
FAR = box(500, 500)    # overlaps nothing


def shifted(pixels):
    """B moved right: IoU with B = (100 - pixels) / (100 + pixels)."""
    return box(pixels, 0)


def evaluate(*samples):
    return metrics.evaluate(list(samples), NOTHING_UNMATCHED, None)


def of(evaluation, label):
    return next(f for f in evaluation.labels if f.label == label)


def figures(f):
    return (f.true_positives, f.false_positives, f.misses, f.precision, f.recall, f.ap50, f.ap50_95)


# Each case: its photographs (breakers only) and (true positives, false
# positives, misses, precision, recall, AP50, AP50:95). Reasoning on each.
CASES = {
    # Every detection on its own box: precision 1 at every recall.
    "perfect": ([sample("a", [("breaker", B), ("breaker", box(200, 0))],
                        [("breaker", .9, B), ("breaker", .8, box(200, 0))])],
                (2, 0, 0, 1, 1, 1, 1)),
    # No detection: precision is 0/0, recall 0, AP 0 at every threshold.
    "all missed": ([sample("a", [("breaker", B), ("breaker", box(200, 0))])], (0, 0, 2, None, 0, 0, 0)),
    "all wrong": ([sample("a", [("breaker", B)], [("breaker", .9, FAR)])], (0, 1, 1, 0, 0, 0, 0)),
    # IoU 67/133 = 0.504: found at 0.5 only, so AP50:95 = (1 + 9 x 0) / 10.
    "shifted to just above 0.5": ([sample("a", [("breaker", B)], [("breaker", .9, shifted(33))])],
                                  (1, 0, 0, 1, 1, 1, .1)),
    # IoU 66/134 = 0.493: a false positive and a miss.
    "shifted to just below 0.5": ([sample("a", [("breaker", B)], [("breaker", .9, shifted(34))])],
                                  (0, 1, 1, 0, 0, 0, 0)),
    # IoU 5000/10000 = 0.5 exactly: an IoU at the threshold reaches it.
    "IoU exactly 0.5": ([sample("a", [("breaker", (0, 0, 100, 50))], [("breaker", .9, B)])],
                        (1, 0, 0, 1, 1, 1, .1)),
    # IoU 0.75 exactly: found at 0.50, 0.55, ..., 0.75 (6 of 10).
    "IoU exactly 0.75": ([sample("a", [("breaker", (0, 0, 100, 75))], [("breaker", .9, B)])],
                         (1, 0, 0, 1, 1, 1, .6)),
    # IoU 90/110 = 0.818: found at 0.50 to 0.80 (7 of 10).
    "shifted by a tenth": ([sample("a", [("breaker", B)], [("breaker", .9, shifted(10))])],
                           (1, 0, 0, 1, 1, 1, .7)),
    # The second detection of the object is a false positive, but after the
    # first: precision at recall 1 is 1, so AP stays 1.
    "duplicates of one object": ([sample("a", [("breaker", B)], [("breaker", .9, B), ("breaker", .8, B)])],
                                 (1, 1, 0, .5, 1, 1, 1)),
    # The higher score takes the object, not the better box: at 0.50-0.80
    # the shifted one (0.9) is found first (AP 1); at 0.85-0.95 it reaches
    # nothing and the exact one (0.8) is found second: precision 1/2 at
    # recall 1, AP 0.5. AP50:95 = (7 x 1 + 3 x 0.5) / 10.
    "a duplicate scored higher and placed worse": (
        [sample("a", [("breaker", B)], [("breaker", .9, shifted(10)), ("breaker", .8, B)])],
        (1, 1, 0, .5, 1, 1, .85)),
    # Recall 1/3 from the first detection on: the points 0, ..., 0.33 (34 of
    # 101) have precision 1, the rest 0.
    "one of three found": ([sample("a", [("breaker", B), ("breaker", box(200, 0)), ("breaker", box(400, 0))],
                                   [("breaker", .9, B)])],
                           (1, 0, 2, 1, 1 / 3, 34 / 101, 34 / 101)),
    # Recall 1/2: the points 0 to 0.5 (51 of 101) have precision 1.
    "a photograph with truth and no detections": (
        [sample("a", [("breaker", B)], [("breaker", .9, B)]), sample("b", [("breaker", B)])],
        (1, 0, 1, 1, .5, 51 / 101, 51 / 101)),
    # b's detection (0.9) comes first and is false: precision 0 then 1/2 at
    # recall 1, made monotone: 1/2 at every point.
    "a photograph with detections and no truth": (
        [sample("a", [("breaker", B)], [("breaker", .8, B)]), sample("b", [], [("breaker", .9, B)])],
        (1, 1, 0, .5, 1, .5, .5)),
    # Equal scores go in the order of the photographs: a's true one first.
    "ties in score, the true detection's photograph first": (
        [sample("a", [("breaker", B)], [("breaker", .9, B)]), sample("b", [], [("breaker", .9, B)])],
        (1, 1, 0, .5, 1, 1, 1)),
    "ties in score, the false detection's photograph first": (
        [sample("b", [], [("breaker", .9, B)]), sample("a", [("breaker", B)], [("breaker", .9, B)])],
        (1, 1, 0, .5, 1, .5, .5)),
    # Within a photograph, the earlier detection: the shifted one takes the
    # object where it reaches it (as in the case scored higher above).
    "ties in score within a photograph, the worse box first": (
        [sample("a", [("breaker", B)], [("breaker", .9, shifted(10)), ("breaker", .9, B)])],
        (1, 1, 0, .5, 1, 1, .85)),
    "ties in score within a photograph, the better box first": (
        [sample("a", [("breaker", B)], [("breaker", .9, B), ("breaker", .9, shifted(10))])],
        (1, 1, 0, .5, 1, 1, 1)),
    # The detection (0.95) inside the crowd lies wholly on it (intersection
    # over its own area 1) and is left out: it is no false positive ahead of
    # the true one, and the crowd is no miss.
    "a detection in a crowd": (
        [sample("a", [("breaker", B), ("breaker", (0, 300, 1000, 1000), CROWD)],
                [("breaker", .9, B), ("breaker", .95, box(100, 400))])],
        (1, 0, 0, 1, 1, 1, 1)),
    # A difficult object is neither a miss when nobody finds it nor a true
    # or false positive when somebody does.
    "a difficult object nobody finds": (
        [sample("a", [("breaker", B), ("breaker", box(300, 0), DIFFICULT)], [("breaker", .9, B)])],
        (1, 0, 0, 1, 1, 1, 1)),
    "a difficult object found": (
        [sample("a", [("breaker", B), ("breaker", box(300, 0), DIFFICULT)],
                [("breaker", .9, B), ("breaker", .95, box(300, 0))])],
        (1, 0, 0, 1, 1, 1, 1)),
    # A detection on a difficult object (IoU 1) and near a counted one
    # (IoU 0.818) finds the counted one where it reaches it (0.50-0.80),
    # is left out above: AP 1 at 7 thresholds, 0 at 3.
    "a counted object before a difficult one": (
        [sample("a", [("breaker", B, DIFFICULT), ("breaker", shifted(10))], [("breaker", .9, B)])],
        (1, 0, 0, 1, 1, 1, .7)),
}


@pytest.mark.parametrize("samples, expected", CASES.values(), ids=CASES.keys())
def test_figures_of_hand_computed_cases(samples, expected):
    assert figures(of(evaluate(*samples), "breaker")) == pytest.approx(expected)


def test_two_confused_labels_are_a_miss_and_a_false_positive_and_the_confusion_says_which():
    evaluation = evaluate(sample("a", [("breaker", B)], [("mc", .9, B)]))
    assert figures(of(evaluation, "breaker")) == (0, 0, 1, None, 0, 0, 0)
    # No truth of mc: no recall and no AP (COCO leaves the label out).
    assert figures(of(evaluation, "mc")) == (0, 1, 0, 0, None, None, None)
    overall = evaluation.overall
    assert (overall.label, overall.truths, overall.detections) == (ALL, 1, 1)
    assert figures(overall) == (0, 1, 1, 0, 0, 0, 0)
    assert overall.f1 == 0
    cells = {(t, d): n for t, row in evaluation.confusion.items() for d, n in row.items() if n}
    assert cells == {("breaker", "mc"): 1}


def test_the_confusion_matrix_matches_whatever_the_labels():
    evaluation = evaluate(sample(
        "a", [("breaker", B), ("junction", box(300, 0)), ("fan", box(600, 0)), ("busway", box(0, 300), CROWD)],
        [("breaker", .9, B), ("busway", .8, box(300, 0)), ("mc", .7, FAR), ("fan", .6, box(10, 310))]))
    assert set(evaluation.confusion) == set(LABELS) | {NOTHING}
    assert all(set(row) == set(LABELS) | {NOTHING} for row in evaluation.confusion.values())
    cells = {(t, d): n for t, row in evaluation.confusion.items() for d, n in row.items() if n}
    # The fan detection on the crowd is left out.
    assert cells == {("breaker", "breaker"): 1, ("junction", "busway"): 1, (NOTHING, "mc"): 1, ("fan", NOTHING): 1}


def test_a_detection_takes_the_truth_box_it_overlaps_most_whatever_its_label():
    # The busway detection overlaps the junction box (IoU 1) more than the
    # busway box (IoU 0.818): in the confusion it is a junction taken for a
    # busway; by label it finds the busway box.
    evaluation = evaluate(sample("a", [("busway", shifted(10)), ("junction", B)], [("busway", .9, B)]))
    cells = {(t, d): n for t, row in evaluation.confusion.items() for d, n in row.items() if n}
    assert cells == {("junction", "busway"): 1, ("busway", NOTHING): 1}
    assert figures(of(evaluation, "busway"))[:3] == (1, 0, 0)


def test_the_overall_row_sums_the_counts_and_averages_ap_over_labels_with_truth():
    evaluation = evaluate(
        sample("a", [("breaker", B), ("mc", box(200, 0))], [("breaker", .9, B), ("fan", .5, FAR)]),
        sample("b", [("breaker", B), ("mc", box(200, 0)), ("mc", box(400, 0))], [("breaker", .8, B)]))
    assert of(evaluation, "breaker").ap50 == 1 and of(evaluation, "mc").ap50 == 0
    assert of(evaluation, "fan").ap50 is None
    overall = evaluation.overall
    assert (overall.truths, overall.detections, overall.true_positives, overall.false_positives,
            overall.misses) == (5, 3, 2, 1, 3)
    # precision 2/3, recall 2/5: F1 = 2 x 2/3 x 2/5 / (2/3 + 2/5) = 1/2
    assert (overall.precision, overall.recall, overall.f1) == pytest.approx((2 / 3, 2 / 5, 1 / 2))
    assert (overall.ap50, overall.ap50_95) == (.5, .5)


def test_nothing_to_judge_gives_no_figures():
    evaluation = evaluate(sample("a"))
    assert all(figures(f) == (0, 0, 0, None, None, None, None) for f in evaluation.labels + (evaluation.overall,))
    assert [f.label for f in evaluation.labels] == list(LABELS)


def test_the_curve_is_the_interpolated_precision_at_the_101_recall_points():
    samples, _ = CASES["a photograph with truth and no detections"]
    curve = of(evaluate(*samples), "breaker").curve
    assert [r for r, _ in curve] == list(RECALL_POINTS) and len(curve) == 101
    assert [p for _, p in curve] == [1.0] * 51 + [0.0] * 50
    assert of(evaluate(*samples), "mc").curve == ()


def test_photographs_come_worst_first_with_what_they_found():
    evaluation = evaluate(
        sample("c", [("breaker", B)], [("breaker", .9, B)]),
        sample("b", [("breaker", B), ("mc", box(200, 0))], [("mc", .9, FAR)]),
        sample("a", [("fan", B)], [("breaker", .9, FAR)]),
        sample("d", [("mc", box(200, 0)), ("fan", B)], [("fan", .9, B)]))
    assert [(f.name, f.true_positives, f.false_positives, f.misses, f.found) for f in evaluation.photographs] == [
        ("b", 0, 1, 2, ()), ("a", 0, 1, 1, ()), ("d", 1, 0, 1, (1,)), ("c", 1, 0, 0, (0,))]


# -- all photographs at once, against one detection at a time ---------------

def _plain_overlap(d, t, crowd):
    width = min(d[2], t[2]) - max(d[0], t[0])
    height = min(d[3], t[3]) - max(d[1], t[1])
    if width <= 0 or height <= 0:
        return 0.0
    both = width * height
    area = (d[2] - d[0]) * (d[3] - d[1])
    return both / (area if crowd else area + (t[2] - t[0]) * (t[3] - t[1]) - both)


def _plain_ap(samples, label, threshold):
    """(true positives, false positives, AP) of `label` at `threshold`,
    matched a detection at a time, the precision at each recall point the
    highest at that recall or beyond."""
    outcomes = []  # (-score, photograph, detection, true)
    truths = 0
    for i, s in enumerate(samples):
        truth = [t for t in s.truth if t.label == label]
        truths += sum(1 for t in truth if t.ignored is None)
        taken = set()
        detections = sorted((j for j, p in enumerate(s.predictions) if p.label == label),
                            key=lambda j: -s.predictions[j].score)
        for j in detections:
            p = s.predictions[j]
            best, best_iou = None, None
            for k, t in enumerate(truth):
                iou = _plain_overlap(p.box, t.box, False)
                if t.ignored is None and k not in taken and iou >= threshold and (best is None or iou > best_iou):
                    best, best_iou = k, iou
            if best is not None:
                taken.add(best)
                outcomes.append((-p.score, i, j, True))
            elif not any(t.ignored and _plain_overlap(p.box, t.box, t.ignored == CROWD) >= threshold for t in truth):
                outcomes.append((-p.score, i, j, False))
    outcomes.sort()
    found, points = 0, []
    for rank, (_, _, _, true) in enumerate(outcomes, 1):
        found += true
        points.append((found / truths if truths else 0, found / rank))
    ap = sum(max([p for r, p in points if r >= point], default=0) for point in RECALL_POINTS) / 101
    tp = sum(1 for o in outcomes if o[3])
    return tp, len(outcomes) - tp, ap if truths else None


coordinate = st.integers(0, 6).map(lambda v: v * 20)
size = st.sampled_from([40, 60, 100])
a_box = st.builds(lambda x, y, w, h: (x, y, x + w, y + h), coordinate, coordinate, size, size)
a_label = st.sampled_from(["breaker", "fan"])
a_truth = st.one_of(st.tuples(a_label, a_box), st.tuples(a_label, a_box, st.sampled_from([CROWD, DIFFICULT])))
a_prediction = st.tuples(a_label, st.sampled_from([.3, .6, .9]), a_box)
a_sample = st.builds(lambda truth, predictions: (truth, predictions), st.lists(a_truth, max_size=6),
                     st.lists(a_prediction, max_size=8))


@settings(max_examples=150, deadline=None, database=None, suppress_health_check=[HealthCheck.too_slow])
@given(st.lists(a_sample, max_size=6), st.sampled_from([1 << 21, 1]))
def test_matching_all_photographs_at_once_agrees_with_one_detection_at_a_time(parts, batch):
    samples = [sample("p%d" % i, truth, predictions) for i, (truth, predictions) in enumerate(parts)]
    with pytest.MonkeyPatch.context() as patch:
        # a batch of one group at a time as well as all at once
        patch.setattr(metrics, "_BATCH", batch)
        evaluation = evaluate(*samples)
    for label in ("breaker", "fan"):
        f = of(evaluation, label)
        plain = [_plain_ap(samples, label, t) for t in IOU_THRESHOLDS]
        assert (f.true_positives, f.false_positives) == plain[0][:2]
        if plain[0][2] is None:
            assert f.ap50 is None and f.ap50_95 is None
        else:
            assert 0 <= f.ap50 <= 1
            assert (f.ap50, f.ap50_95) == pytest.approx((plain[0][2], sum(p[2] for p in plain) / 10))


@settings(max_examples=50, deadline=None, database=None)
@given(st.lists(st.lists(st.tuples(a_label, a_box), max_size=6), min_size=1, max_size=5))
def test_detections_on_every_truth_box_give_every_figure_1(truths):
    samples = [sample("p%d" % i, truth, [(label, .5, corners) for label, corners in truth])
               for i, truth in enumerate(truths)]
    for f in evaluate(*samples).labels:
        if f.truths:
            assert (f.precision, f.recall, f.f1, f.ap50, f.ap50_95) == (1, 1, 1, 1, 1)
