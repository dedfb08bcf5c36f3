"""Summaries made in memory for the review's store, and the store on them."""

import json
from collections import Counter

import pytest

from talvaro_inspect.results.detections import Detection, Record
from talvaro_inspect.results.provenance import ModuleBuild, Provenance, Thresholds
from talvaro_inspect.results.records import Failure
from talvaro_inspect.results.summary import FAILED, INSPECTED, Photograph, Summary
from talvaro_inspect.review.model import Progress
from talvaro_inspect.review.store import Store

NETWORKS = "a" * 64        # the networks_sha256 of a first batch
OTHER_NETWORKS = "b" * 64  # and of a batch on other networks
ROOT = "/sites/north"      # the folder of the small site's photographs


def photograph(path, *detections, status=INSPECTED, width=640, height=480, **facts):
    """A photograph of a summary; each detection (label, score_text, box)."""
    if status == FAILED:
        facts.setdefault("failure", Failure("OSError", "cannot read it"))
        return Photograph(path, status, **facts)
    found = [Detection(Record(label, score_text, tuple(box)), None) for label, score_text, box in detections]
    return Photograph(path, status, detections=found, counts=Counter(d.record.label for d in found), width=width,
                      height=height, **facts)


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


def counted_progress(db):
    """The site's progress counted from every photograph and box as stored:
    done what is signed off (marked done, no box undecided)."""
    undecided = ("(SELECT COUNT(*) FROM boxes b WHERE b.photograph_id = p.id AND b.removed = 0 "
                 "AND b.verdict = 'undecided')")
    decided = ("EXISTS (SELECT 1 FROM boxes b WHERE b.photograph_id = p.id AND b.removed = 0 "
               "AND b.verdict <> 'undecided')")
    photographs, done, in_progress = db.one(
        "SELECT COUNT(*), COUNT(CASE WHEN p.done_at IS NOT NULL AND %s = 0 THEN 1 END), "
        "COUNT(CASE WHEN NOT (p.done_at IS NOT NULL AND %s = 0) AND (p.done_at IS NOT NULL OR %s) THEN 1 END) "
        "FROM photographs p WHERE p.status <> 'failed'" % (undecided, undecided, decided))
    boxes, decided = db.one(
        "SELECT COUNT(*), COUNT(CASE WHEN b.verdict <> 'undecided' THEN 1 END) FROM boxes b "
        "JOIN photographs p ON p.id = b.photograph_id WHERE b.removed = 0 AND p.status <> 'failed'")
    failed = db.one("SELECT COUNT(*) FROM photographs WHERE status = 'failed'")[0]
    return Progress(photographs=photographs, done=done, in_progress=in_progress,
                    not_started=photographs - done - in_progress, boxes=boxes, decided=decided, failed=failed)


def assert_consistent(store):
    """Every box is as its last history row left it, its version counts its
    changes, every photograph's tally counts its boxes, and the site's
    progress counts them all."""
    db = store.database
    boxes = db.all("SELECT id, version, verdict, reviewed_label, reviewed_left, reviewed_top, reviewed_right, "
                   "reviewed_bottom, removed, origin FROM boxes")
    history = {}
    for row in db.all("SELECT box_id, action, after, version FROM changes WHERE box_id IS NOT NULL ORDER BY id"):
        history.setdefault(row[0], []).append(row)
    for box_id, version, verdict, label, left, top, right, bottom, removed, origin in boxes:
        changes = history.get(box_id, [])
        assert version == 1 + sum(1 for c in changes if c[1] != "add"), (box_id, version, changes)
        if not changes:
            assert (verdict, removed, origin) == ("undecided", 0, "predicted")
            continue
        assert changes[-1][3] == version
        if removed:
            assert changes[-1][1] == "undo" and changes[-1][2] is None, changes[-1]
            continue
        fields = {"verdict": verdict, "reviewed_label": label,
                  "reviewed_box": None if left is None else [left, top, right, bottom]}
        after = json.loads(changes[-1][2])
        assert {key: fields[key] for key in after if key in fields} == {
            key: value for key, value in after.items() if key in fields}, (box_id, fields, after)
    for photograph_id, undecided, decided in db.all("SELECT id, undecided, decided FROM photographs"):
        counted = db.one("SELECT SUM(CASE WHEN verdict = 'undecided' THEN 1 ELSE 0 END), "
                         "SUM(CASE WHEN verdict <> 'undecided' THEN 1 ELSE 0 END) FROM boxes "
                         "WHERE photograph_id = ? AND removed = 0", (photograph_id,))
        assert (undecided, decided) == tuple(int(v or 0) for v in counted), photograph_id
    assert store.progress() == counted_progress(db)


@pytest.fixture()
def folder(tmp_path):
    """The summary folder of the batch under review."""
    path = tmp_path / "summary"
    path.mkdir()
    return path


@pytest.fixture()
def store(folder, database):
    """The store of the small site (site(ROOT)), loaded."""
    opened = Store.open(str(folder), database)
    opened.load(site(ROOT))
    yield opened
    opened.close()
