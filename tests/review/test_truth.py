"""What a review gives back as datasets: the reviewed truth in each export
format, the photographs it leaves out and why, the corrections file, and
the export folder's rules. A real batch on the hand-made networks,
reviewed through the store (support.reviewed), then exported and read back
with readers of each format's published structure."""

import csv
import json
import os

import pytest

from support.datasets import read_coco, read_voc, read_yolo
from support.reviewed import ADDED, ADDED_IN_TRUTH, MARKUP_NAME, review
from talvaro_inspect.errors import ExportError
from talvaro_inspect.review.model import Origin, ReviewBox, ReviewPhotograph, State, Verdict
from talvaro_inspect.review.signoff import Reviewed
from talvaro_inspect.review.store import Store
from talvaro_inspect.review.truth import CORRECTIONS, SIGNOFF, correction, reviewed_truth, write_reviewed_exports

FORMATS = ["coco", "yolo", "voc"]


def coco_boxes(folder, sizes):
    return {name: sorted((label, (x, y, x + w, y + h)) for label, (x, y, w, h), _ in boxes)
            for name, (_, boxes) in read_coco(folder).items()}


def yolo_boxes(folder, sizes):
    found = {}
    for name, boxes in read_yolo(folder).items():
        width, height = sizes[name]
        found[name] = sorted((label, (round((x - w / 2) * width), round((y - h / 2) * height),
                                      round((x + w / 2) * width), round((y + h / 2) * height)))
                             for label, x, y, w, h in boxes)
    return found


def voc_boxes(folder, sizes):
    return {name: sorted((label, (left - 1, top - 1, right, bottom)) for label, left, top, right, bottom in boxes)
            for name, (_, _, _, boxes) in read_voc(folder).items()}


READERS = {"coco": coco_boxes, "yolo": yolo_boxes, "voc": voc_boxes}


@pytest.fixture()
def reviewed(networks, site, tmp_path, database):
    done = review(networks, site, tmp_path / "summary", database)
    yield done
    done.store.close()


def test_the_reviewed_truth_holds_what_the_reviewers_decided(reviewed, tmp_path):
    """Accepted boxes as predicted, a moved one where it was moved to, a
    relabelled one with its new label, an added one in whole pixels;
    rejected ones nowhere; only signed-off photographs; in every format."""
    predicted = reviewed.predicted["switchboard.jpg"]
    expected = {
        "switchboard.jpg": sorted([("breaker", predicted["breaker"][0]), ("junction", reviewed.moved_junction),
                                   ("fan", predicted["busway"][0]), (ADDED[0], ADDED_IN_TRUTH)]),
        "wall.jpg": [], MARKUP_NAME: []}
    sizes = {p.name: (p.width, p.height) for p in reviewed.store.photographs()}
    write_reviewed_exports(reviewed.store, FORMATS, str(tmp_path / "out"))
    for name, read in READERS.items():
        assert read(str(tmp_path / "out" / name), sizes) == expected, name
    coco = read_coco(str(tmp_path / "out" / "coco"))
    scores = {label: score for label, _, score in coco["switchboard.jpg"][1]}
    (breaker,) = reviewed.boxes("switchboard.jpg", "breaker")
    (busway,) = reviewed.boxes("switchboard.jpg", "busway")
    assert (scores["breaker"], scores["fan"], scores[ADDED[0]]) == (breaker.score, busway.score, 1.0)


def test_photographs_still_under_review_are_left_out_and_named(reviewed, tmp_path):
    """Each export's left-out.txt names the photographs not signed off, and
    why; the Exports returned say the same."""
    written = write_reviewed_exports(reviewed.store, FORMATS, str(tmp_path / "out"))
    site = reviewed.site
    expected = [(str(site / "yard.png"), "not marked done by a reviewer"),
                (str(site / "room 2" / "panel.jpg"), "marked done with 1 box undecided")]
    for export in written[:len(FORMATS)]:
        assert sorted((item.path, item.reason) for item in export.left_out) == sorted(expected)
        with open(os.path.join(export.folder, "left-out.txt")) as text:
            assert sorted(tuple(line.split("\t")) for line in text.read().splitlines()) == sorted(expected)
    assert [export.folder for export in written] == [
        str(tmp_path / "out" / name) for name in (*FORMATS, CORRECTIONS, SIGNOFF)]


def test_the_corrections_hold_every_box_with_its_verdict_and_both_places(reviewed, tmp_path):
    write_reviewed_exports(reviewed.store, ["coco"], str(tmp_path / "out"))
    folder = tmp_path / "out" / CORRECTIONS
    document = json.loads((folder / "corrections.json").read_text())
    with open(folder / "corrections.csv", newline="") as data:
        rows = list(csv.DictReader(data))
    boxes = document["boxes"]
    assert len(rows) == len(boxes) == sum(len(v) for names in reviewed.predicted.values() for v in names.values()) + 1
    by_label = {(b["name"], b["label"] or b["reviewed_label"]): b for b in boxes}
    predicted = reviewed.predicted["switchboard.jpg"]
    busway = by_label["switchboard.jpg", "busway"]
    assert (busway["verdict"], busway["predicted_box"], busway["reviewed_label"], busway["reviewed_box"],
            busway["reviewer"]) == ("corrected", list(predicted["busway"][0]), "fan", list(predicted["busway"][0]),
                                    "ann")
    junction = by_label["switchboard.jpg", "junction"]
    assert (junction["predicted_box"], junction["reviewed_label"], junction["reviewed_box"]) == (
        list(predicted["junction"][0]), "junction", list(reviewed.moved_junction))
    mc = by_label["switchboard.jpg", "mc"]
    assert (mc["verdict"], mc["reviewed_box"], mc["score"]) == ("rejected", None, pytest.approx(float(mc["score_text"])))
    added = by_label["switchboard.jpg", ADDED[0]]
    assert (added["origin"], added["label"], added["predicted_box"], added["reviewed_box"], added["reviewer"]) == (
        "added", None, None, list(ADDED_IN_TRUTH), "bob")
    assert by_label["room 2/panel.jpg", "junction"]["verdict"] == "undecided"
    assert all(b["changed"] for b in boxes if b["verdict"] != "undecided")
    # the CSV says the same, a row per box in the same order
    assert [(r["name"], r["verdict"], r["label"], r["reviewed label"]) for r in rows] == [
        (b["name"], b["verdict"], b["label"] or "", b["reviewed_label"] or "") for b in boxes]
    row = next(r for r in rows if r["label"] == "busway")
    assert ([row[k] for k in ("left", "top", "right", "bottom")]
            == [row["reviewed " + k] for k in ("left", "top", "right", "bottom")]
            == [str(round(v)) for v in predicted["busway"][0]])


def test_an_export_replaces_its_own_folders_and_no_other(reviewed, tmp_path):
    """A folder of an export's names that the tool did not make stops the
    export before anything is written; the tool's own earlier export is
    replaced whole by one with the review as it is now."""
    out = tmp_path / "out"
    (out / "voc").mkdir(parents=True)
    (out / "voc" / "mine.txt").write_text("not the tool's")
    with pytest.raises(ExportError, match="not made by talvaro-inspect"):
        write_reviewed_exports(reviewed.store, FORMATS, str(out))
    assert sorted(os.listdir(out)) == ["voc"] and os.listdir(out / "voc") == ["mine.txt"]

    (out / "voc" / "mine.txt").unlink()
    (out / "voc").rmdir()
    write_reviewed_exports(reviewed.store, FORMATS, str(out))
    assert "room 2/panel.jpg" not in read_coco(str(out / "coco"))
    (junction,) = reviewed.boxes("room 2/panel.jpg", "junction")
    reviewed.store.decide(junction.id, junction.version, Verdict.REJECTED, "ann")
    write_reviewed_exports(reviewed.store, FORMATS, str(out))
    assert [label for label, _, _ in read_coco(str(out / "coco"))["room 2/panel.jpg"][1]] == ["breaker", "breaker"]
    assert not (out / "coco" / "left-out.txt").read_text().count("panel")
    assert not [name for name in os.listdir(out) if name.startswith(".")]


def test_exports_at_once_take_turns_and_none_is_refused(reviewed, tmp_path):
    """Eight exports into one folder at the same moment, each in a process
    of its own: every one is written, none taken for a folder the tool did
    not make, and the folder ends whole."""
    import multiprocessing

    out = str(tmp_path / "out")
    write_reviewed_exports(reviewed.store, FORMATS, out)
    context = multiprocessing.get_context("fork")
    start, results = context.Barrier(8), context.Queue()

    def export():
        start.wait(60)
        try:
            with Store.open(str(reviewed.summary_dir), reviewed.database) as store:
                written = write_reviewed_exports(store, FORMATS, out)
            results.put([os.path.basename(e.folder) for e in written])
        except Exception as exc:  # noqa: BLE001  (the test says what)
            results.put("%s: %s" % (type(exc).__name__, exc))

    exporters = [context.Process(target=export) for _ in range(8)]
    for process in exporters:
        process.start()
    answers = [results.get(timeout=300) for _ in exporters]
    for process in exporters:
        process.join(60)
    assert answers == [[*FORMATS, CORRECTIONS, SIGNOFF]] * 8
    assert sorted(os.listdir(out)) == sorted([*FORMATS, CORRECTIONS, SIGNOFF])
    assert "switchboard.jpg" in read_coco(os.path.join(out, "coco"))


def test_exported_names_are_paths_below_the_site_whatever_is_signed_off(reviewed, tmp_path):
    """Only room 2/panel.jpg signed off, then the others too: its name in
    every export is its path below the site's folder both times."""
    store = reviewed.store
    for name in ("switchboard.jpg", "wall.jpg", MARKUP_NAME):
        p = reviewed.photograph(name)
        store.mark_done(p.id, p.version, "bob", done=False)
    (junction,) = reviewed.boxes("room 2/panel.jpg", "junction")
    store.decide(junction.id, junction.version, Verdict.ACCEPTED, "ann")
    write_reviewed_exports(store, FORMATS, str(tmp_path / "one"))
    assert list(read_coco(str(tmp_path / "one" / "coco"))) == ["room 2/panel.jpg"]
    assert os.path.islink(tmp_path / "one" / "voc" / "JPEGImages" / "room 2" / "panel.jpg")
    assert os.path.isfile(tmp_path / "one" / "yolo" / "labels" / "room 2" / "panel.txt")
    for name in ("switchboard.jpg", "wall.jpg"):
        p = reviewed.photograph(name)
        store.mark_done(p.id, p.version, "bob")
    write_reviewed_exports(store, FORMATS, str(tmp_path / "all"))
    assert sorted(read_coco(str(tmp_path / "all" / "coco"))) == ["room 2/panel.jpg", "switchboard.jpg", "wall.jpg"]


def test_a_box_a_reviewer_drew_and_then_rejected_is_no_truth(reviewed, tmp_path):
    store = reviewed.store
    wall = reviewed.photograph("wall.jpg")
    drawn = store.add_box(wall.id, "fan", (10, 10, 60, 60), "ann")
    store.decide(drawn.id, drawn.version, Verdict.REJECTED, "bob")
    assert reviewed.photograph("wall.jpg").state.value == "done"
    write_reviewed_exports(store, FORMATS, str(tmp_path / "out"))
    sizes = {p.name: (p.width, p.height) for p in store.photographs()}
    for name, read in READERS.items():
        assert read(str(tmp_path / "out" / name), sizes)["wall.jpg"] == [], name
    rows = json.loads((tmp_path / "out" / CORRECTIONS / "corrections.json").read_text())["boxes"]
    assert [(b["origin"], b["verdict"]) for b in rows if b["box"] == drawn.id] == [("added", "rejected")]


@pytest.mark.parametrize("moved, truth", [
    ((10.4, 20.6, 50.5, 61.5), (10, 21, 50, 62)),      # halves to even, as the detectors' boxes come
    ((-7.2, -0.4, 30.0, 40.7), (0, 0, 30, 41)),         # off the image: within it
    ((600.2, 400.0, 700.9, 520.3), (600, 400, 640, 480)),
])
@pytest.mark.parametrize("origin", [Origin.PREDICTED, Origin.ADDED])
def test_a_box_a_reviewer_moved_or_drew_is_in_whole_pixels_within_the_photograph(origin, moved, truth):
    """Whatever the store holds (an older review kept what was drawn), the
    truth holds whole pixels inside the photograph (640 x 480)."""
    photograph = ReviewPhotograph(id=1, path="/s/a.jpg", name="a.jpg", video=None, time=None, status="inspected",
                                  failure=None, damaged=None, width=640, height=480, state=State.DONE,
                                  done_by="ann", done_at="2026-12-25T10:00:00Z", version=2)
    predicted = origin is Origin.PREDICTED
    box = ReviewBox(id=1, photograph_id=1, origin=origin, label="fan", score=0.5 if predicted else None,
                    score_text="0.5" if predicted else None, box=(100, 100, 200, 200) if predicted else moved,
                    verdict=Verdict.CORRECTED if predicted else Verdict.ACCEPTED, reviewed_label=None,
                    reviewed_box=moved if predicted else None, version=2, reviewer="ann",
                    changed="2026-12-25T10:00:00Z", earlier=False)
    summary, left_out = reviewed_truth([Reviewed(photograph, [box])])
    assert left_out == []
    (detection,) = summary.photographs[0].detections
    assert detection.record.box == truth and all(type(v) is int for v in detection.record.box)
    assert correction(box, photograph).reviewed_box == truth


def test_a_fractional_move_through_the_store_is_exported_in_whole_pixels(reviewed, tmp_path):
    store = reviewed.store
    (breaker,) = reviewed.boxes("switchboard.jpg", "breaker")
    left, top, right, bottom = breaker.box
    store.decide(breaker.id, store.box(breaker.id).version, Verdict.CORRECTED, "ann",
                 box=(left + 0.4, top - 0.6, right + 1.6, bottom + 2.4))
    write_reviewed_exports(store, ["coco"], str(tmp_path / "out"))
    boxes = coco_boxes(str(tmp_path / "out" / "coco"), {})["switchboard.jpg"]
    assert ("breaker", (left, top - 1, right + 2, bottom + 2)) in boxes
