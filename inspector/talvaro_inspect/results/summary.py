"""The batch read back from the detection logs: per photograph its
detections and their count per label, totals per label, the failures, and
what was left out; as CSV and JSON."""

from __future__ import annotations

import csv
import json
import os
from collections import Counter
from collections.abc import Sequence
from dataclasses import asdict, dataclass, field
from typing import Any, Union

from talvaro_inspect.atomic_file import replace_atomically
from talvaro_inspect.collecting.left_out import LeftOut
from talvaro_inspect.errors import LogError
from talvaro_inspect.labels import LABELS
from talvaro_inspect.module import result_names
from talvaro_inspect.results.commit import Results
from talvaro_inspect.results.detections import Detection, parse_log, read_records, staged
from talvaro_inspect.results.metadata import decoded_size, image_size
from talvaro_inspect.results.provenance import Provenance
from talvaro_inspect.results.records import Failure, describe
from talvaro_inspect.results.thumbnails import NoThumbnail, Thumbnail
from talvaro_inspect.wording import utf8_safe

INSPECTED, SKIPPED, FAILED = "inspected", "skipped", "failed"
LEFT_OUT = "left out"  # the status of a file or folder left out, in the CSV


def common_folder(paths: list[str]) -> str | None:
    """The deepest folder that holds every one of `paths` (None for no
    paths, or paths on no common root)."""
    try:
        return os.path.commonpath([os.path.dirname(path) for path in paths]) if paths else None
    except ValueError:
        return None


def read_log(path: str) -> Counter[str]:
    """Detections per label word in one detection log
    ("label<TAB>score<TAB>left,top,right,bottom" per line)."""
    return Counter(record.label for record in read_records(path))


@dataclass
class Photograph:
    path: str
    status: str                      # inspected, skipped or failed
    seconds: float | None = None     # time of the inspection
    failure: Failure | None = None   # why it failed
    counts: Counter[str] = field(default_factory=Counter)
    annotated: str | None = None
    log: str | None = None
    detections: list[Detection] = field(default_factory=list)
    width: int | None = None         # of the image the module inspected
    height: int | None = None
    damaged: str | None = None       # the damage it was inspected with
    video: str | None = None         # the video a frame was sampled from,
    time: float | None = None        # and the frame's time in seconds
    given: str | None = None         # the path the module was given for it
    thumbnail: Thumbnail | NoThumbnail | None = None  # of the annotated image, for the report (None: not made yet)
    image_sha256: str | None = None  # of the annotated image its results vouch for

    @property
    def total(self) -> int:
        return sum(self.counts.values())


@dataclass
class Summary:
    photographs: list[Photograph]
    not_started: list[str] = field(default_factory=list)
    interrupted: bool = False
    networks: str | None = None
    runner: str | None = None
    startup_seconds: float | None = None
    batch_seconds: float | None = None
    provenance: Provenance | None = None
    left_out: list[LeftOut] = field(default_factory=list)
    runner_lost: str | None = None  # why the batch stopped before its end (records.RunnerLost)

    def of(self, status: str) -> list[Photograph]:
        return [p for p in self.photographs if p.status == status]

    @property
    def failures(self) -> list[Photograph]:
        return self.of(FAILED)

    @property
    def damaged(self) -> list[Photograph]:
        return [p for p in self.photographs if p.damaged and p.status != FAILED]

    @property
    def labels(self) -> list[str]:
        """The six label words, then any other word a log holds."""
        others = sorted({label for p in self.photographs for label in p.counts} - set(LABELS))
        return list(LABELS) + others

    @property
    def totals(self) -> dict[str, int]:
        total: Counter[str] = Counter()
        for p in self.photographs:
            total.update(p.counts)
        return {label: total[label] for label in self.labels}

    @property
    def rate(self) -> float | None:
        inspected = len(self.of(INSPECTED)) + len(self.failures)
        if not self.batch_seconds or not inspected:
            return None
        return inspected / self.batch_seconds


def finished(path: str, status: str, seconds: float | None = None, failure: Failure | None = None,
             given: str | None = None, damaged: str | None = None, results: Results | None = None) -> Photograph:
    """A photograph whose inspection is over. Its results are named after
    `given`, the path the module was given for it (by default its own);
    unless it failed, `results` are those its record vouches for: its
    detections are read from their log (one that holds other lines makes
    it a failure), its size is the annotated image's as the record gives
    it (else as its header does)."""
    names = result_names(given or path)
    photograph = Photograph(path, status, seconds, failure, damaged=damaged, given=given or path)
    if names:
        photograph.annotated, photograph.log = names
    if status != FAILED:
        if results is None or names is None:
            raise ValueError("a photograph inspected or skipped without the results that tell what it holds")
        try:
            records = parse_log(results.log, names.log)
        except LogError as exc:
            photograph.status, photograph.failure = FAILED, describe(exc)
            return photograph
        photograph.counts = Counter(record.label for record in records)
        photograph.image_sha256 = results.record.image_sha256
        photograph.width, photograph.height = results.record.width, results.record.height
        if photograph.width is None or photograph.height is None:
            # a record that does not know it: the image's header, else OpenCV's decode
            size = image_size(names.annotated) or decoded_size(names.annotated)
            photograph.width, photograph.height = size if size else (None, None)
        photograph.detections = staged(records, photograph.width, photograph.height)
    return photograph


def detection_json(detection: Detection) -> dict[str, Any]:
    record = detection.record
    return {"label": record.label, "score": record.score, "score_text": record.score_text,
            "box": list(record.box), "stage": detection.stage,
            "found_in": list(detection.found_in) if detection.found_in else None}


def to_json(summary: Summary) -> dict[str, Any]:
    labels = summary.labels

    def photograph(p: Photograph) -> dict[str, Any]:
        done = p.status != FAILED
        return {"path": p.path, "status": p.status, "annotated": p.annotated, "log": p.log,
                "counts": {label: p.counts[label] for label in labels} if done else None,
                "total": p.total if done else None,
                "seconds": p.seconds, "error": asdict(p.failure) if p.failure else None,
                "width": p.width, "height": p.height, "damaged": p.damaged, "video": p.video, "time": p.time,
                "detections": [detection_json(d) for d in p.detections] if done else None}

    return {
        "labels": labels,
        "photographs": [photograph(p) for p in summary.photographs],
        "totals": summary.totals,
        "failures": [dict(path=p.path, **asdict(p.failure)) for p in summary.failures if p.failure],
        "inspected": len(summary.of(INSPECTED)),
        "skipped": len(summary.of(SKIPPED)),
        "failed": len(summary.failures),
        "not_started": summary.not_started,
        "interrupted": summary.interrupted,
        "runner_lost": summary.runner_lost,
        "networks": summary.networks,
        "runner": summary.runner,
        "startup_seconds": summary.startup_seconds,
        "batch_seconds": summary.batch_seconds,
        "photographs_per_second": summary.rate,
        "damaged": [dict(path=p.path, reason=p.damaged) for p in summary.damaged],
        "provenance": summary.provenance.as_json() if summary.provenance else None,
        "left_out": [{"path": item.path, "reason": item.reason} for item in summary.left_out],
    }


def write_json(summary: Summary, path: str) -> None:
    """Every path exactly: JSON's escapes carry control characters and the
    undecodable bytes of a name (lone surrogates, \\udcff) too."""
    with replace_atomically(path) as out:
        json.dump(to_json(summary), out, indent=1, ensure_ascii=True)
        out.write("\n")


CSV_FIELDS = ("photograph", "status")
Cell = Union[str, int, float]  # of the CSV
CSV_TAIL = ("total", "seconds", "error", "where")


def write_csv(summary: Summary, path: str) -> None:
    """One row per photograph (a failure has no counts and says why), one
    per file or folder left out (status "left out", and its reason), then a
    row "total" with the totals per label. Every path is there exactly,
    but for an undecodable byte of a name, written as an escape (\\xff)."""
    labels = summary.labels
    # columns that only a batch with damaged photographs, video frames or
    # files left out has
    damaged = any(p.damaged for p in summary.photographs)
    frames = any(p.video for p in summary.photographs)
    reasons = bool(summary.left_out)
    extra = ["damaged"] * damaged + ["video", "time"] * frames + ["reason"] * reasons
    with replace_atomically(path) as out:
        writer = csv.writer(out)

        def extra_cells(p: Photograph | None = None, reason: str = "") -> list[Cell]:
            """A row's cells in the columns that only some batches have."""
            cells: list[Cell] = [(p.damaged or "") if p else ""] * damaged
            if frames:
                cells += [p.video or "", "" if p.time is None else p.time] if p else ["", ""]
            return cells + [reason] * reasons

        def write_row(cells: Sequence[Cell]) -> None:
            writer.writerow([utf8_safe(cell) if isinstance(cell, str) else cell for cell in cells])

        write_row(list(CSV_FIELDS) + labels + list(CSV_TAIL) + extra)
        for p in summary.photographs:
            counts: list[Cell]
            if p.status == FAILED:
                counts = [""] * (len(labels) + 1)
                error = [p.failure.exception_text(), p.failure.where()] if p.failure else ["", ""]
            else:
                counts = [p.counts[label] for label in labels]
                counts.append(p.total)
                error = ["", ""]
            seconds = "" if p.seconds is None else "%.3f" % p.seconds
            write_row([p.path, p.status] + counts + [seconds] + error + extra_cells(p))
        for item in summary.left_out:
            write_row([item.path, LEFT_OUT] + [""] * (len(labels) + len(CSV_TAIL)) + extra_cells(reason=item.reason))
        totals = summary.totals
        write_row(["", "total"] + [totals[label] for label in labels] + [sum(totals.values()), "", "", ""]
                  + extra_cells())
