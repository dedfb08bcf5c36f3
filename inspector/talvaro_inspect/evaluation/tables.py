"""The evaluation's tables as text cells, as the terminal, the CSV files
and the page show them: the figures per label and overall, one run's or two
runs' side by side with the difference, and each photograph's errors; what
is left unmatched, in sentences.

Standard library only (and the package's own leaf modules).
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass

from talvaro_inspect.evaluation.model import (Comparison, Disagreement, Evaluation, LabelFigures, PhotographFigures,
                                              Unmatched)
from talvaro_inspect.wording import plural

# The figures of a label, in the order every table gives them: the
# LabelFigures field and its heading.
COUNTS = (("truths", "truths"), ("detections", "detections"), ("true_positives", "TP"),
          ("false_positives", "FP"), ("misses", "misses"))
RATIOS = (("precision", "precision"), ("recall", "recall"), ("f1", "F1"), ("ap50", "AP50"),
          ("ap50_95", "AP50:95"))
FIGURES = COUNTS + RATIOS
# Shown for a figure that has no value (a precision of no detection, the AP
# of a label without truth boxes).
NO_VALUE = "-"
# The names of the runs of a comparison.
RUNS = ("first", "second")


def ratio_text(value: float | None) -> str:
    return NO_VALUE if value is None else "%.3f" % value


def difference_text(value: float | None) -> str:
    if value is None:
        return NO_VALUE
    text = "%+.3f" % value
    return "0" if float(text) == 0 else text


def count_difference_text(value: int) -> str:
    return "%+d" % value if value else "0"


def figure_value(figures: LabelFigures, field: str) -> int | float | None:
    value: int | float | None = getattr(figures, field)
    return value


def figure_cells(figures: LabelFigures) -> list[str]:
    """The label's name and its figures as text."""
    counts = [str(figure_value(figures, field)) for field, _ in COUNTS]
    return [figures.label] + counts + [ratio_text(figure_value(figures, field)) for field, _ in RATIOS]


def difference(first: LabelFigures, second: LabelFigures, field: str) -> int | float | None:
    """The second's figure minus the first's (None where either has none)."""
    a, b = figure_value(first, field), figure_value(second, field)
    return None if a is None or b is None else b - a


def difference_cells(first: LabelFigures, second: LabelFigures) -> list[str]:
    counts = [count_difference_text(int(difference(first, second, field) or 0)) for field, _ in COUNTS]
    return counts + [difference_text(difference(first, second, field)) for field, _ in RATIOS]


@dataclass(frozen=True)
class Table:
    heading: list[str]
    rows: list[list[str]]
    # the columns whose cells are numbers, aligned right
    numeric: frozenset[int]


def figures_table(labels: Sequence[LabelFigures], overall: LabelFigures) -> Table:
    return Table(["label"] + [name for _, name in FIGURES], [figure_cells(f) for f in (*labels, overall)],
                 frozenset(range(1, len(FIGURES) + 1)))


def comparison_table(comparison: Comparison) -> Table:
    """Three rows a label (then the overall row): the first run's figures,
    the second's, and the change from the first to the second."""
    rows = []
    for label in comparison.labels:
        rows.append([label.label, RUNS[0]] + figure_cells(label.first)[1:])
        rows.append(["", RUNS[1]] + figure_cells(label.second)[1:])
        rows.append(["", "change"] + difference_cells(label.first, label.second))
    return Table(["label", "run"] + [name for _, name in FIGURES], rows, frozenset(range(2, len(FIGURES) + 2)))


def photograph_errors(figures: PhotographFigures) -> str:
    return "%d FP, %d missed, %d found" % (figures.false_positives, figures.misses, figures.true_positives)


def photographs_table(photographs: Sequence[PhotographFigures]) -> Table:
    return Table(["photograph", "FP", "misses", "TP"],
                 [[p.name, str(p.false_positives), str(p.misses), str(p.true_positives)] for p in photographs],
                 frozenset({1, 2, 3}))


def disagreements_table(disagreements: Sequence[Disagreement]) -> Table:
    return Table(["photograph"] + ["%s %s" % (run, what) for run in RUNS for what in ("FP", "misses", "TP")],
                 [[d.name] + [str(v) for f in (d.first, d.second)
                              for v in (f.false_positives, f.misses, f.true_positives)] for d in disagreements],
                 frozenset(range(1, 7)))


def text_table(table: Table) -> list[str]:
    """The table as lines of text, its columns as wide as their widest cell."""
    lines = [table.heading] + table.rows
    widths = [max(len(line[column]) for line in lines) for column in range(len(table.heading))]
    return ["  ".join(cell.rjust(width) if column in table.numeric else cell.ljust(width)
                      for column, (cell, width) in enumerate(zip(line, widths))).rstrip() for line in lines]


@dataclass(frozen=True)
class Finding:
    """Something the truth and the summary do not share: a sentence with
    its count, and every name (or label) it is about."""

    sentence: str
    names: tuple[str, ...]


def photographs_not_judged(unmatched: Unmatched) -> bool:
    """Whether some photograph of the truth or of the summary could not be
    judged (boxes and detections left out for their labels, and
    photographs the truth lacks left out as asked, are not that)."""
    return bool(unmatched.only_in_truth or unmatched.only_in_summary or unmatched.not_evaluated
                or unmatched.other_size)


def _are(count: int) -> str:
    return "is" if count == 1 else "are"


def _left_out_labels(counts: dict[str, int], what: str, plural_what: str) -> Finding:
    total = sum(counts.values())
    return Finding("%d %s %s not one of the module's labels, left out" % (
        total, what if total == 1 else plural_what, "has a label that is" if total == 1 else "have labels that are"),
        tuple("%s (%d)" % item for item in counts.items()))


def unmatched_findings(unmatched: Unmatched) -> list[Finding]:
    """What could not be judged or was left out, each as a sentence with
    its count."""
    findings = []
    if unmatched.only_in_truth:
        count = len(unmatched.only_in_truth)
        findings.append(Finding("%s of the truth %s not in the summary" % (plural(count, "photograph"), _are(count)),
                                unmatched.only_in_truth))
    if unmatched.only_in_summary:
        count = len(unmatched.only_in_summary)
        findings.append(Finding("%s of the summary %s not in the truth" % (plural(count, "photograph"), _are(count)),
                                unmatched.only_in_summary))
    if unmatched.unlabelled:
        count = len(unmatched.unlabelled)
        findings.append(Finding("%s of the summary %s not in the truth, left out: only the photographs the truth "
                                "covers are judged" % (plural(count, "photograph"), _are(count)), unmatched.unlabelled))
    if unmatched.not_evaluated:
        count = len(unmatched.not_evaluated)
        findings.append(Finding("%s failed in the batch, not judged" % plural(count, "photograph"),
                                unmatched.not_evaluated))
    if unmatched.other_size:
        count = len(unmatched.other_size)
        findings.append(Finding("%s of another size than the truth's image (or of no known size for YOLO "
                                "truth), not judged" % plural(count, "photograph"), unmatched.other_size))
    if unmatched.unknown_labels:
        findings.append(_left_out_labels(unmatched.unknown_labels, "truth box", "truth boxes"))
    if unmatched.unknown_detections:
        findings.append(_left_out_labels(unmatched.unknown_detections, "detection", "detections"))
    return findings


def evaluation_findings(evaluation: Evaluation) -> list[Finding]:
    """What the evaluation did not judge, each as a sentence with its
    count: what is unmatched, then the photographs whose lowest-scored
    detections were left out."""
    findings = unmatched_findings(evaluation.unmatched)
    if evaluation.capped:
        count, most = len(evaluation.capped), evaluation.max_detections
        findings.append(Finding("%s %s more than %d detection%s of a label: the %d highest-scored of each label "
                                "judged, as COCO's evaluation does" % (
                                    plural(count, "photograph"), "has" if count == 1 else "have", most,
                                    "" if most == 1 else "s", most), evaluation.capped))
    return findings
