"""The files of an evaluation: the JSON and CSV figures, the pictures, the
self-contained page, and the folder written whole or not at all."""

import base64
import csv
import html.parser
import json
import os
import re

import cv2
import numpy as np
import pytest

from talvaro_inspect.evaluation import files, pictures
from talvaro_inspect.evaluation.comparison import compare
from talvaro_inspect.evaluation.metrics import evaluate
from talvaro_inspect.evaluation.model import Unmatched

from support.evaluations import NOTHING_UNMATCHED, sample

NASTY = "<script>alert(1)</script>.jpg"


def an_evaluation(unmatched=NOTHING_UNMATCHED, extra_fan=False, max_detections=100):
    """Two photographs: a breaker found and one taken for an mc, a busway
    missed, a fan found twice (and a fan where there is none, with
    `extra_fan`); the name of the second is markup."""
    fans = [("fan", 0.9, (0, 0, 10, 10))] + [("fan", 0.95, (40, 40, 50, 50))] * extra_fan
    samples = [
        sample("a.jpg", [("breaker", (0, 0, 10, 10)), ("breaker", (20, 0, 30, 10)), ("busway", (0, 50, 40, 60))],
               [("breaker", 0.9, (0, 0, 10, 10)), ("mc", 0.8, (20, 0, 30, 10))]),
        sample(NASTY, [("fan", (0, 0, 10, 10))], fans + [("fan", 0.7, (1, 0, 11, 10))]),
    ]
    return evaluate(samples, unmatched, None, max_detections)


class Images(html.parser.HTMLParser):
    """Every URL a page refers to, and its images as (alt, bytes)."""

    def __init__(self, text):
        super().__init__()
        self.references, self.images = [], []
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        for name in ("src", "href", "data", "srcset", "action"):
            if name in attrs:
                self.references.append(attrs[name])
        if tag == "img":
            head, data = attrs["src"].split(",", 1)
            assert head == "data:image/png;base64"
            self.images.append((attrs["alt"], base64.b64decode(data), int(attrs["width"]), int(attrs["height"])))


def decoded(png):
    image = cv2.imdecode(np.frombuffer(png, np.uint8), cv2.IMREAD_UNCHANGED)
    assert image is not None
    return image


def test_the_json_and_csv_hold_every_figure(tmp_path):
    evaluation = an_evaluation(Unmatched(("gone.jpg",), ("/site/extra.jpg",), {"person": 2}, ("/site/bad.jpg",)))
    written = files.write_evaluation(evaluation, str(tmp_path / "out"), "summary", "truth.json")
    assert [os.path.basename(p) for p in written] == list(files.EVALUATION_FILES)
    values = json.loads((tmp_path / "out" / files.EVALUATION_JSON).read_text())
    assert values["kind"] == "evaluation" and values["tool"] == "talvaro-inspect"
    by_label = {f["label"]: f for f in values["labels"]}
    assert by_label["breaker"]["true_positives"] == 1 and by_label["breaker"]["misses"] == 1
    assert by_label["fan"]["false_positives"] == 1 and by_label["fan"]["precision"] == 0.5
    assert by_label["mc"]["ap50"] is None and by_label["mc"]["false_positives"] == 1
    assert len(by_label["breaker"]["curve"]) == 101
    assert values["overall"]["misses"] == evaluation.overall.misses == 2
    assert values["confusion"]["breaker"]["mc"] == 1
    assert values["unmatched"] == {"only_in_truth": ["gone.jpg"], "only_in_summary": ["/site/extra.jpg"],
                                   "unknown_labels": {"person": 2}, "not_evaluated": ["/site/bad.jpg"],
                                   "other_size": [], "unknown_detections": {}, "unlabelled": []}
    assert (values["max_detections"], values["capped"]) == (100, [])
    assert [p["name"] for p in values["photographs"]] == ["a.jpg", NASTY]

    with open(tmp_path / "out" / files.EVALUATION_CSV, newline="") as table:
        rows = list(csv.DictReader(table))
    assert [r["label"] for r in rows] == ["breaker", "mc", "junction", "busway", "transformer", "fan", "all"]
    for row, figures in zip(rows, (*evaluation.labels, evaluation.overall)):
        assert float(row["recall"] or "nan") == pytest.approx(figures.recall if figures.recall is not None
                                                              else float("nan"), nan_ok=True)
        assert row["ap50"] == ("" if figures.ap50 is None else repr(figures.ap50))
        assert int(row["false_positives"]) == figures.false_positives
    with open(tmp_path / "out" / files.PHOTOGRAPHS_CSV, newline="") as table:
        photographs = list(csv.DictReader(table))
    assert [(p["name"], p["false_positives"], p["misses"]) for p in photographs] == [("a.jpg", "1", "2"),
                                                                                     (NASTY, "1", "0")]


def test_the_page_is_self_contained_and_escapes_names(tmp_path):
    evaluation = an_evaluation(Unmatched((NASTY,), (), {"<b>x</b>": 1}, ()))
    files.write_evaluation(evaluation, str(tmp_path / "out"), "summary", "truth.json")
    page = (tmp_path / "out" / files.EVALUATION_HTML).read_text()
    assert "<script>" not in page and "<b>" not in page
    assert "&lt;script&gt;alert(1)&lt;/script&gt;.jpg" in page
    parsed = Images(page)
    assert all(reference.startswith("data:image/png;base64,") for reference in parsed.references)
    assert not re.search(r"https?:|file:|url\(", page)
    sizes = {alt: (width, height) for alt, _, width, height in parsed.images}
    assert sizes == {"precision-recall curves": pictures.pixel_size(pictures.CURVES_SIZE),
                     "confusion matrix": pictures.pixel_size(pictures.CONFUSION_SIZE)}
    for alt, png, width, height in parsed.images:
        assert decoded(png).shape[:2] == (height, width)
        assert png == (tmp_path / "out" / (files.CURVES_PNG if alt.startswith("precision")
                                           else files.CONFUSION_PNG)).read_bytes()


def test_what_was_left_out_is_in_the_json_and_on_the_page(tmp_path):
    """Detections of labels that are not the module's, photographs the
    truth lacks left out as asked, and the photographs with more detections
    of a label than were judged."""
    unmatched = Unmatched((), (), {}, (), unknown_detections={"<i>person</i>": 3}, unlabelled=("/site/x.jpg",))
    evaluation = an_evaluation(unmatched, max_detections=1)
    files.write_evaluation(evaluation, str(tmp_path / "out"), "summary", "truth.json")
    values = json.loads((tmp_path / "out" / files.EVALUATION_JSON).read_text())
    assert values["unmatched"]["unknown_detections"] == {"<i>person</i>": 3}
    assert values["unmatched"]["unlabelled"] == ["/site/x.jpg"]
    assert (values["max_detections"], values["capped"]) == (1, [NASTY])
    page = (tmp_path / "out" / files.EVALUATION_HTML).read_text()
    for sentence, name in [
            ("3 detections have labels that are not one of the module&#x27;s labels, left out",
             "&lt;i&gt;person&lt;/i&gt; (3)"),
            ("1 photograph of the summary is not in the truth, left out: only the photographs the truth covers "
             "are judged", "/site/x.jpg"),
            ("1 photograph has more than 1 detection of a label: the 1 highest-scored of each label judged, as "
             "COCO&#x27;s evaluation does", "&lt;script&gt;alert(1)&lt;/script&gt;.jpg")]:
        assert "<p>%s:</p><ul><li>%s</li></ul>" % (sentence, name) in page


def test_the_pictures_are_the_same_bytes_for_the_same_figures(tmp_path):
    evaluation = an_evaluation()
    curves = pictures.precision_recall_png([("first", evaluation.labels)])
    assert curves == pictures.precision_recall_png([("first", evaluation.labels)])
    assert curves != pictures.precision_recall_png([("first", an_evaluation(extra_fan=True).labels)])
    confusion = pictures.confusion_png(evaluation.confusion)
    assert confusion == pictures.confusion_png(evaluation.confusion)
    for png in (curves, confusion):
        assert b"tEXt" not in png and b"iTXt" not in png and b"tIME" not in png  # no software name, no time
        assert decoded(png).ndim == 3


def test_the_confusion_picture_shows_its_counts():
    """A matrix with more in a cell is drawn otherwise: the counts are in it."""
    evaluation = an_evaluation()
    more = {truth: dict(row) for truth, row in evaluation.confusion.items()}
    more["breaker"]["mc"] += 1
    assert pictures.confusion_png(more) != pictures.confusion_png(evaluation.confusion)


def test_an_earlier_evaluation_is_replaced_whole(tmp_path):
    folder = tmp_path / "out"
    files.write_evaluation(an_evaluation(), str(folder), "summary", "truth.json")
    (folder / ".left-by-a-crash.tmp").write_text("")
    files.write_evaluation(an_evaluation(extra_fan=True), str(folder), "summary", "truth.json")
    values = json.loads((folder / files.EVALUATION_JSON).read_text())
    assert {f["label"]: f["false_positives"] for f in values["labels"]}["fan"] == 2
    assert sorted(os.listdir(folder)) == sorted(files.EVALUATION_FILES)
    assert [n for n in os.listdir(tmp_path) if n != "out"] == []
    assert oct(os.stat(folder).st_mode & 0o777) == oct(0o777 & ~current_umask())


def current_umask():
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


@pytest.mark.parametrize("content", [
    {"notes.txt": "mine"},                                            # a folder of the user's
    {files.EVALUATION_JSON: "{}", "notes.txt": "mine"},               # an evaluation's name among others
    {files.EVALUATION_JSON: json.dumps({"tool": "other", "kind": "evaluation"})},
    {files.EVALUATION_JSON: json.dumps({"tool": "talvaro-inspect", "kind": "comparison"})},
])
def test_a_folder_the_tool_did_not_write_is_left_alone(tmp_path, content):
    folder = tmp_path / "out"
    folder.mkdir()
    for name, text in content.items():
        (folder / name).write_text(text)
    with pytest.raises(FileExistsError):
        files.write_evaluation(an_evaluation(), str(folder), "summary", "truth.json")
    assert {name: (folder / name).read_text() for name in os.listdir(folder)} == content
    assert os.listdir(tmp_path) == ["out"]


def test_an_empty_folder_is_taken(tmp_path):
    (tmp_path / "out").mkdir()
    files.write_evaluation(an_evaluation(), str(tmp_path / "out"), "summary", "truth.json")
    assert sorted(os.listdir(tmp_path / "out")) == sorted(files.EVALUATION_FILES)


def test_the_comparison_files_hold_both_runs_and_the_change(tmp_path):
    first, second = an_evaluation(), an_evaluation(extra_fan=True)
    comparison = compare(first, second)
    written = files.write_comparison(comparison, str(tmp_path / "out"), ("a", "b"), "truth.json")
    assert [os.path.basename(p) for p in written] == list(files.COMPARISON_FILES)
    values = json.loads((tmp_path / "out" / files.COMPARISON_JSON).read_text())
    change = {c["label"]: c for c in values["change"]}
    assert change["fan"]["false_positives"] == 1
    assert change["fan"]["precision"] == pytest.approx(1 / 3 - 1 / 2)
    assert change["mc"]["ap50"] is None
    assert [d["name"] for d in values["disagreements"]] == [NASTY]
    assert values["second"]["labels"][5]["false_positives"] == 2
    with open(tmp_path / "out" / files.COMPARISON_CSV, newline="") as table:
        rows = {(r["label"], r["figure"]): r for r in csv.DictReader(table)}
    assert (rows[("fan", "false_positives")]["first"], rows[("fan", "false_positives")]["second"],
            rows[("fan", "false_positives")]["change"]) == ("1", "2", "1")
    page = (tmp_path / "out" / files.COMPARISON_HTML).read_text()
    assert "<script>" not in page
    parsed = Images(page)
    assert len(parsed.images) == 3 and all(r.startswith("data:image/png;base64,") for r in parsed.references)
