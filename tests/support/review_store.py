"""Summaries made in memory for the review's store, and the store on them."""

from talvaro_inspect.results.detections import Detection, Record
from talvaro_inspect.results.provenance import ModuleBuild, Provenance, Thresholds
from talvaro_inspect.results.records import Failure
from talvaro_inspect.results.summary import FAILED, INSPECTED, Photograph, Summary

NETWORKS = "a" * 64        # the networks_sha256 of a first batch
OTHER_NETWORKS = "b" * 64  # and of a batch on other networks


def photograph(path, *detections, status=INSPECTED, width=640, height=480, **facts):
    """A photograph of a summary; each detection (label, score_text, box)."""
    if status == FAILED:
        facts.setdefault("failure", Failure("OSError", "cannot read it"))
        return Photograph(path, status, **facts)
    found = [Detection(Record(label, score_text, tuple(box)), None) for label, score_text, box in detections]
    return Photograph(path, status, detections=found, width=width, height=height, **facts)


def summary(*photographs, networks=NETWORKS):
    """A summary of the photographs, by the networks of that SHA-256."""
    provenance = Provenance(
        version="0", module=ModuleBuild(None, None, None, "CPython", "/usr/bin/python3"), networks_folder=None,
        networks=(), networks_sha256=networks, thresholds=Thresholds({}, 0.4, (416, 416), 1 / 255),
        started="2026-12-25T10:00:00+00:00", host="here", run="0123456789abcdef")
    return Summary(list(photographs), provenance=provenance)


def site(root):
    """A small site below `root`: two photographs with boxes, one without,
    one that failed."""
    return summary(
        photograph("%s/hall/a.jpg" % root, ("breaker", "0.91", (10, 20, 110, 220)), ("fan", "0.35", (5, 5, 50, 50)),
                   ("mc", "0.77", (200, 10, 260, 90))),
        photograph("%s/hall/b.jpg" % root, ("junction", "0.66", (30, 30, 60, 60))),
        photograph("%s/roof/c.jpg" % root),
        photograph("%s/roof/d.jpg" % root, status=FAILED),
    )
