"""Two runs against the same truth: their figures side by side with the
differences, and the photographs they judge differently, most different
first."""

import pytest

from support.evaluations import NOTHING_UNMATCHED, box, sample
from talvaro_inspect.evaluation.comparison import compare
from talvaro_inspect.evaluation.metrics import evaluate
from talvaro_inspect.evaluation.model import ALL
from talvaro_inspect.labels import LABELS

B, C, FAR = box(0, 0), box(200, 0), box(500, 500)
TRUTH = {"a": [("breaker", B), ("breaker", C)], "b": [("breaker", B)], "c": [("fan", B)], "d": [("fan", B)]}


def run(detections):
    """An evaluation of TRUTH with {photograph: detections}."""
    return evaluate([sample(name, truth, detections.get(name, ())) for name, truth in TRUTH.items()],
                    NOTHING_UNMATCHED, None)


FIRST = run({"a": [("breaker", .9, B)], "b": [("breaker", .9, B)], "c": [("fan", .9, B)], "d": [("fan", .9, B)]})
SECOND = run({"a": [("breaker", .9, C)], "b": [("breaker", .9, FAR), ("breaker", .8, FAR)],
              "c": [("fan", .9, B)], "d": [("fan", .9, B), ("fan", .5, FAR)]})


def test_the_figures_of_both_runs_and_their_difference_per_label_and_overall():
    comparison = compare(FIRST, SECOND)
    assert [row.label for row in comparison.labels] == [*LABELS, ALL]
    breaker = comparison.labels[0]
    assert (breaker.first.recall, breaker.second.recall) == (2 / 3, 1 / 3)
    assert breaker.recall == pytest.approx(-1 / 3)
    assert breaker.precision == pytest.approx(1 / 3 - 1)
    fan = comparison.labels[LABELS.index("fan")]
    assert (fan.recall, fan.precision) == pytest.approx((0, 2 / 3 - 1))
    mc = comparison.labels[LABELS.index("mc")]
    assert (mc.precision, mc.recall, mc.f1, mc.ap50, mc.ap50_95) == (None,) * 5
    overall = comparison.labels[-1]
    assert (overall.first, overall.second) == (FIRST.overall, SECOND.overall)


def test_photographs_judged_differently_come_most_different_first():
    comparison = compare(FIRST, SECOND)
    # b: 0 errors against 3; d: 0 against 1; a: one miss in both, but the
    # other box found; c: the same in both.
    assert [(d.name, d.first.errors, d.second.errors) for d in comparison.disagreements] == [
        ("b", 0, 3), ("d", 0, 1), ("a", 1, 1)]
    assert [(d.first.found, d.second.found) for d in comparison.disagreements][2] == ((0,), (1,))
    assert compare(FIRST, FIRST).disagreements == ()


def test_photographs_judged_in_one_run_only_are_listed():
    fewer = evaluate([sample("a", TRUTH["a"]), sample("e")], NOTHING_UNMATCHED, None)
    comparison = compare(FIRST, fewer)
    assert (comparison.only_in_first, comparison.only_in_second) == (("b", "c", "d"), ("e",))
    assert [d.name for d in comparison.disagreements] == ["a"]
