"""The batch read back from the detection logs: per photograph and per label
the count of detections, totals per label, and the failures. Written as
CSV and JSON."""

from __future__ import annotations

import csv
import json
import os
from collections import Counter
from dataclasses import dataclass, field

from talvaro_inspect import photos

# Label words in the order the module writes them, with the colour (BGR)
# their boxes are drawn in.
LABELS = ("breaker", "mc", "junction", "busway", "transformer", "fan")
LABEL_COLOURS = {
    "breaker": (0, 255, 0),
    "mc": (0, 0, 255),
    "junction": (255, 0, 0),
    "busway": (255, 255, 0),
    "transformer": (0, 255, 255),
    "fan": (200, 190, 60),
}

INSPECTED, SKIPPED, FAILED = "inspected", "skipped", "failed"


class LogError(ValueError):
    pass


def read_log(path: str) -> Counter:
    """Detections per label word in one detection log
    ("label<TAB>score<TAB>left,top,right,bottom" per line)."""
    counts = Counter()
    with open(path, encoding="ascii", errors="replace") as log:
        for number, line in enumerate(log.read().splitlines(), 1):
            fields = line.split("\t")
            if len(fields) != 3 or len(fields[2].split(",")) != 4:
                raise LogError("%s line %d is no detection record: %r" % (path, number, line))
            counts[fields[0]] += 1
    return counts


@dataclass
class Photograph:
    path: str
    status: str                      # inspected, skipped or failed
    seconds: float | None = None     # time of the inspection
    error: dict | None = None        # for a failure: type, message, file, line, function, entries
    counts: Counter = field(default_factory=Counter)
    annotated: str | None = None
    log: str | None = None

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

    def of(self, status):
        return [p for p in self.photographs if p.status == status]

    @property
    def failures(self) -> list[Photograph]:
        return self.of(FAILED)

    @property
    def labels(self) -> list[str]:
        """The six label words, then any other word a log holds."""
        others = sorted({label for p in self.photographs for label in p.counts} - set(LABELS))
        return list(LABELS) + others

    @property
    def totals(self) -> dict:
        total = Counter()
        for p in self.photographs:
            total.update(p.counts)
        return {label: total[label] for label in self.labels}

    @property
    def rate(self) -> float | None:
        inspected = len(self.of(INSPECTED)) + len(self.failures)
        if not self.batch_seconds or not inspected:
            return None
        return inspected / self.batch_seconds


def finished(path: str, status: str, seconds=None, error=None) -> Photograph:
    """A photograph whose inspection is over: its counts read back from its
    detection log (a log that cannot be read makes it a failure)."""
    names = photos.result_names(path)
    photograph = Photograph(path, status, seconds, error)
    if names:
        photograph.annotated, photograph.log = names
    if status != FAILED:
        try:
            photograph.counts = read_log(photograph.log)
        except (OSError, LogError) as exc:
            from talvaro_inspect.worker import describe

            photograph.status, photograph.error = FAILED, describe(exc)
    return photograph


def where(error: dict) -> str:
    """'Talvaro.py line 76, in Talvaro.junction_model, from Talvaro.webcam_detect line 114'."""
    if not error.get("line"):
        return ""
    text = "%s line %s, in %s" % (error["file"], error["line"], error["function"])
    outer = error.get("entries", [])[:-1]
    if outer:
        text += ", from " + ", from ".join("%s line %s" % (e[2], e[1]) for e in reversed(outer))
    return text


def failure_text(error: dict) -> str:
    text = "%s: %s" % (error["type"], error["message"])
    place = where(error)
    return text + " (%s)" % place if place else text


def counts_text(counts, labels=LABELS) -> str:
    """'breaker 1, junction 2' (labels with detections only)."""
    order = list(labels) + sorted(set(counts) - set(labels))
    parts = ["%s %d" % (label, counts[label]) for label in order if counts.get(label)]
    return ", ".join(parts) if parts else "no detections"


def to_json(summary: Summary) -> dict:
    labels = summary.labels

    def photograph(p):
        return {"path": p.path, "status": p.status, "annotated": p.annotated, "log": p.log,
                "counts": {label: p.counts[label] for label in labels} if p.status != FAILED else None,
                "total": p.total if p.status != FAILED else None,
                "seconds": p.seconds, "error": p.error}

    return {
        "labels": labels,
        "photographs": [photograph(p) for p in summary.photographs],
        "totals": summary.totals,
        "failures": [dict(path=p.path, **p.error) for p in summary.failures],
        "inspected": len(summary.of(INSPECTED)),
        "skipped": len(summary.of(SKIPPED)),
        "failed": len(summary.failures),
        "not_started": summary.not_started,
        "interrupted": summary.interrupted,
        "networks": summary.networks,
        "runner": summary.runner,
        "startup_seconds": summary.startup_seconds,
        "batch_seconds": summary.batch_seconds,
        "photographs_per_second": summary.rate,
    }


def write_json(summary: Summary, path: str) -> None:
    with open(path, "w", encoding="utf-8") as out:
        json.dump(to_json(summary), out, indent=1)
        out.write("\n")


CSV_FIELDS = ("photograph", "status")
CSV_TAIL = ("total", "seconds", "error", "where")


def write_csv(summary: Summary, path: str) -> None:
    """One row per photograph (a failure has no counts and says why), then a
    row "total" with the totals per label."""
    labels = summary.labels
    with open(path, "w", newline="", encoding="utf-8") as out:
        rows = csv.writer(out)
        rows.writerow(list(CSV_FIELDS) + labels + list(CSV_TAIL))
        for p in summary.photographs:
            if p.status == FAILED:
                counts = [""] * (len(labels) + 1)
                error = ["%s: %s" % (p.error["type"], p.error["message"]), where(p.error)]
            else:
                counts = [p.counts[label] for label in labels] + [p.total]
                error = ["", ""]
            seconds = "" if p.seconds is None else "%.3f" % p.seconds
            rows.writerow([p.path, p.status] + counts + [seconds] + error)
        totals = summary.totals
        rows.writerow(["", "total"] + [totals[label] for label in labels]
                      + [sum(totals.values()), "", "", ""])


def write_all(summary: Summary, directory: str) -> list[str]:
    """summary.csv, summary.json and report.html in `directory`."""
    from talvaro_inspect import report

    os.makedirs(directory, exist_ok=True)
    written = [os.path.join(directory, name) for name in ("summary.csv", "summary.json", "report.html")]
    write_csv(summary, written[0])
    write_json(summary, written[1])
    report.write(summary, written[2])
    return written
