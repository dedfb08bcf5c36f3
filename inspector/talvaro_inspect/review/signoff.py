"""The sign-off report of a review, as a page (HTML, self-contained) and as
CSV: per photograph and label the boxes predicted, accepted, rejected,
corrected, still undecided and added, and those the reviewed truth holds;
who reviewed the photograph and when; whether it is signed off, and whether
the whole site is.

A photograph is signed off once a reviewer marked it done ("nothing
missing") with no box undecided; the site once every photograph that did
not fail is. A failed photograph was never inspected: it has nothing to
review and is listed as failed. Boxes are counted under the label the
detector gave them (a box relabelled breaker to mc counts as a corrected
breaker); an added box under its own label; the truth under the label it
ends with.
"""

from __future__ import annotations

import csv
import datetime
import io
from collections.abc import Sequence
from dataclasses import dataclass, field, fields
from typing import Any

from talvaro_inspect import __version__
from talvaro_inspect.labels import LABELS
from talvaro_inspect.results.summary import FAILED
from talvaro_inspect.review.model import Change, Origin, ReviewBox, ReviewPhotograph, State, Verdict
from talvaro_inspect.review.store import Store
from talvaro_inspect.wording import page_text, utf8_safe

SIGNOFF_HTML = "signoff.html"
SIGNOFF_CSV = "signoff.csv"
NOT_DONE = "not marked done by a reviewer"
FAILED_REASON = "failed: not inspected, nothing to review"
SYSTEM_ACTIONS = ("reload",)   # changes the store makes itself, by no reviewer


@dataclass(frozen=True)
class Reviewed:
    """A photograph of the review with its boxes, as the store holds them.
    What is signed off is judged by the boxes read with it."""

    photograph: ReviewPhotograph
    boxes: list[ReviewBox]

    @property
    def undecided(self) -> int:
        return sum(box.verdict is Verdict.UNDECIDED for box in self.boxes)

    @property
    def signed_off(self) -> bool:
        """Marked done with no box undecided (a failed photograph never is)."""
        return not is_failed(self.photograph) and self.photograph.state is State.DONE and self.undecided == 0

    @property
    def not_signed_off_reason(self) -> str | None:
        """Why it is not signed off; None when it is."""
        if is_failed(self.photograph):
            return FAILED_REASON
        if self.signed_off:
            return None
        if self.photograph.state is not State.DONE:
            return NOT_DONE
        return "marked done with %s undecided" % boxes_text(self.undecided)


def reviewed(store: Store) -> list[Reviewed]:
    """Every photograph of the store, in the summary's order, with its
    boxes, as they stand at one moment (read in one snapshot)."""
    with store.database.snapshot():
        photographs = store.photographs()
        boxes = store.all_boxes()
    return [Reviewed(p, boxes.get(p.id, [])) for p in photographs]


def now() -> str:
    """The time now, ISO 8601 UTC to the second."""
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def is_failed(photograph: ReviewPhotograph) -> bool:
    return photograph.status == FAILED


def boxes_text(count: int) -> str:
    return "1 box" if count == 1 else "%d boxes" % count


def in_truth(box: ReviewBox) -> bool:
    """A box the reviewed truth holds: accepted, corrected, or added and not
    rejected since."""
    if box.verdict in (Verdict.ACCEPTED, Verdict.CORRECTED):
        return True
    return box.origin is Origin.ADDED and box.verdict is not Verdict.REJECTED


@dataclass
class LabelCounts:
    """The boxes of one label of one photograph."""

    predicted: int = 0
    accepted: int = 0
    rejected: int = 0
    corrected: int = 0
    undecided: int = 0
    added: int = 0       # drawn by a reviewer and kept
    truth: int = 0       # in the reviewed truth


COUNTS = tuple(f.name for f in fields(LabelCounts))


def label_counts(boxes: Sequence[ReviewBox]) -> dict[str, LabelCounts]:
    """The counts of the labels a photograph's boxes have, the six label
    words first in their order, then any other."""
    counts: dict[str, LabelCounts] = {}

    def of(label: str) -> LabelCounts:
        return counts.setdefault(label, LabelCounts())

    for box in boxes:
        if box.origin is Origin.PREDICTED:
            predicted = of(box.label)
            predicted.predicted += 1
            setattr(predicted, box.verdict.value, getattr(predicted, box.verdict.value) + 1)
        elif in_truth(box):
            of(box.truth_label).added += 1
        if in_truth(box):
            of(box.truth_label).truth += 1
    order = {label: index for index, label in enumerate(LABELS)}
    return {label: counts[label] for label in sorted(counts, key=lambda label: (order.get(label, len(order)), label))}


@dataclass(frozen=True)
class PhotographSignoff:
    """A photograph's line of the report."""

    photograph: ReviewPhotograph
    labels: dict[str, LabelCounts]
    reviewers: tuple[str, ...]        # who changed its review, in the order of their first change
    first: str | None                 # when its review began and when it last changed (ISO 8601 UTC)
    last: str | None
    reason: str | None                # why it is not signed off; None when it is
    boxes: int                        # all of its boxes, and those undecided
    undecided: int

    @property
    def signed_off(self) -> bool:
        return self.reason is None


@dataclass(frozen=True)
class Report:
    folder: str | None                # the site's folder
    written: str                      # when the report was made (ISO 8601 UTC)
    photographs: list[PhotographSignoff] = field(default_factory=list)

    @property
    def to_sign_off(self) -> list[PhotographSignoff]:
        """The photographs that must be signed off: all but the failed."""
        return [p for p in self.photographs if not is_failed(p.photograph)]

    @property
    def signed_off(self) -> bool:
        """The site: every photograph that did not fail is signed off."""
        return all(p.signed_off for p in self.to_sign_off)


def photograph_signoff(store: Store, item: Reviewed) -> PhotographSignoff:
    changes: list[Change] = [] if is_failed(item.photograph) else [
        change for change in store.changes(item.photograph.id) if change.action not in SYSTEM_ACTIONS]
    times = sorted(change.at for change in changes)
    return PhotographSignoff(item.photograph, label_counts(item.boxes),
                             tuple(dict.fromkeys(change.reviewer for change in sorted(changes, key=lambda c: c.at))),
                             times[0] if times else None, times[-1] if times else None,
                             item.not_signed_off_reason, len(item.boxes), item.undecided)


def report(store: Store, items: Sequence[Reviewed], written: str) -> Report:
    """The report on `items` (read from `store`, which gives their
    history)."""
    return Report(store.site_folder(), written, [photograph_signoff(store, item) for item in items])


def _yes(value: bool) -> str:
    return "yes" if value else "no"


CSV_FIELDS = ("photograph", "name", "video", "time", "status", "state", "label", *COUNTS, "reviewers",
              "first change", "last change", "done by", "done at", "signed off", "why not")


def report_csv(signoff: Report) -> str:
    """A row per photograph and label (one with no label for a photograph
    without boxes), then a row "site" that says whether the site is signed
    off."""
    out = io.StringIO(newline="")
    writer = csv.writer(out)

    def row(cells: Sequence[Any]) -> None:
        writer.writerow(["" if cell is None else utf8_safe(cell) if isinstance(cell, str) else cell
                         for cell in cells])

    row(CSV_FIELDS)
    for line in signoff.photographs:
        p = line.photograph
        for label, counts in (line.labels or {"": LabelCounts()}).items():
            row([p.path, p.name, p.video, p.time, p.status, p.state.value, label,
                 *(getattr(counts, name) for name in COUNTS), "; ".join(line.reviewers), line.first, line.last,
                 p.done_by, p.done_at, "" if is_failed(p) else _yes(line.signed_off), line.reason])
    to_sign_off = signoff.to_sign_off
    row(["", "", "", "", "site", "", ""] + [""] * len(COUNTS) + [""] * 5 + [
        _yes(signoff.signed_off),
        None if signoff.signed_off else "%d of %d photographs not signed off" % (
            sum(not p.signed_off for p in to_sign_off), len(to_sign_off))])
    return out.getvalue()


STYLE = """
body { font-family: sans-serif; margin: 2em; color: #222; }
table { border-collapse: collapse; }
th, td { border: 1px solid #bbb; padding: 0.2em 0.5em; vertical-align: top; }
th { background: #eee; text-align: left; }
td.count { text-align: right; }
.yes { color: #176317; font-weight: bold; }
.no { color: #a01010; font-weight: bold; }
.failed { color: #777; }
"""


def _text(value: object) -> str:
    """A value as inert text of the page: every character that is not
    printable as an escape, then every one HTML gives a meaning escaped."""
    return page_text(str(value)) if value is not None else ""


def _verdict(signed_off: bool) -> str:
    word = _yes(signed_off)
    return '<span class="%s">%s</span>' % (word, word)


def report_html(signoff: Report) -> str:
    """The report as one page that needs nothing else (its style inline,
    no script); every name in it is text."""
    to_sign_off = signoff.to_sign_off
    signed = sum(p.signed_off for p in to_sign_off)
    boxes = sum(p.boxes for p in to_sign_off)
    undecided = sum(p.undecided for p in to_sign_off)
    head = ["photograph", "state", "signed off", "label", *COUNTS, "reviewed by", "when", "done by"]
    lines = [
        "<!DOCTYPE html>", '<html lang="en">', "<head>", '<meta charset="utf-8">',
        "<title>Sign-off: %s</title>" % _text(signoff.folder or "site"), "<style>%s</style>" % STYLE, "</head>",
        "<body>", "<h1>Sign-off of %s</h1>" % _text(signoff.folder or "the site"),
        "<p>Site signed off: %s. %d of %d photographs signed off; %d failed (not inspected); %d of %d boxes "
        "decided. Written %s by talvaro-review %s.</p>" % (
            _verdict(signoff.signed_off), signed, len(to_sign_off), len(signoff.photographs) - len(to_sign_off),
            boxes - undecided, boxes, _text(signoff.written), _text(__version__)),
        "<table>", "<thead><tr>%s</tr></thead>" % "".join("<th>%s</th>" % _text(name) for name in head), "<tbody>"]
    for line in signoff.photographs:
        p = line.photograph
        rows = list(line.labels.items()) or [("", LabelCounts())]
        span = ' rowspan="%d"' % len(rows) if len(rows) > 1 else ""
        if is_failed(p):
            verdict = '<span class="failed">failed</span>'
        elif line.signed_off:
            verdict = _verdict(True)
        else:
            verdict = "%s<br>%s" % (_verdict(False), _text(line.reason))
        when = "%s to %s" % (line.first, line.last) if line.first and line.first != line.last else line.first
        done = "%s, %s" % (p.done_by, p.done_at) if p.done_by else None
        for index, (label, counts) in enumerate(rows):
            cells = []
            if index == 0:
                name = _text(p.name) + (" (%s at %s s)" % (_text(p.video), _text(p.time)) if p.video else "")
                cells += ["<td%s>%s</td>" % (span, name), "<td%s>%s</td>" % (span, _text(p.state.value)),
                          "<td%s>%s</td>" % (span, verdict)]
            cells.append("<td>%s</td>" % _text(label))
            cells += ['<td class="count">%d</td>' % getattr(counts, name) for name in COUNTS]
            if index == 0:
                cells += ["<td%s>%s</td>" % (span, _text(", ".join(line.reviewers))),
                          "<td%s>%s</td>" % (span, _text(when)), "<td%s>%s</td>" % (span, _text(done))]
            lines.append("<tr>%s</tr>" % "".join(cells))
    lines += ["</tbody>", "</table>", "</body>", "</html>", ""]
    return "\n".join(lines)


def signoff_report(store: Store) -> Report:
    """The report on the review `store` holds now."""
    return report(store, reviewed(store), now())


def signoff_html(store: Store) -> str:
    """The sign-off page of the review `store` holds now."""
    return report_html(signoff_report(store))


def signoff_csv(store: Store) -> str:
    """The sign-off CSV of the review `store` holds now."""
    return report_csv(signoff_report(store))


def signoff_files(store: Store, items: Sequence[Reviewed], written: str) -> dict[str, str]:
    """The report's files in an export folder: name and text."""
    made = report(store, items, written)
    return {SIGNOFF_HTML: report_html(made), SIGNOFF_CSV: report_csv(made)}
