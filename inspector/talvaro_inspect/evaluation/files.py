"""The files of an evaluation, written as one folder: evaluation.json
(every figure, the curves, the confusion matrix, each photograph's errors,
what is unmatched, the provenance of the batch), evaluation.csv (a row per
label and the overall row), photographs.csv (a row per photograph, worst
first), the pictures precision-recall.png and confusion.png, and
evaluation.html, a self-contained page of them all. Two runs compared:
comparison.json, comparison.csv, comparison.html and their pictures.

The folder is written whole or not at all: its files are written, each on
disk, into a hidden folder beside it, which then takes its name in one
rename. An earlier folder at that name is replaced only when it is an
evaluation (or comparison) that talvaro-inspect wrote; any other folder
there stays as it is (FileExistsError).
"""

from __future__ import annotations

import base64
import contextlib
import csv
import errno
import json
import os
import shutil
import tempfile
from collections.abc import Callable, Sequence
from dataclasses import asdict
from typing import Any, Union

from talvaro_inspect import __version__
from talvaro_inspect.atomic_file import NEW_FOLDER_MODE, replace_atomically, replace_folder, sync_folder
from talvaro_inspect.evaluation import pictures, tables
from talvaro_inspect.evaluation.model import Comparison, Evaluation, LabelFigures
from talvaro_inspect.results.commit import TOOL
from talvaro_inspect.results.provenance import Provenance
from talvaro_inspect.wording import PAGE_STYLE, page_start, page_text, plural, utf8_safe

EVALUATION_JSON = "evaluation.json"
EVALUATION_CSV = "evaluation.csv"
PHOTOGRAPHS_CSV = "photographs.csv"
EVALUATION_HTML = "evaluation.html"
CURVES_PNG = "precision-recall.png"
CONFUSION_PNG = "confusion.png"
EVALUATION_FILES = (EVALUATION_JSON, EVALUATION_CSV, PHOTOGRAPHS_CSV, CURVES_PNG, CONFUSION_PNG, EVALUATION_HTML)

COMPARISON_JSON = "comparison.json"
COMPARISON_CSV = "comparison.csv"
COMPARISON_HTML = "comparison.html"
CONFUSION_PNGS = ("confusion-first.png", "confusion-second.png")
COMPARISON_FILES = (COMPARISON_JSON, COMPARISON_CSV, CURVES_PNG, *CONFUSION_PNGS, COMPARISON_HTML)

# What the JSON file says it is ("kind"), so that a later evaluation knows
# the folder as one it may replace; the files of each kind.
EVALUATION = "evaluation"
COMPARISON = "comparison"
FOLDER_FILES = {EVALUATION: EVALUATION_FILES, COMPARISON: COMPARISON_FILES}


# -- JSON -------------------------------------------------------------------

def evaluation_json(evaluation: Evaluation) -> dict[str, Any]:
    return {
        "tool": TOOL, "version": __version__, "kind": EVALUATION, "iou": evaluation.iou,
        "max_detections": evaluation.max_detections,
        "labels": [asdict(f) for f in evaluation.labels],
        "overall": asdict(evaluation.overall),
        "photographs": [dict(asdict(p), errors=p.errors) for p in evaluation.photographs],
        "confusion": evaluation.confusion,
        "unmatched": asdict(evaluation.unmatched),
        "capped": list(evaluation.capped),
        "provenance": evaluation.provenance.as_json() if evaluation.provenance else None,
    }


def comparison_json(comparison: Comparison) -> dict[str, Any]:
    def change(first: LabelFigures, second: LabelFigures) -> dict[str, int | float | None]:
        return {field: tables.difference(first, second, field) for field, _ in tables.FIGURES}

    return {
        "tool": TOOL, "version": __version__, "kind": COMPARISON,
        "first": evaluation_json(comparison.first), "second": evaluation_json(comparison.second),
        "change": [dict(label=c.label, **change(c.first, c.second)) for c in comparison.labels],
        "disagreements": [{"photograph": d.photograph, "name": d.name,
                           "first": dict(asdict(d.first), errors=d.first.errors),
                           "second": dict(asdict(d.second), errors=d.second.errors)} for d in comparison.disagreements],
        "only_in_first": list(comparison.only_in_first),
        "only_in_second": list(comparison.only_in_second),
    }


def _write_json(values: dict[str, Any], path: str) -> None:
    """Every name exactly: JSON's escapes carry the undecodable bytes of a
    name (lone surrogates) too."""
    with replace_atomically(path) as out:
        json.dump(values, out, indent=1, ensure_ascii=True)
        out.write("\n")


# -- CSV --------------------------------------------------------------------

Cell = Union[str, int, float]


def _cell(value: int | float | str | None) -> Cell:
    return "" if value is None else utf8_safe(value) if isinstance(value, str) else value


def _write_csv(rows: Sequence[Sequence[int | float | str | None]], path: str) -> None:
    with replace_atomically(path) as out:
        writer = csv.writer(out)
        for row in rows:
            writer.writerow([_cell(value) for value in row])


def _figures_rows(evaluation: Evaluation) -> list[list[int | float | str | None]]:
    rows: list[list[int | float | str | None]] = [["label", *(field for field, _ in tables.FIGURES)]]
    for figures in (*evaluation.labels, evaluation.overall):
        rows.append([figures.label] + [tables.figure_value(figures, field) for field, _ in tables.FIGURES])
    return rows


def _photographs_rows(evaluation: Evaluation) -> list[list[int | float | str | None]]:
    rows: list[list[int | float | str | None]] = [["photograph", "name", "false_positives", "misses",
                                                   "true_positives"]]
    rows += [[p.photograph, p.name, p.false_positives, p.misses, p.true_positives] for p in evaluation.photographs]
    return rows


def _comparison_rows(comparison: Comparison) -> list[list[int | float | str | None]]:
    rows: list[list[int | float | str | None]] = [["label", "figure", "first", "second", "change"]]
    for label in comparison.labels:
        rows += [[label.label, field, tables.figure_value(label.first, field),
                  tables.figure_value(label.second, field), tables.difference(label.first, label.second, field)]
                 for field, _ in tables.FIGURES]
    return rows


# -- the page -----------------------------------------------------------------

STYLE = PAGE_STYLE + """td, th { padding: 3px 12px 3px 0; text-align: left; font-size: 15px; vertical-align: top; }
td.n, th.n { text-align: right; }
tr.all td { font-weight: bold; border-top: 1px solid #999; }
section.unmatched { border-left: 6px solid #c60; padding: 2px 16px 10px 16px; background: #fff8f0; }
section.unmatched li { word-break: break-all; }
section.photographs td { word-break: break-all; }
section.provenance td { font-size: 13px; font-family: "DejaVu Sans Mono", monospace; word-break: break-all; }
img { display: block; margin: 8px 0; }
"""


def _html_table(table: tables.Table, last_is_overall: bool = False) -> str:
    def cell(tag: str, column: int, text: str) -> str:
        numeric = " class=n" if column in table.numeric else ""
        return "<%s%s>%s</%s>" % (tag, numeric, page_text(text), tag)

    out = ["<table>", "<tr>%s</tr>" % "".join(cell("th", c, t) for c, t in enumerate(table.heading))]
    for number, row in enumerate(table.rows):
        overall = " class=all" if last_is_overall and number == len(table.rows) - 1 else ""
        out.append("<tr%s>%s</tr>" % (overall, "".join(cell("td", c, t) for c, t in enumerate(row))))
    out.append("</table>")
    return "\n".join(out)


def _image(png: bytes, alt: str, size: tuple[float, float]) -> str:
    """The picture `png` of `size` inches, in the page itself."""
    width, height = pictures.pixel_size(size)
    return "<img src=\"data:image/png;base64,%s\" alt=\"%s\" width=%d height=%d>" % (
        base64.b64encode(png).decode("ascii"), page_text(alt), width, height)


def _unmatched_section(evaluation: Evaluation, run: str = "") -> list[str]:
    findings = tables.evaluation_findings(evaluation)
    if not findings:
        return []
    out = ["<section class=unmatched><h2>Not judged, left out%s</h2>" % (page_text(" (%s run)" % run) if run else "")]
    for finding in findings:
        out.append("<p>%s:</p><ul>%s</ul>" % (page_text(finding.sentence),
                                             "".join("<li>%s</li>" % page_text(n) for n in finding.names)))
    out.append("</section>")
    return out


def _provenance_rows(provenance: Provenance | None) -> list[tuple[str, str]]:
    if provenance is None:
        return [("provenance", "not recorded in the summary")]
    rows = [("talvaro-inspect", provenance.version), ("started", provenance.started),
            ("networks", provenance.networks_folder or "those of the Dask workers, not known here"),
            ("network set SHA-256", provenance.networks_sha256 or "not known")]
    return rows + [("%s (%d bytes)" % (f.name, f.size), f.sha256) for f in provenance.networks]


def _provenance_section(provenance: Provenance | None, heading: str = "Provenance") -> list[str]:
    out = ["<section class=provenance><h2>%s</h2><table>" % page_text(heading)]
    out += ["<tr><th>%s</th><td>%s</td></tr>" % (page_text(name), page_text(value))
            for name, value in _provenance_rows(provenance)]
    out.append("</table></section>")
    return out


def _page(title: str, body: list[str]) -> str:
    return "\n".join(page_start(title, STYLE) + body + ["</body></html>"]) + "\n"


def render_evaluation(evaluation: Evaluation, summary: str, truth: str, curves: bytes, confusion: bytes) -> str:
    """The page of an evaluation of the summary folder `summary` against the
    truth `truth`, with its pictures."""
    body = ["<p class=meta>summary %s · truth %s · %s judged</p>" % (
        page_text(summary), page_text(truth), plural(len(evaluation.photographs), "photograph"))]
    body += _unmatched_section(evaluation)
    body.append("<section class=figures><h2>Figures at IoU %g</h2>" % evaluation.iou)
    body.append(_html_table(tables.figures_table(evaluation.labels, evaluation.overall), last_is_overall=True))
    body.append("</section>")
    body.append("<section class=pictures><h2>Precision and recall</h2>%s"
                % _image(curves, "precision-recall curves", pictures.CURVES_SIZE))
    body.append("<h2>Labels confused</h2>%s</section>"
                % _image(confusion, "confusion matrix", pictures.CONFUSION_SIZE))
    body.append("<section class=photographs><h2>Photographs, worst first</h2>")
    body.append(_html_table(tables.photographs_table(evaluation.photographs)))
    body.append("</section>")
    body += _provenance_section(evaluation.provenance)
    return _page("Talvaro evaluation", body)


def render_comparison(comparison: Comparison, summaries: tuple[str, str], truth: str, curves: bytes,
                      confusions: tuple[bytes, bytes]) -> str:
    body = ["<p class=meta>first %s · second %s · truth %s</p>" % (
        page_text(summaries[0]), page_text(summaries[1]), page_text(truth))]
    for run, evaluation in zip(tables.RUNS, (comparison.first, comparison.second)):
        body += _provenance_section(evaluation.provenance, "The %s run" % run)
    for run, evaluation in zip(tables.RUNS, (comparison.first, comparison.second)):
        body += _unmatched_section(evaluation, run)
    body.append("<section class=figures><h2>Figures at IoU %g</h2>" % comparison.first.iou)
    body.append(_html_table(tables.comparison_table(comparison)))
    body.append("</section>")
    body.append("<section class=pictures><h2>Precision and recall</h2>%s"
                % _image(curves, "precision-recall curves, the first run solid, the second dashed",
                         pictures.CURVES_SIZE))
    for run, png in zip(tables.RUNS, confusions):
        body.append("<h2>Labels confused, the %s run</h2>%s"
                    % (run, _image(png, "confusion matrix, " + run, pictures.CONFUSION_SIZE)))
    body.append("</section>")
    body.append("<section class=photographs><h2>Photographs judged differently, most different first</h2>")
    body.append(_html_table(tables.disagreements_table(comparison.disagreements)))
    body.append("</section>")
    return _page("Talvaro evaluation: two runs", body)


# -- the folder ---------------------------------------------------------------

def _owned(kind: str, names: Sequence[str]) -> Callable[[str], bool]:
    """Whether a folder is an earlier one of `kind`: it holds only the
    files of one (and hidden files), and its JSON says what it is."""
    def owned(folder: str) -> bool:
        try:
            present = [n for n in os.listdir(folder) if not n.startswith(".")]
            if not set(present) <= set(names):
                return False
            with open(os.path.join(folder, names[0]), encoding="utf-8") as file:
                values = json.load(file)
            return isinstance(values, dict) and values.get("tool") == TOOL and values.get("kind") == kind
        except (OSError, ValueError):
            return False
    return owned


def refuse_foreign_folder(directory: str, kind: str) -> None:
    """FileExistsError when something is at `directory` that writing the
    folder of `kind` there would have to refuse: anything but an empty
    folder or an earlier one of that kind. Asked before any work, so that a
    wrong --to is said at once; the write asks again."""
    directory = os.path.normpath(directory)
    if not os.path.lexists(directory):
        return
    if os.path.isdir(directory) and not os.path.islink(directory):
        with contextlib.suppress(OSError):
            if not os.listdir(directory):
                return
        if _owned(kind, FOLDER_FILES[kind])(directory):
            return
    raise FileExistsError(errno.EEXIST, "exists and was not made by talvaro-inspect", directory)


def _write_folder(directory: str, kind: str, fill: Callable[[str], None]) -> list[str]:
    """`directory` made anew, whole: fill(hidden folder) writes its files
    (each with replace_atomically: on disk), then the hidden folder takes
    the name. Returns the files' paths."""
    names = FOLDER_FILES[kind]
    directory = os.path.normpath(directory)
    parent = os.path.dirname(directory) or "."
    os.makedirs(parent, exist_ok=True)
    built = tempfile.mkdtemp(prefix="." + os.path.basename(directory) + ".", suffix=".tmp", dir=parent)
    try:
        os.chmod(built, NEW_FOLDER_MODE)
        fill(built)
        sync_folder(built)
        replace_folder(built, directory, _owned(kind, names))
    except BaseException:
        with contextlib.suppress(OSError):
            shutil.rmtree(built)
        raise
    sync_folder(parent)
    return [os.path.join(directory, name) for name in names]


def write_evaluation(evaluation: Evaluation, directory: str, summary: str, truth: str) -> list[str]:
    """The evaluation's files as the folder `directory` (see the module's
    text); returns their paths, in EVALUATION_FILES order. OSError when it
    cannot be written (FileExistsError: a folder there that is no
    evaluation); nothing is left half-written."""
    def fill(folder: str) -> None:
        curves = pictures.precision_recall_png([(tables.RUNS[0], evaluation.labels)])
        confusion = pictures.confusion_png(evaluation.confusion)
        _write_json(evaluation_json(evaluation), os.path.join(folder, EVALUATION_JSON))
        _write_csv(_figures_rows(evaluation), os.path.join(folder, EVALUATION_CSV))
        _write_csv(_photographs_rows(evaluation), os.path.join(folder, PHOTOGRAPHS_CSV))
        for name, png in ((CURVES_PNG, curves), (CONFUSION_PNG, confusion)):
            with replace_atomically(os.path.join(folder, name), binary=True) as out:
                out.write(png)
        with replace_atomically(os.path.join(folder, EVALUATION_HTML)) as out:
            out.write(render_evaluation(evaluation, summary, truth, curves, confusion))

    return _write_folder(directory, EVALUATION, fill)


def write_comparison(comparison: Comparison, directory: str, summaries: tuple[str, str], truth: str) -> list[str]:
    """The comparison's files as the folder `directory`, like
    write_evaluation; their paths in COMPARISON_FILES order."""
    def fill(folder: str) -> None:
        curves = pictures.precision_recall_png([(run, e.labels) for run, e in
                                                zip(tables.RUNS, (comparison.first, comparison.second))])
        confusions = (pictures.confusion_png(comparison.first.confusion, "Labels confused, the first run"),
                      pictures.confusion_png(comparison.second.confusion, "Labels confused, the second run"))
        _write_json(comparison_json(comparison), os.path.join(folder, COMPARISON_JSON))
        _write_csv(_comparison_rows(comparison), os.path.join(folder, COMPARISON_CSV))
        for name, png in ((CURVES_PNG, curves), *zip(CONFUSION_PNGS, confusions)):
            with replace_atomically(os.path.join(folder, name), binary=True) as out:
                out.write(png)
        with replace_atomically(os.path.join(folder, COMPARISON_HTML)) as out:
            out.write(render_comparison(comparison, summaries, truth, curves, confusions))

    return _write_folder(directory, COMPARISON, fill)
