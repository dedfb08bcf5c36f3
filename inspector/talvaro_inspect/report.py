"""The batch as a self-contained HTML page: failures first, the totals,
then every photograph with a thumbnail of its annotated image and its
counts. Thumbnails (those of the photographs, see thumbnails.py) are small
JPEGs embedded as data: URIs."""

from __future__ import annotations

import datetime
import html
import os

from talvaro_inspect.atomic_file import replace_atomically
from talvaro_inspect.labels import LABEL_COLOURS
from talvaro_inspect.summary import FAILED, INSPECTED, SKIPPED, Summary
from talvaro_inspect.wording import plural, printable

def _text(value: str) -> str:
    """Text for the page: what is not printable escaped (a newline, ESC, an
    undecodable byte of a name), then the markup."""
    return html.escape(printable(value))


def _css_colour(label):
    b, g, r = LABEL_COLOURS.get(label, (128, 128, 128))
    return "rgb(%d,%d,%d)" % (r, g, b)


def _label_row(label, count):
    """A table row: the label's colour swatch and word, and its count."""
    return ("<tr><td><span class=swatch style=\"background:%s\"></span>%s</td><td class=n>%d</td></tr>"
            % (_css_colour(label), _text(label), count))


STYLE = """
body { font-family: "DejaVu Sans", sans-serif; margin: 24px; color: #111; background: #fff; }
h1 { font-size: 24px; margin: 0 0 4px 0; }
h2 { font-size: 20px; margin: 28px 0 10px 0; }
p.meta { color: #444; margin: 0; font-size: 14px; }
table { border-collapse: collapse; }
td, th { padding: 3px 12px 3px 0; text-align: left; font-size: 16px; vertical-align: top; }
td.n { text-align: right; }
.swatch { display: inline-block; width: 14px; height: 14px; margin-right: 10px; vertical-align: -2px; }
section.failures { border-left: 6px solid #c00; padding: 2px 16px 10px 16px; background: #fff4f4; }
section.failures h2 { color: #c00; }
section.failures td { font-size: 15px; }
.cards { display: flex; flex-wrap: wrap; gap: 16px; }
.card { box-sizing: border-box; display: flex; gap: 14px; border: 1px solid #ccc; padding: 10px; width: 560px; }
.card img { display: block; flex: none; }
.card .none { width: 320px; height: 120px; background: #eee; color: #555; display: flex;
              align-items: center; justify-content: center; flex: none; }
.card h3 { font-size: 16px; margin: 0 0 6px 0; word-break: break-all; }
.card .status { font-size: 14px; color: #555; margin: 8px 0 0 0; }
"""


def _name(path, base):
    if base:
        relative = os.path.relpath(path, base)
        if not relative.startswith(".."):
            return relative
    return path


def _common_folder(paths):
    try:
        return os.path.commonpath([os.path.dirname(p) for p in paths]) if paths else None
    except ValueError:
        return None


def _counts_table(counts, labels):
    rows = [_label_row(label, counts[label]) for label in labels if counts.get(label)]
    if not rows:
        return "<p>no detections</p>"
    return "<table class=counts>%s</table>" % "".join(rows)


def render(summary: Summary, when: datetime.datetime | None = None) -> str:
    when = when or datetime.datetime.now()
    base = _common_folder([p.path for p in summary.photographs])
    labels = summary.labels
    out = ["<!DOCTYPE html>", "<html lang=en><head><meta charset=utf-8>",
           "<title>Talvaro inspection</title><style>%s</style></head><body>" % STYLE,
           "<h1>Talvaro inspection</h1>"]
    done = len(summary.of(INSPECTED)) + len(summary.of(SKIPPED))
    facts = [plural(len(summary.photographs), "photograph"),
             "%d inspected" % len(summary.of(INSPECTED)),
             "%d already done" % len(summary.of(SKIPPED)),
             "%d failed" % len(summary.failures)]
    if summary.interrupted:
        facts.append("interrupted: %d not started" % len(summary.not_started))
    out.append("<p class=meta>%s</p>" % _text(", ".join(facts)))
    details = [when.strftime("%Y-%m-%d %H:%M")]
    if base:
        details.append("folder " + base)
    if summary.networks:
        details.append("networks " + summary.networks)
    out.append("<p class=meta>%s</p>" % _text(" · ".join(details)))

    if summary.failures:
        out.append("<section class=failures><h2>Failures (%d)</h2><table>" % len(summary.failures))
        out.append("<tr><th>photograph</th><th>exception</th><th>where</th></tr>")
        for p in summary.failures:
            out.append("<tr><td>%s</td><td>%s</td><td>%s</td></tr>" % (
                _text(_name(p.path, base)),
                _text(p.failure.exception_text()),
                _text(p.failure.where())))
        out.append("</table></section>")

    totals = summary.totals
    out.append("<section class=totals><h2>Detections in %s</h2><table>" % plural(done, "photograph"))
    for label in labels:
        out.append(_label_row(label, totals[label]))
    out.append("<tr><th>total</th><th class=n>%d</th></tr></table></section>" % sum(totals.values()))

    out.append("<section class=photos><h2>Photographs</h2><div class=cards>")
    for p in summary.photographs:
        if p.status == FAILED:
            continue
        thumb = p.thumbnail
        if thumb:
            picture = "<img src=\"%s\" width=%d height=%d alt=\"%s\">" % (
                thumb.uri(), thumb.width, thumb.height, _text(os.path.basename(p.annotated)))
        else:
            picture = "<div class=none>no annotated image</div>"
        status = "%d detections" % p.total
        if p.status == SKIPPED:
            status += ", already done"
        elif p.seconds is not None:
            status += ", %.2f s" % p.seconds
        out.append("<div class=card>%s<div class=info><h3>%s</h3>%s<p class=status>%s</p></div></div>" % (
            picture, _text(_name(p.path, base)), _counts_table(p.counts, labels), status))
    out.append("</div></section></body></html>")
    return "\n".join(out) + "\n"


def write(summary: Summary, path: str) -> None:
    with replace_atomically(path) as out:
        out.write(render(summary))
