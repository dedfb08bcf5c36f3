"""What a review gives back: the reviewed truth, as the Summary the batch's
exporters take, and the corrections file for retraining the networks.

The reviewed truth holds the photographs that are signed off: marked done
by a reviewer ("nothing missing") with every box decided. A photograph still
under review is no truth yet: it is left out of every export, and each
export's left-out.txt names it and why ("not marked done", "marked done with
2 boxes undecided"). Failed photographs were never inspected and are in no
export. Of a signed-off photograph the truth holds the boxes accepted (as
predicted), corrected (at the corrected place, with the corrected label)
and added (as drawn); rejected ones are left out. A box a reviewer drew or
moved is held in whole pixels within the photograph, as the detectors give
theirs; it keeps the detector's score where it was predicted, and an added
box has the score 1.

An export into DIR writes, each a folder made whole beside it and renamed
into place (so that a reader finds the earlier one whole, none, or this one
whole; a folder of that name the tool did not make is never replaced):

    coco/, yolo/, voc/          the reviewed truth (see results.exports)
    corrections/corrections.csv every box of the review, a row each: the
    corrections/corrections.json  prediction, its verdict, who decided and
                                when, and where it was corrected or added,
                                the reviewed label and box
    signoff/signoff.html        the sign-off report (see review.signoff)
    signoff/signoff.csv
"""

from __future__ import annotations

import csv
import io
import json
import os
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Union

from talvaro_inspect import __version__
from talvaro_inspect.atomic_file import sync_folder
from talvaro_inspect.results.detections import STAGE_OF, Detection, Record
from talvaro_inspect.results.exports import (
    Export, LeftOut, exports_replaceable, turn, write_export_folder, write_exports, write_file)
from talvaro_inspect.results.summary import Photograph, Summary
from talvaro_inspect.review.model import Box, Origin, ReviewBox, ReviewPhotograph, Verdict
from talvaro_inspect.review.signoff import Reviewed, in_truth, is_failed, now, reviewed, signoff_files
from talvaro_inspect.review.store import Store
from talvaro_inspect.wording import utf8_safe

CORRECTIONS = "corrections"          # the folder of the corrections file in an export
CORRECTIONS_CSV = "corrections.csv"
CORRECTIONS_JSON = "corrections.json"
SIGNOFF = "signoff"                  # the folder of the sign-off report in an export
ADDED_SCORE_TEXT = "1"               # the score of a box a reviewer drew
Cell = Union[str, int, float]


def drawn_by_reviewer(box: ReviewBox) -> bool:
    """Its place in the truth is one a reviewer gave it (drawn or moved)."""
    return box.origin is Origin.ADDED or box.reviewed_box is not None


def whole_pixels(box: Box, width: int | None, height: int | None) -> Box:
    """A box drawn on the page: its corners in order, rounded to whole
    pixels, and within the photograph where its size is known."""
    left, right = sorted((round(box[0]), round(box[2])))
    top, bottom = sorted((round(box[1]), round(box[3])))
    if width:
        left, right = (min(max(v, 0), width) for v in (left, right))
    if height:
        top, bottom = (min(max(v, 0), height) for v in (top, bottom))
    return (left, top, right, bottom)


def as_logged(box: Box) -> Box:
    """A box as a detection log writes it: a whole number of pixels as an
    int (the store may give it back as a float)."""
    left, top, right, bottom = (int(v) if float(v).is_integer() else v for v in box)
    return (left, top, right, bottom)


def truth_record(box: ReviewBox, photograph: ReviewPhotograph) -> Record:
    """The detection record a box of the truth is, in the exporters' terms."""
    place = box.truth_box
    if drawn_by_reviewer(box):
        place = whole_pixels(place, photograph.width, photograph.height)
    else:
        place = as_logged(place)
    if box.origin is Origin.ADDED:
        score_text = ADDED_SCORE_TEXT
    else:
        score_text = box.score_text if box.score_text is not None else repr(box.score)
    return Record(box.truth_label, score_text, place)


def truth_photograph(item: Reviewed) -> Photograph:
    """A signed-off photograph as the exporters take it: its truth boxes as
    its detections."""
    p = item.photograph
    detections = [Detection(truth_record(box, p), STAGE_OF.get(box.truth_label)) for box in item.boxes
                  if in_truth(box)]
    photograph = Photograph(p.path, p.status, width=p.width, height=p.height, damaged=p.damaged, video=p.video,
                            time=p.time, detections=detections)
    photograph.counts.update(d.record.label for d in detections)
    return photograph


def reviewed_truth(items: Sequence[Reviewed]) -> tuple[Summary, list[LeftOut]]:
    """The signed-off photographs as a Summary the exporters write, and the
    photographs left out of it because their review is not finished (failed
    ones are in neither)."""
    photographs = []
    left_out = []
    for item in items:
        if is_failed(item.photograph):
            continue
        reason = item.not_signed_off_reason
        if reason:
            left_out.append(LeftOut(item.photograph.path, reason))
        else:
            photographs.append(truth_photograph(item))
    return Summary(photographs), left_out


@dataclass(frozen=True)
class Correction:
    """A row of the corrections file: one box of the review. The predicted
    fields are the detector's (None for a box a reviewer added); the
    reviewed ones are set where the box was corrected or added: what the
    truth holds instead."""

    photograph: str                 # its path
    name: str                       # below the site's folder
    video: str | None
    time: float | None
    networks_sha256: str | None     # of the networks that predicted it
    box_id: int
    origin: str                     # predicted or added
    verdict: str                    # undecided, accepted, rejected or corrected
    predicted_label: str | None
    score: float | None
    score_text: str | None
    predicted_box: Box | None
    reviewed_label: str | None
    reviewed_box: Box | None
    reviewer: str | None            # of its last change, and when (ISO 8601 UTC)
    changed: str | None
    earlier: bool                   # decided on the earlier predictions of a photograph inspected again


def correction(box: ReviewBox, photograph: ReviewPhotograph) -> Correction:
    predicted = box.origin is Origin.PREDICTED
    reviewed_here = box.origin is Origin.ADDED or box.verdict is Verdict.CORRECTED
    return Correction(
        photograph=photograph.path, name=photograph.name, video=photograph.video, time=photograph.time,
        networks_sha256=photograph.networks_sha256, box_id=box.id, origin=box.origin.value,
        verdict=box.verdict.value,
        predicted_label=box.label if predicted else None, score=box.score if predicted else None,
        score_text=box.score_text if predicted else None, predicted_box=as_logged(box.box) if predicted else None,
        reviewed_label=box.truth_label if reviewed_here else None,
        reviewed_box=truth_record(box, photograph).box if reviewed_here else None,
        reviewer=box.reviewer, changed=box.changed, earlier=box.earlier)


def corrections(items: Sequence[Reviewed]) -> list[Correction]:
    """Every box of every photograph that is not failed, in the review's
    order."""
    return [correction(box, item.photograph) for item in items if not is_failed(item.photograph)
            for box in item.boxes]


CORRECTIONS_FIELDS = ("photograph", "name", "video", "time", "box", "origin", "verdict", "label", "score",
                      "left", "top", "right", "bottom", "reviewed label", "reviewed left", "reviewed top",
                      "reviewed right", "reviewed bottom", "reviewer", "changed", "earlier", "networks sha256")


def _corners(box: Box | None) -> list[Cell]:
    return list(box) if box is not None else ["", "", "", ""]


def _cell(value: Cell | None) -> Cell:
    if value is None:
        return ""
    return utf8_safe(value) if isinstance(value, str) else value


def corrections_csv(rows: Sequence[Correction]) -> str:
    """The corrections as CSV: a header, then a row per box (an
    undecodable byte of a name as an escape, \\xff)."""
    out = io.StringIO(newline="")
    writer = csv.writer(out)
    writer.writerow(CORRECTIONS_FIELDS)
    for row in rows:
        cells: list[Cell | None] = [row.photograph, row.name, row.video, row.time, row.box_id, row.origin, row.verdict,
                 row.predicted_label, row.score_text if row.score_text is not None else row.score,
                 *_corners(row.predicted_box), row.reviewed_label, *_corners(row.reviewed_box), row.reviewer,
                 row.changed, "yes" if row.earlier else "", row.networks_sha256]
        writer.writerow([_cell(cell) for cell in cells])
    return out.getvalue()


def corrections_json(rows: Sequence[Correction], written: str) -> str:
    """The corrections as JSON: who wrote them and when, then a record per
    box (every name exactly: JSON's escapes carry any character)."""
    document = {"tool": "talvaro-review", "version": __version__, "written": written,
                "boxes": [{"photograph": row.photograph, "name": row.name, "video": row.video, "time": row.time,
                           "networks_sha256": row.networks_sha256, "box": row.box_id, "origin": row.origin,
                           "verdict": row.verdict, "label": row.predicted_label, "score": row.score,
                           "score_text": row.score_text,
                           "predicted_box": list(row.predicted_box) if row.predicted_box else None,
                           "reviewed_label": row.reviewed_label,
                           "reviewed_box": list(row.reviewed_box) if row.reviewed_box else None,
                           "reviewer": row.reviewer, "changed": row.changed, "earlier": row.earlier}
                          for row in rows]}
    return json.dumps(document, indent=1, ensure_ascii=True) + "\n"


def write_folder(target: str, files: dict[str, str]) -> Export:
    """The folder `target` holding `files` (name: text), made whole at a
    hidden name beside it and renamed into place; an earlier one replaced
    only when the tool made it (its marker file), else ExportError."""
    def fill(built: str) -> None:
        for name, text in files.items():
            write_file(os.path.join(built, name), text.encode("utf-8"))
        sync_folder(built)

    write_export_folder(target, fill)
    return Export(target)


def write_reviewed_exports(store: Store, formats: list[str], folder: str) -> list[Export]:
    """The review of `store` into `folder`: the reviewed truth in each of
    `formats` (coco, yolo, voc), the corrections file and the sign-off
    report, each a folder replaced whole, once every other export into
    `folder` has ended (exports.turn); returns them, each export with the
    photographs it leaves out. ExportError when a folder of one of those
    names exists and was not made by the tool (before anything is written);
    OSError when `folder` cannot be written."""
    with turn(folder):
        return write_in_turn(store, formats, folder)


def write_in_turn(store: Store, formats: list[str], folder: str) -> list[Export]:
    """write_reviewed_exports, by one that holds the turn of `folder`."""
    exports_replaceable([*formats, CORRECTIONS, SIGNOFF], folder)
    items = reviewed(store)
    written = now()
    summary, left_out = reviewed_truth(items)
    done: list[Export] = write_exports(summary, formats, folder, left_out, base=store.site_folder())
    rows = corrections(items)
    done.append(write_folder(os.path.join(folder, CORRECTIONS), {
        CORRECTIONS_CSV: corrections_csv(rows), CORRECTIONS_JSON: corrections_json(rows, written)}))
    done.append(write_folder(os.path.join(folder, SIGNOFF), signoff_files(store, items, written)))
    sync_folder(folder)
    return done
