"""The figures of an evaluation: hand-computed cases with their exact
counts, precision, recall, AP50 and AP50:95, the overall row, the confusion
matrix, the photographs worst first, COCO's thresholds and recall points,
its cap on detections, and the matching of all photographs at once against
COCO's procedure written out plainly (support.coco_reference), on the
hand-computed cases and on generated ones."""

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from support import coco_reference
from support.evaluations import NOTHING_UNMATCHED, box, sample
from talvaro_inspect.evaluation import metrics, model
from talvaro_inspect.evaluation.model import ALL, CROWD, DIFFICULT, IOU_THRESHOLDS, NOTHING, RECALL_POINTS
from talvaro_inspect.labels import LABELS

# How far a figure may be from the one computed by hand or by the
# reference: the order of a sum, and COCO's spacing(1) in its precision.
CLOSE = 1e-12

B = box(0, 0)          # (0, 0, 100, 100)
FAR = box(500, 500)    # overlaps nothing


def shifted(pixels):
    """B moved right: IoU with B = (100 - pixels) / (100 + pixels)."""
    return box(pixels, 0)


def evaluate(*samples, max_detections=model.MAX_DETECTIONS):
    return metrics.evaluate(list(samples), NOTHING_UNMATCHED, None, max_detections)


def reference(samples, max_detections=model.MAX_DETECTIONS):
    """{label: coco_reference.LabelResult} of the samples."""
    return coco_reference.evaluate([([(t.label, t.box, t.ignored) for t in s.truth],
                                     [(p.label, p.score, p.box) for p in s.predictions]) for s in samples],
                                   LABELS, max_detections)


def reference_figures(result):
    """(true positives, false positives, misses, precision, recall, AP50,
    AP50:95) of a coco_reference.LabelResult."""
    tp, fp, truths = result.true_positives, result.false_positives, result.truths
    return (tp, fp, truths - tp, tp / (tp + fp) if tp + fp else None, tp / truths if truths else None,
            result.ap50, result.ap50_95)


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
    # The first detection overlaps both boxes equally (IoU 9/11) and takes
    # the later, B2; the second reaches only B (IoU 2/3, at 0.50-0.65) and
    # takes it there: AP 1 at 4 thresholds; at 0.70-0.80 the first alone
    # finds one of two (51/101); above, nothing.
    "equal overlaps, the later truth box taken": (
        [sample("a", [("breaker", B), ("breaker", box(20, 0))],
                [("breaker", .9, box(10, 0)), ("breaker", .8, box(-20, 0))])],
        (2, 0, 0, 1, 1, 1, (4 + 3 * 51 / 101) / 10)),
    # 7 of 20 found first: recall 7/20 = 0.35 (a little below 0.35), short
    # of COCO's recall point 0.35000000000000003, so that precision 1 holds
    # at the 35 points 0, ..., 0.34 only, not at 36.
    "a recall just short of COCO's point 0.35": (
        [sample("a", [("breaker", box(200 * n, 0)) for n in range(20)],
                [("breaker", .9, box(200 * n, 0)) for n in range(7)])],
        (7, 0, 13, 1, 7 / 20, 35 / 101, 35 / 101)),
    # 101 detections of a label: COCO judges the 100 highest-scored, here
    # all false; the true one, scored lowest, is not judged.
    "more than 100 detections of a label": (
        [sample("a", [("breaker", B)], [("breaker", .9, FAR)] * 100 + [("breaker", .5, B)])],
        (0, 100, 1, 0, 0, 0, 0)),
}


@pytest.mark.parametrize("samples, expected", CASES.values(), ids=CASES.keys())
def test_figures_of_hand_computed_cases(samples, expected):
    assert figures(of(evaluate(*samples), "breaker")) == pytest.approx(expected, abs=CLOSE, rel=0)
    # and the reference's: it is right where the figures are known
    assert reference_figures(reference(samples)["breaker"]) == pytest.approx(expected, abs=CLOSE, rel=0)


def test_thresholds_and_recall_points_are_the_numbers_numpy_linspace_gives():
    assert model.IOU_THRESHOLDS == tuple(np.linspace(0.5, 0.95, 10))
    assert model.RECALL_POINTS == tuple(np.linspace(0.0, 1.0, 101))
    assert model.RECALL_POINTS[35] == 0.35000000000000003
    for start, stop, count in [(0.0, 1.0, 2), (0.1, 7.3, 33), (-3.0, 2.5, 1000)]:
        assert model.linspace(start, stop, count) == tuple(np.linspace(start, stop, count))


def test_at_most_max_detections_of_each_label_are_judged_in_a_photograph():
    """The cap counts each label of each photograph apart, keeps the
    highest scores (of equal ones, the earlier) and names the photographs
    that had more."""
    samples = [sample("a", [("breaker", B), ("fan", B)],
                      [("breaker", .5, B), ("breaker", .9, FAR), ("breaker", .9, box(0, 200)), ("fan", .1, B)]),
               sample("b", [("breaker", B)], [("breaker", .9, B), ("breaker", .9, FAR), ("breaker", .9, FAR)]),
               sample("c", [("breaker", B)], [("breaker", .8, B), ("fan", .8, FAR)])]
    capped = evaluate(*samples, max_detections=2)
    assert capped.capped == ("a", "b") and capped.max_detections == 2
    # a: the two .9 (both false), not the true .5; b: its first two; c whole
    assert figures(of(capped, "breaker"))[:3] == (2, 3, 1)
    assert figures(of(capped, "fan"))[:3] == (1, 1, 0)
    assert [(p.name, p.true_positives, p.false_positives) for p in capped.photographs] == [
        ("a", 1, 2), ("b", 1, 1), ("c", 1, 1)]
    assert sum(capped.confusion[NOTHING].values()) == 4
    whole = evaluate(*samples)
    assert whole.capped == () and figures(of(whole, "breaker"))[:3] == (3, 4, 0)
    with pytest.raises(ValueError):
        evaluate(*samples, max_detections=0)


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


# -- all photographs at once, against COCO's procedure written out ----------

# Boxes on a coarse grid of few sizes, scores of three values, and pairs of
# truth boxes with a detection midway: equal overlaps and equal scores are
# common.
coordinate = st.integers(0, 16).map(lambda v: v * 10)
a_box = st.builds(lambda x, y, w, h: (x, y, x + w, y + h), coordinate, st.sampled_from([0, 0, 20]),
                  st.sampled_from([100, 100, 60]), st.sampled_from([100, 60]))
a_label = st.sampled_from(["breaker", "fan"])
a_score = st.sampled_from([.3, .6, .9])
a_truth = st.one_of(st.tuples(a_label, a_box), st.tuples(a_label, a_box, st.sampled_from([CROWD, DIFFICULT])))
a_prediction = st.tuples(a_label, a_score, a_box)


def midway(label, left, gap, score):
    """Two truth boxes `gap` apart and a detection of equal overlap with both."""
    return ([(label, box(left, 0)), (label, box(left + gap, 0))], [(label, score, box(left + gap // 2, 0))])


def a_photograph(truth, predictions, pairs):
    return (truth + [t for pair, _ in pairs for t in pair], predictions + [p for _, found in pairs for p in found])


a_sample = st.builds(a_photograph, st.lists(a_truth, max_size=5), st.lists(a_prediction, max_size=6),
                     st.lists(st.builds(midway, a_label, coordinate, st.sampled_from([20, 40, 60]), a_score),
                              max_size=2))


@settings(max_examples=400, deadline=None, database=None, suppress_health_check=[HealthCheck.too_slow])
@given(st.lists(a_sample, max_size=6), st.sampled_from([1 << 21, 1]), st.sampled_from([100, 1, 2, 3]))
def test_every_figure_is_the_one_cocos_procedure_gives(parts, batch, max_detections):
    samples = [sample("p%d" % i, truth, predictions) for i, (truth, predictions) in enumerate(parts)]
    with pytest.MonkeyPatch.context() as patch:
        # a batch of one group at a time as well as all at once
        patch.setattr(metrics, "_BATCH", batch)
        evaluation = evaluate(*samples, max_detections=max_detections)
    expected = reference(samples, max_detections)
    for label in LABELS:
        f, coco = of(evaluation, label), expected[label]
        assert figures(f) == pytest.approx(reference_figures(coco), abs=CLOSE, rel=0), label
        if coco.precision is None:
            assert f.curve == ()
        else:
            assert [r for r, _ in f.curve] == list(RECALL_POINTS)
            assert [p for _, p in f.curve] == pytest.approx(coco.precision[0], abs=CLOSE, rel=0)
    assert (evaluation.overall.ap50, evaluation.overall.ap50_95) == pytest.approx(
        (coco_reference.overall(expected, "ap50"), coco_reference.overall(expected, "ap50_95")), abs=CLOSE, rel=0)


@settings(max_examples=50, deadline=None, database=None)
@given(st.lists(st.lists(st.tuples(a_label, a_box), max_size=6), min_size=1, max_size=5))
def test_detections_on_every_truth_box_give_every_figure_1(truths):
    samples = [sample("p%d" % i, truth, [(label, .5, corners) for label, corners in truth])
               for i, truth in enumerate(truths)]
    for f in evaluate(*samples).labels:
        if f.truths:
            assert (f.precision, f.recall, f.f1, f.ap50, f.ap50_95) == (1, 1, 1, 1, 1)
