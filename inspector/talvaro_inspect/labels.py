"""The label words the module writes into its detection logs, and the
colours it draws their boxes in."""

from __future__ import annotations

from collections.abc import Iterable, Mapping

# The module's palette `colorList` (BGR), entry by entry.
PALETTE = ((0, 255, 0), (0, 0, 255), (255, 0, 0), (0, 255, 255), (255, 255, 0), (200, 190, 60))
# Which palette entry each label's boxes are drawn in; junction boxes are
# drawn in a fixed colour of their own.
PALETTE_ENTRY = {"breaker": 0, "mc": 1, "transformer": 3, "busway": 4, "fan": 5}
JUNCTION_COLOUR = (255, 0, 0)

# Label words in the order the module writes them.
LABELS = ("breaker", "mc", "junction", "busway", "transformer", "fan")
LABEL_COLOURS = {label: PALETTE[PALETTE_ENTRY[label]] if label in PALETTE_ENTRY else JUNCTION_COLOUR
                 for label in LABELS}


def counts_text(counts: Mapping[str, int], labels: Iterable[str] = LABELS) -> str:
    """'breaker 1, junction 2' (labels with detections only)."""
    order = list(labels) + sorted(set(counts) - set(labels))
    parts = ["%s %d" % (label, counts[label]) for label in order if counts.get(label)]
    return ", ".join(parts) if parts else "no detections"
