"""The batch as a self-contained HTML page: failures first, the totals,
then every photograph with a thumbnail of its annotated image and its
counts (the frames of a video grouped under it, by their times), the files
and folders left out and why, and last where the results come from. Thumbnails (those of the photographs, see
thumbnails.py) are small JPEGs embedded as data: URIs."""

from __future__ import annotations

import datetime
import os
from collections.abc import Mapping, Sequence

from talvaro_inspect.atomic_file import replace_atomically
from talvaro_inspect.collecting.video import frame_time_text, seconds_text, time_text
from talvaro_inspect.labels import LABEL_COLOURS
from talvaro_inspect.results.records import Failure
from talvaro_inspect.results.summary import FAILED, INSPECTED, SKIPPED, Photograph, Summary, common_folder
from talvaro_inspect.results.thumbnails import UNREADABLE, Thumbnail
from talvaro_inspect.wording import PAGE_STYLE, page_start, page_text, plural

def _css_colour(label: str) -> str:
    b, g, r = LABEL_COLOURS.get(label, (128, 128, 128))
    return "rgb(%d,%d,%d)" % (r, g, b)


def _label_row(label: str, count: int) -> str:
    """A table row: the label's colour swatch and word, and its count."""
    return ("<tr><td><span class=swatch style=\"background:%s\"></span>%s</td><td class=n>%d</td></tr>"
            % (_css_colour(label), page_text(label), count))


STYLE = PAGE_STYLE + """td, th { padding: 3px 12px 3px 0; text-align: left; font-size: 16px; vertical-align: top; }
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
.card .damaged { font-size: 14px; color: #fff; background: #c00; padding: 2px 6px; margin: 8px 0 0 0; }
h3.video { font-size: 18px; margin: 24px 0 10px 0; word-break: break-all; }
section.left-out td { font-size: 15px; word-break: break-all; }
section.provenance td { font-size: 13px; font-family: "DejaVu Sans Mono", monospace; word-break: break-all; }
"""


def _name(path: str, base: str | None) -> str:
    if base:
        relative = os.path.relpath(path, base)
        if not relative.startswith(".."):
            return relative
    return path


def _counts_table(counts: Mapping[str, int], labels: Sequence[str]) -> str:
    rows = [_label_row(label, counts[label]) for label in labels if counts.get(label)]
    if not rows:
        return "<p>no detections</p>"
    return "<table class=counts>%s</table>" % "".join(rows)


def _card(p: Photograph, base: str | None, labels: list[str]) -> str:
    """A photograph's card: its thumbnail, its name (a frame's time), its
    counts, its time or status, and its damage."""
    thumb = p.thumbnail
    if isinstance(thumb, Thumbnail):
        picture = "<img src=\"%s\" width=%d height=%d alt=\"%s\">" % (
            thumb.uri(), thumb.width, thumb.height, page_text(os.path.basename(p.annotated or "")))
    else:
        picture = "<div class=none>%s</div>" % page_text((thumb or UNREADABLE).reason)
    status = "%d detections" % p.total
    if p.status == SKIPPED:
        status += ", already done"
    elif p.seconds is not None:
        status += ", %.2f s" % p.seconds
    title = page_text(_name(p.path, base))
    if p.video is not None:
        time = p.time or 0.0  # a frame's
        named = frame_time_text(p.path) or time_text(time)
        title = "%s (%s s)<br>%s" % (page_text(named), seconds_text(time), page_text(os.path.basename(p.path)))
    damaged = "<p class=damaged>damaged: %s</p>" % page_text(p.damaged) if p.damaged else ""
    return "<div class=card>%s<div class=info><h3>%s</h3>%s<p class=status>%s</p>%s</div></div>" % (
        picture, title, _counts_table(p.counts, labels), status, damaged)


def _left_out_section(summary: Summary, base: str | None) -> list[str]:
    """The files and folders the batch left out, each with why."""
    if not summary.left_out:
        return []
    out = ["<section class=left-out><h2>Left out (%d)</h2><table>" % len(summary.left_out),
           "<tr><th>file or folder</th><th>why</th></tr>"]
    out += ["<tr><td>%s</td><td>%s</td></tr>" % (page_text(_name(item.path, base)), page_text(item.reason))
            for item in summary.left_out]
    out.append("</table></section>")
    return out


def _provenance_section(summary: Summary) -> list[str]:
    """Where the results come from: the tool, the module, every network
    file with its size and SHA-256, the thresholds, the start and the host."""
    source = summary.provenance
    if source is None:
        return []
    module = source.module
    rows = [("talvaro-inspect", source.version), ("started", source.started), ("host", source.host),
            ("module", module.file or "not found"), ("module SHA-256", module.sha256 or ""),
            ("built for", module.built_for or ""), ("interpreter", module.interpreter or ""),
            ("networks", source.networks_folder or "those of the Dask workers, not known here")]
    rows += [("%s (%d bytes)" % (f.name, f.size), f.sha256) for f in source.networks]
    thresholds = source.thresholds
    rows.append(("thresholds", ", ".join("%s %g" % item for item in thresholds.confidence.items())
                 + ", NMS %g, input %dx%d" % (thresholds.nms, *thresholds.input_size)))
    out = ["<section class=provenance><h2>Provenance</h2><table>"]
    out += ["<tr><th>%s</th><td>%s</td></tr>" % (page_text(name), page_text(str(value))) for name, value in rows]
    out.append("</table></section>")
    return out


def render(summary: Summary, when: datetime.datetime | None = None) -> str:
    when = when or datetime.datetime.now()
    base = common_folder([p.path for p in summary.photographs])
    labels = summary.labels
    out = page_start("Talvaro inspection", STYLE)
    done = len(summary.of(INSPECTED)) + len(summary.of(SKIPPED))
    facts = [plural(len(summary.photographs), "photograph"),
             "%d inspected" % len(summary.of(INSPECTED)),
             "%d already done" % len(summary.of(SKIPPED)),
             "%d failed" % len(summary.failures)]
    if summary.damaged:
        facts.append("%d damaged, inspected all the same" % len(summary.damaged))
    if summary.runner_lost:
        facts.append("stopped early (%s): %d not started" % (summary.runner_lost, len(summary.not_started)))
    elif summary.interrupted:
        facts.append("interrupted: %d not started" % len(summary.not_started))
    if summary.left_out:
        facts.append("%d left out" % len(summary.left_out))
    out.append("<p class=meta>%s</p>" % page_text(", ".join(facts)))
    details = [when.strftime("%Y-%m-%d %H:%M")]
    if base:
        details.append("folder " + base)
    if summary.networks:
        details.append("networks " + summary.networks)
    out.append("<p class=meta>%s</p>" % page_text(" · ".join(details)))

    if summary.failures:
        out.append("<section class=failures><h2>Failures (%d)</h2><table>" % len(summary.failures))
        out.append("<tr><th>photograph</th><th>exception</th><th>where</th></tr>")
        for p in summary.failures:
            failure = p.failure or Failure("", "")
            out.append("<tr><td>%s</td><td>%s</td><td>%s</td></tr>" % (
                page_text(_name(p.path, base)),
                page_text(failure.exception_text()),
                page_text(failure.where())))
        out.append("</table></section>")

    totals = summary.totals
    out.append("<section class=totals><h2>Detections in %s</h2><table>" % plural(done, "photograph"))
    for label in labels:
        out.append(_label_row(label, totals[label]))
    out.append("<tr><th>total</th><th class=n>%d</th></tr></table></section>" % sum(totals.values()))

    out.append("<section class=photos><h2>Photographs</h2><div class=cards>")
    shown = [p for p in summary.photographs if p.status != FAILED]
    out += [_card(p, base, labels) for p in shown if p.video is None]
    out.append("</div>")
    for video in dict.fromkeys(p.video for p in shown if p.video is not None):
        out.append("<h3 class=video>video %s</h3><div class=cards>" % page_text(_name(video, base)))
        out += [_card(p, base, labels) for p in shown if p.video == video]
        out.append("</div>")
    out.append("</section>")
    out += _left_out_section(summary, base)
    out += _provenance_section(summary)
    out.append("</body></html>")
    return "\n".join(out) + "\n"


def write(summary: Summary, path: str) -> None:
    with replace_atomically(path) as out:
        out.write(render(summary))
