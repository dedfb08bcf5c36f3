"""The pictures of an evaluation as PNG bytes, drawn with matplotlib's Agg
canvas (no pyplot, no display, nothing shared between calls): the
precision-recall curves at IoU 0.5, a line per label in the label's colour
(those of a second run dashed), and the label-confusion matrix.

The same figures give the same bytes: a fixed size and resolution, the
fonts matplotlib ships, and no software name or time in the PNG's metadata.
"""

from __future__ import annotations

import io
from collections.abc import Sequence

from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.figure import Figure

from talvaro_inspect.evaluation.model import NOTHING, LabelFigures
from talvaro_inspect.labels import LABEL_COLOURS, LABELS

# Every picture is WIDTH x HEIGHT pixels: its size in inches at DPI.
DPI = 100
CURVES_SIZE = (9.0, 6.0)
CURVES_GRID = (2, 3)  # rows, columns: a panel per label
CONFUSION_SIZE = (8.0, 7.0)
# The PNG's text chunks: none (matplotlib would name itself and its version).
PNG_METADATA: dict[str, str | None] = {"Software": None}


def pixel_size(size: tuple[float, float]) -> tuple[int, int]:
    """(width, height) in pixels of a picture of `size` inches."""
    return round(size[0] * DPI), round(size[1] * DPI)


def label_colour(label: str) -> tuple[float, float, float]:
    """The label's colour of the annotated images (BGR there), as matplotlib
    takes it, darkened a little to stand out on white."""
    blue, green, red = LABEL_COLOURS.get(label, (128, 128, 128))
    return (0.8 * red / 255, 0.8 * green / 255, 0.8 * blue / 255)


def _png(figure: Figure) -> bytes:
    FigureCanvasAgg(figure)
    out = io.BytesIO()
    figure.savefig(out, format="png", dpi=DPI, metadata=PNG_METADATA)
    return out.getvalue()


def precision_recall_png(runs: Sequence[tuple[str, Sequence[LabelFigures]]]) -> bytes:
    """The curves of each run (name, its labels' figures, in LABELS order):
    a panel per label, the first run's line solid, a second's dashed and
    darker; a label without truth boxes has none."""
    figure = Figure(figsize=CURVES_SIZE)
    styles = ("-", "--", ":", "-.")
    for place, label in enumerate(LABELS):
        axes = figure.add_subplot(*CURVES_GRID, place + 1)
        drawn = []
        for number, (run, labels) in enumerate(runs):
            figures = next((f for f in labels if f.label == label), None)
            if figures is None or not figures.curve:
                continue
            ap = "AP50 " + ("-" if figures.ap50 is None else "%.3f" % figures.ap50)
            axes.plot([point[0] for point in figures.curve], [point[1] for point in figures.curve],
                      styles[number % len(styles)], drawstyle="steps-post",
                      color=tuple(c / (1 + number) for c in label_colour(label)),
                      linewidth=2, label=ap if len(runs) == 1 else "%s, %s" % (run, ap))
            drawn.append(ap)
        if drawn:
            axes.legend(loc="lower left", fontsize=8)
        else:
            axes.text(0.5, 0.5, "no truth boxes", ha="center", va="center", transform=axes.transAxes)
        axes.set_xlim(0, 1.02)
        axes.set_ylim(0, 1.05)
        axes.set_title(label, fontsize=11)
        axes.grid(True, alpha=0.3)
        axes.tick_params(labelsize=8)
        if place % CURVES_GRID[1] == 0:
            axes.set_ylabel("precision")
        if place >= CURVES_GRID[1]:
            axes.set_xlabel("recall")
    figure.suptitle("Precision and recall at IoU 0.5")
    figure.tight_layout()
    return _png(figure)


def confusion_png(confusion: dict[str, dict[str, int]], title: str = "Labels confused at IoU 0.5") -> bytes:
    """The matrix: a row per truth label, a column per detected label (and
    NOTHING for a detection that finds no truth box, a truth box that no
    detection finds), each cell's count written in it."""
    names = list(LABELS) + [NOTHING]
    cells = [[confusion.get(truth, {}).get(detected, 0) for detected in names] for truth in names]
    figure = Figure(figsize=CONFUSION_SIZE)
    axes = figure.add_subplot()
    highest = max(max(row) for row in cells) or 1
    axes.imshow(cells, cmap="Blues", vmin=0, vmax=highest)
    for row, values in enumerate(cells):
        for column, count in enumerate(values):
            if row == column == len(names) - 1:
                continue  # nothing taken for nothing: no such case
            axes.text(column, row, str(count), ha="center", va="center", fontsize=11,
                      color="white" if count > highest / 2 else "black")
    axes.set_xticks(range(len(names)), names, rotation=30, ha="right")
    axes.set_yticks(range(len(names)), names)
    axes.set_xlabel("detected as")
    axes.set_ylabel("truth")
    axes.set_title(title)
    figure.tight_layout()
    return _png(figure)
