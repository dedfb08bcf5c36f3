"""The label words the module writes into its detection logs, and the
colours it draws their boxes in, as the table of the networks states them
(network_table.py)."""

from __future__ import annotations

from collections.abc import Iterable, Mapping

from talvaro_inspect.network_table import NETWORK_TABLE, Colour

_LABELS = tuple(label for network in NETWORK_TABLE for label in network.labels)

# Label words in the order the tool lists them (the table's).
LABELS = tuple(label.word for label in _LABELS)
LABEL_COLOURS: dict[str, Colour] = {label.word: label.colour for label in _LABELS}
# The module's palette `colorList` (BGR), entry by entry.
PALETTE = tuple(colour for _, colour in sorted((label.palette_entry, label.colour) for label in _LABELS))


def counts_text(counts: Mapping[str, int], labels: Iterable[str] = LABELS) -> str:
    """'breaker 1, junction 2' (labels with detections only)."""
    order = list(labels) + sorted(set(counts) - set(labels))
    parts = ["%s %d" % (label, counts[label]) for label in order if counts.get(label)]
    return ", ".join(parts) if parts else "no detections"
