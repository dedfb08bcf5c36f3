"""A batch's summary.json read back into the Summary it was written from:
its photographs with their detections, the files left out, and its
provenance. What the review and the evaluation start from."""

from __future__ import annotations

import json
import os
from collections import Counter
from typing import Any

from talvaro_inspect.collecting.left_out import LeftOut
from talvaro_inspect.errors import InspectError
from talvaro_inspect.regular_file import open_regular
from talvaro_inspect.results.detections import Detection, Record
from talvaro_inspect.results.provenance import ModuleBuild, NetworkFile, Provenance, Thresholds
from talvaro_inspect.results.records import Failure
from talvaro_inspect.results.summary import FAILED, Photograph, Summary

SUMMARY_JSON = "summary.json"


class SummaryError(InspectError, ValueError):
    """A summary folder without a summary.json this tool could have written."""


def _box(values: Any) -> tuple[float, float, float, float]:
    if not isinstance(values, list) or len(values) != 4 or not all(
            isinstance(v, (int, float)) and not isinstance(v, bool) for v in values):
        raise ValueError("a box is four numbers: %r" % (values,))
    return (values[0], values[1], values[2], values[3])


def _detection(values: dict[str, Any]) -> Detection:
    record = Record(str(values["label"]), str(values["score_text"]), _box(values["box"]))
    record.score  # a score that is no number is no detection
    found_in = values.get("found_in")
    return Detection(record, values.get("stage"), _box(found_in) if found_in is not None else None)


def _failure(values: dict[str, Any] | None) -> Failure | None:
    if values is None:
        return None
    entries = tuple((str(e[0]), e[1], str(e[2])) for e in values.get("entries") or ())
    return Failure(values["type"], values["message"], values.get("file"), values.get("line"),
                   values.get("function"), entries)


def _photograph(values: dict[str, Any]) -> Photograph:
    status = values["status"]
    photograph = Photograph(
        path=values["path"], status=status, seconds=values.get("seconds"), failure=_failure(values.get("error")),
        annotated=values.get("annotated"), log=values.get("log"), width=values.get("width"),
        height=values.get("height"), damaged=values.get("damaged"), video=values.get("video"),
        time=values.get("time"))
    if status != FAILED:
        photograph.detections = [_detection(d) for d in values.get("detections") or ()]
        photograph.counts = Counter(d.record.label for d in photograph.detections)
    return photograph


def _provenance(values: dict[str, Any] | None) -> Provenance | None:
    if values is None:
        return None
    thresholds = values["thresholds"]
    return Provenance(
        version=values["version"], module=ModuleBuild(**values["module"]),
        networks_folder=values.get("networks_folder"),
        networks=tuple(NetworkFile(**n) for n in values["networks"]),
        networks_sha256=values.get("networks_sha256"),
        thresholds=Thresholds(dict(thresholds["confidence"]), thresholds["nms"],
                              (thresholds["input_size"][0], thresholds["input_size"][1]),
                              thresholds["pixel_scale"]),
        started=values["started"], host=values["host"], run=values["run"], tool=values["tool"])


def summary_from_json(values: Any) -> Summary:
    """The Summary that to_json gave `values`; SummaryError when they are
    not such."""
    try:
        return Summary(
            photographs=[_photograph(p) for p in values["photographs"]],
            not_started=list(values.get("not_started") or ()),
            interrupted=bool(values.get("interrupted")),
            networks=values.get("networks"),
            runner=values.get("runner"),
            startup_seconds=values.get("startup_seconds"),
            batch_seconds=values.get("batch_seconds"),
            provenance=_provenance(values.get("provenance")),
            left_out=[LeftOut(item["path"], item["reason"]) for item in values.get("left_out") or ()],
            runner_lost=values.get("runner_lost"))
    except (KeyError, TypeError, ValueError, IndexError, AttributeError) as exc:
        raise SummaryError("not a summary that talvaro-inspect writes: %s" % (exc,)) from None


def read_summary(folder: str) -> Summary:
    """The summary in `folder` (the --summary folder of a batch).
    SummaryError when its summary.json is not one; OSError when it cannot
    be read (FileNotFoundError when there is none)."""
    path = os.path.join(folder, SUMMARY_JSON)
    with open_regular(path) as file:
        data = file.read()
    try:
        values = json.loads(data)
    except (UnicodeDecodeError, json.JSONDecodeError) as exc:
        raise SummaryError("%s is not a summary that talvaro-inspect writes: %s" % (path, exc)) from None
    try:
        return summary_from_json(values)
    except SummaryError as exc:
        raise SummaryError("%s is %s" % (path, str(exc))) from None
