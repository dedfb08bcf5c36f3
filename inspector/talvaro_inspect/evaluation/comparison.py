"""Two runs judged against the same truth (the networks in use and a
retrained set, say): their figures side by side, and the photographs they
judge differently, most different first.

A photograph is the same in both runs when its name (its place in the
truth) is. Two runs disagree on a photograph when their counts differ or
they find other truth boxes in it; the most different come first: by how
far apart their false positives and misses are, then by how many truth boxes
one finds and the other does not, then by name.
"""

from __future__ import annotations

from talvaro_inspect.evaluation.model import (ALL, Comparison, Disagreement, Evaluation, LabelComparison,
                                              PhotographFigures)


def _apart(first: PhotographFigures, second: PhotographFigures) -> tuple[int, int]:
    return abs(first.errors - second.errors), len(set(first.found) ^ set(second.found))


def _differ(first: PhotographFigures, second: PhotographFigures) -> bool:
    return ((first.true_positives, first.false_positives, first.misses, set(first.found))
            != (second.true_positives, second.false_positives, second.misses, set(second.found)))


def compare(first: Evaluation, second: Evaluation) -> Comparison:
    """`first` and `second` side by side (differences are the second's
    figures minus the first's)."""
    labels = tuple(LabelComparison(a.label, a, b) for a, b in zip(first.labels, second.labels))
    labels += (LabelComparison(ALL, first.overall, second.overall),)
    in_first = {f.name: f for f in first.photographs}
    in_second = {f.name: f for f in second.photographs}
    disagreements = [Disagreement(a.photograph, name, a, in_second[name]) for name, a in in_first.items()
                     if name in in_second and _differ(a, in_second[name])]
    disagreements.sort(key=lambda d: (*(-v for v in _apart(d.first, d.second)), d.name))
    return Comparison(first, second, labels, tuple(disagreements),
                      tuple(sorted(set(in_first) - set(in_second))), tuple(sorted(set(in_second) - set(in_first))))
