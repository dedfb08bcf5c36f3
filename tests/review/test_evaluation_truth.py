"""Truth read from COCO, Pascal VOC and YOLO and from another summary,
matched to the summary's photographs; what is left unmatched is listed;
truth that cannot be read is one sentence; the batch's own exports, read as
truth for the same batch, give every figure 1."""

import json

import pytest

from support.batch import EXPECTED, SITE as SITE_PICTURES, run_tool, write_picture
from support.evaluations import photograph, summary_of
from talvaro_inspect.errors import InspectError
from talvaro_inspect.evaluation import metrics, truth
from talvaro_inspect.evaluation.model import CROWD, DIFFICULT, TruthBox, TruthError
from talvaro_inspect.results.summary import FAILED
from talvaro_inspect.results.summary_reader import read_summary


def coco(tmp_path, images, annotations, categories=({"id": 7, "name": "breaker"}, {"id": 3, "name": "fan"})):
    path = tmp_path / "truth.json"
    path.write_text(json.dumps({"images": list(images), "annotations": list(annotations),
                                "categories": list(categories)}))
    return path


def write(path, content):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(content if isinstance(content, bytes) else content.encode())
    return path


def voc_file(filename, objects, size=(640, 480)):
    items = "".join(
        "<object><name>%s</name><difficult>%d</difficult><bndbox><xmin>%s</xmin><ymin>%s</ymin>"
        "<xmax>%s</xmax><ymax>%s</ymax></bndbox></object>" % (name, difficult, *corners)
        for name, corners, difficult in objects)
    return ("<annotation><folder>x</folder><filename>%s</filename><size><width>%d</width><height>%d</height>"
            "<depth>3</depth></size>%s</annotation>" % (filename, size[0], size[1], items))


def by_photograph(samples):
    return {s.photograph: s for s in samples}


SITE = summary_of(photograph("/site/a.jpg", [("breaker", .9, (10, 20, 110, 220))]),
                  photograph("/site/room/b.jpg"),
                  photograph("/site/c.jpg"),
                  photograph("/site/broken.jpg", status=FAILED))


def test_coco_truth_is_matched_by_file_name_and_what_is_left_is_listed(tmp_path):
    path = coco(tmp_path, [
        {"id": 1, "file_name": "a.jpg", "width": 640, "height": 480},
        {"id": 2, "file_name": "photos/b.jpg", "width": 640, "height": 480},
        {"id": 3, "file_name": "gone.jpg"},
        {"id": 4, "file_name": "broken.jpg"},
    ], [
        {"id": 1, "image_id": 1, "category_id": 7, "bbox": [10, 20, 100, 200.5]},
        {"id": 2, "image_id": 1, "category_id": 3, "bbox": [0, 0, 50, 50], "iscrowd": 1},
        {"id": 3, "image_id": 2, "category_id": 9, "bbox": [0, 0, 5, 5]},
        {"id": 4, "image_id": 2, "category_id": 9, "bbox": [5, 5, 5, 5]},
        {"id": 5, "image_id": 3, "category_id": 7, "bbox": [1, 1, 5, 5]},
    ], categories=[{"id": 7, "name": "breaker"}, {"id": 3, "name": "fan"}, {"id": 9, "name": "cable"}])
    samples, unmatched = truth.read_truth(str(path), SITE)
    found = by_photograph(samples)
    assert list(found) == ["/site/a.jpg", "/site/room/b.jpg"]
    a = found["/site/a.jpg"]
    assert a.name == "a.jpg"
    assert a.truth == (TruthBox("breaker", (10, 20, 110, 220.5)), TruthBox("fan", (0, 0, 50, 50), CROWD))
    assert [(p.label, p.score, p.box) for p in a.predictions] == [("breaker", .9, (10, 20, 110, 220))]
    assert (found["/site/room/b.jpg"].name, found["/site/room/b.jpg"].truth) == ("photos/b.jpg", ())
    assert unmatched.only_in_truth == ("gone.jpg",)
    assert unmatched.only_in_summary == ("/site/c.jpg",)
    assert unmatched.unknown_labels == {"cable": 2}
    assert unmatched.not_evaluated == ("/site/broken.jpg",)
    assert unmatched.other_size == ()


def test_truth_is_matched_by_path_below_a_root_where_file_names_are_shared(tmp_path):
    site = summary_of(photograph("/site/north/panel.jpg"), photograph("/site/south/panel.jpg"))
    path = coco(tmp_path, [{"id": 1, "file_name": "/site/north/panel.jpg"}, {"id": 2, "file_name": "south\\panel.jpg"}],
                [{"id": 1, "image_id": 2, "category_id": 7, "bbox": [1, 2, 3, 4]}])
    with pytest.raises(TruthError) as raised:
        truth.read_truth(str(path), site)
    assert "/site/north/panel.jpg" in str(raised.value) and "/site/south/panel.jpg" in str(raised.value)
    samples, unmatched = truth.read_truth(str(path), site, root="/site")
    assert [(s.photograph, s.name, len(s.truth)) for s in samples] == [
        ("/site/north/panel.jpg", "north/panel.jpg", 0), ("/site/south/panel.jpg", "south/panel.jpg", 1)]
    assert not unmatched.anything


ORDERED = [photograph("/site/a.jpg"), photograph("/site/room/b.jpg"), photograph("/site/c.jpg")]


def coco_in_id_order(tmp_path):
    """c.jpg, b.jpg, a.jpg by their ids, listed otherwise."""
    return str(coco(tmp_path, [{"id": 30, "file_name": "a.jpg"}, {"id": 4, "file_name": "c.jpg"},
                               {"id": 12, "file_name": "b.jpg"}], []))


def voc_in_path_order(tmp_path):
    """a.jpg, c.jpg, room/b.jpg by their files' paths."""
    for name in ("c", "a", "room/b"):
        write(tmp_path / "voc" / "Annotations" / (name + ".xml"), voc_file(name.split("/")[-1] + ".jpg", []))
    return str(tmp_path / "voc")


@pytest.mark.parametrize("read, expected", [
    (lambda tmp_path, site: truth.read_truth(coco_in_id_order(tmp_path), site), ["c.jpg", "b.jpg", "a.jpg"]),
    (lambda tmp_path, site: truth.read_truth(voc_in_path_order(tmp_path), site, root="/site"),
     ["a.jpg", "c.jpg", "room/b.jpg"]),
    (lambda tmp_path, site: truth.truth_from_summary(summary_of(*ORDERED[::-1]), site),
     ["c.jpg", "room/b.jpg", "a.jpg"]),
], ids=["COCO by image id", "VOC by path", "a reviewed summary in its order"])
def test_photographs_come_in_the_truths_order_whatever_the_order_of_the_batch(tmp_path, read, expected):
    """The truth's order of its images is the order of equal scores: the
    order the batch was given its photographs must change nothing."""
    for order in (ORDERED, ORDERED[::-1], ORDERED[1:] + ORDERED[:1]):
        samples, _ = read(tmp_path, summary_of(*order))
        assert [s.name for s in samples] == expected


def test_detections_with_labels_that_are_not_the_modules_are_counted_and_left_out(tmp_path):
    site = summary_of(photograph("/site/a.jpg", [("breaker", .9, (0, 0, 9, 9)), ("person", .8, (0, 0, 5, 5)),
                                                 ("dog", .7, (1, 1, 5, 5)), ("person", .6, (2, 2, 5, 5))]),
                      photograph("/site/c.jpg", [("person", .5, (0, 0, 5, 5))]),
                      photograph("/site/room/b.jpg", [("person", .5, (0, 0, 5, 5))]))
    path = coco(tmp_path, [{"id": 1, "file_name": "a.jpg"}, {"id": 2, "file_name": "c.jpg"}], [])
    samples, unmatched = truth.read_truth(str(path), site)
    assert [(s.name, [p.label for p in s.predictions]) for s in samples] == [("a.jpg", ["breaker"]), ("c.jpg", [])]
    # b.jpg is not judged: its detection is no part of the figures to leave out
    assert unmatched.unknown_detections == {"dog": 1, "person": 3}
    assert unmatched.only_in_summary == ("/site/room/b.jpg",)


@pytest.mark.parametrize("labelled_only", [False, True])
def test_labelled_only_leaves_out_the_photographs_the_truth_lacks(tmp_path, labelled_only):
    site = summary_of(*SITE.photographs, photograph("/site/failed-unlabelled.jpg", status=FAILED))
    path = coco(tmp_path, [{"id": 1, "file_name": "a.jpg"}, {"id": 2, "file_name": "broken.jpg"},
                           {"id": 3, "file_name": "gone.jpg"}], [])
    samples, unmatched = truth.read_truth(str(path), site, labelled_only=labelled_only)
    assert [s.name for s in samples] == ["a.jpg"]
    # what the truth covers and cannot be judged stays so
    assert (unmatched.only_in_truth, unmatched.other_size) == (("gone.jpg",), ())
    if labelled_only:
        assert unmatched.unlabelled == ("/site/room/b.jpg", "/site/c.jpg", "/site/failed-unlabelled.jpg")
        assert (unmatched.only_in_summary, unmatched.not_evaluated) == ((), ("/site/broken.jpg",))
    else:
        assert unmatched.unlabelled == ()
        assert unmatched.only_in_summary == ("/site/room/b.jpg", "/site/c.jpg")
        assert unmatched.not_evaluated == ("/site/broken.jpg", "/site/failed-unlabelled.jpg")


def test_two_truth_entries_of_one_photograph_are_refused(tmp_path):
    path = coco(tmp_path, [{"id": 1, "file_name": "x/a.jpg"}, {"id": 2, "file_name": "y/a.jpg"}], [])
    with pytest.raises(TruthError, match="x/a.jpg and y/a.jpg"):
        truth.read_truth(str(path), SITE)


def test_truth_of_an_image_of_another_size_is_not_judged(tmp_path):
    path = coco(tmp_path, [{"id": 1, "file_name": "a.jpg", "width": 480, "height": 640}], [])
    samples, unmatched = truth.read_truth(str(path), SITE)
    assert samples == [] and unmatched.other_size == ("/site/a.jpg",)


def test_pascal_voc_truth_is_read_in_1_based_pixels_with_difficult_objects_ignored(tmp_path):
    folder = tmp_path / "voc"
    write(folder / "Annotations" / "a.xml", voc_file("a.jpg", [("breaker", (11, 21, 110, 220), 0),
                                                              ("fan", (1.5, 1, 50, 50), 1),
                                                              ("cable", (1, 1, 2, 2), 0)]))
    write(folder / "Annotations" / "room" / "b.xml", voc_file("b.jpg", [], size=(100, 100)))
    samples, unmatched = truth.read_truth(str(folder), SITE, root="/site")
    a = by_photograph(samples)["/site/a.jpg"]
    assert a.truth == (TruthBox("breaker", (10, 20, 110, 220)), TruthBox("fan", (0.5, 0, 50, 50), DIFFICULT))
    assert unmatched.unknown_labels == {"cable": 1}
    assert unmatched.other_size == ("/site/room/b.jpg",)
    assert unmatched.only_in_summary == ("/site/c.jpg",)


@pytest.mark.parametrize("names_file, text", [
    ("classes.txt", "fan\nbreaker\n"),
    ("obj.names", "fan\r\nbreaker\r\n\r\n"),
    ("data.yaml", "train: images/train\nnc: 2\nnames: ['fan', \"breaker\"]\n"),
    ("data.yaml", "path: .\nnames:\n  - fan\n  - breaker  # the first stage\nnc: 2\n"),
    ("data.yaml", "names:\n  0: fan\n  1: breaker\n"),
])
def test_yolo_truth_is_scaled_to_the_photographs_size(tmp_path, names_file, text):
    folder = tmp_path / "yolo"
    write(folder / names_file, text)
    write(folder / "labels" / "a.txt", "1 0.09375 0.25 0.15625 0.4166666667\n0 0.5 0.5 0.1 0.1\n\n")
    write(folder / "labels" / "room" / "b.txt", "")
    samples, unmatched = truth.read_truth(str(folder), SITE, root="/site")
    a = by_photograph(samples)["/site/a.jpg"]
    assert a.name == "a.jpg"
    assert [t.label for t in a.truth] == ["breaker", "fan"]
    assert a.truth[0].box == pytest.approx((10, 20, 110, 220))
    assert a.truth[1].box == pytest.approx((288, 216, 352, 264))
    assert by_photograph(samples)["/site/room/b.jpg"].truth == ()
    assert unmatched.only_in_summary == ("/site/c.jpg",)


def test_yolo_labels_beside_the_images_are_found_without_the_lists_of_images(tmp_path):
    folder = tmp_path / "yolo"
    write(folder / "classes.txt", "breaker\n")
    write(folder / "shot.1.txt", "0 0.5 0.5 1 1\n")
    write(folder / "train.txt", "data/shot.1.jpg\n")
    site = summary_of(photograph("/site/shot.jpg"), photograph("/site/shot.1.jpg"))
    samples, unmatched = truth.read_truth(str(folder), site)
    assert [(s.photograph, s.name, s.truth) for s in samples] == [
        ("/site/shot.1.jpg", "shot.1.jpg", (TruthBox("breaker", (0, 0, 640, 480)),))]
    assert (unmatched.only_in_truth, unmatched.only_in_summary) == ((), ("/site/shot.jpg",))


@pytest.mark.parametrize("kind, content", [
    ("coco", "{not json"),
    ("coco", '{"images": [{"id": 1, "file_name": "a.jpg"}], "annotations": [], "categories": [{"id": 1}]}'),
    ("coco", '{"images": [{"id": 1, "file_name": "a.jpg"}], "categories": [],'
             ' "annotations": [{"image_id": 1, "category_id": 1, "bbox": [0, 0, 1, 1]}]}'),
    ("coco", '{"images": [], "categories": [{"id": 1, "name": "fan"}],'
             ' "annotations": [{"image_id": 5, "category_id": 1, "bbox": [0, 0, 1, 1]}]}'),
    ("coco", '{"images": [{"id": 1, "file_name": "a.jpg"}], "categories": [{"id": 1, "name": "fan"}],'
             ' "annotations": [{"image_id": 1, "category_id": 1, "bbox": [0, "x", 1, 1]}]}'),
    ("coco", '{"images": [{"id": 1, "file_name": "a.jpg"}, {"id": "2", "file_name": "b.jpg"}],'
             ' "categories": [], "annotations": []}'),
    ("voc", "<annotation><object><name>fan</name></object></annotation>"),
    ("voc", "<annotation><object><bndbox><xmin>a</xmin></bndbox></object></annotation>"),
    ("voc", "<annotation>"),
    ("voc", "<something/>"),
    ("yolo", "0 0.5 0.5 0.1\n"),
    ("yolo", "3 0.5 0.5 0.1 0.1\n"),
    ("yolo", "0 0.5 nan 0.1 0.1\n"),
    ("yolo", b"0 0.5 0.5 0.1 \xff\n"),
])
def test_truth_that_cannot_be_read_is_one_sentence(tmp_path, kind, content):
    if kind == "coco":
        path = write(tmp_path / "truth.json", content)
    elif kind == "voc":
        path = write(tmp_path / "voc" / "Annotations" / "a.xml", content).parent.parent
    else:
        path = write(tmp_path / "yolo" / "labels" / "a.txt", content).parent.parent
        write(path / "classes.txt", "fan\n")
    with pytest.raises(TruthError) as raised:
        truth.read_truth(str(path), SITE)
    assert isinstance(raised.value, InspectError) and "\n" not in str(raised.value)
    assert str(path) in str(raised.value)


@pytest.mark.parametrize("make", [
    lambda tmp_path: tmp_path / "nothing here",
    lambda tmp_path: (tmp_path / "empty").mkdir() or tmp_path / "empty",
    lambda tmp_path: write(tmp_path / "yolo" / "data.yaml", "nc: 2\n").parent,
])
def test_a_path_that_is_no_truth_is_refused(tmp_path, make):
    with pytest.raises(TruthError):
        truth.read_truth(str(make(tmp_path)), SITE)


def test_truth_from_a_reviewed_summary_is_matched_by_path():
    reviewed = summary_of(photograph("/site/a.jpg", [("breaker", .5, (10, 20, 110, 220)), ("mc", .5, (1, 1, 9, 9))]),
                          photograph("/site/room/b.jpg", status=FAILED),
                          photograph("/elsewhere/c.jpg"))
    samples, unmatched = truth.truth_from_summary(reviewed, SITE)
    assert [(s.photograph, s.name, s.truth) for s in samples] == [
        ("/site/a.jpg", "site/a.jpg", (TruthBox("breaker", (10, 20, 110, 220)), TruthBox("mc", (1, 1, 9, 9))))]
    assert unmatched.only_in_truth == ("elsewhere/c.jpg",)
    assert unmatched.only_in_summary == ("/site/room/b.jpg", "/site/c.jpg")


@pytest.fixture(scope="module")
def exported(networks, tmp_path_factory):
    """The site's batch with its COCO, YOLO and VOC exports."""
    root = tmp_path_factory.mktemp("exported") / "site"
    for relative, name in SITE_PICTURES.items():
        write_picture(root / relative, name)
    folder = root.parent / "summary"
    done = run_tool("--networks", networks, "-r", "--summary", folder, "--export", "coco,yolo,voc", root)
    assert done.returncode == 0, done.stderr
    return root, folder


@pytest.mark.parametrize("export, truth_path", [("coco", "coco/annotations.json"), ("coco", "coco"),
                                                ("yolo", "yolo"), ("voc", "voc")])
@pytest.mark.parametrize("by_root", [True, False])
def test_the_batchs_own_exports_as_truth_give_every_figure_1(exported, export, truth_path, by_root):
    root, folder = exported
    summary = read_summary(str(folder))
    samples, unmatched = truth.read_truth(str(folder / truth_path), summary, root=str(root) if by_root else None)
    assert not unmatched.anything
    assert sorted(s.name for s in samples) == sorted(EXPECTED)
    evaluation = metrics.evaluate(samples, unmatched, summary.provenance)
    present = {label for counts in EXPECTED.values() for label in counts}
    assert {f.label for f in evaluation.labels if f.truths} == present
    for f in evaluation.labels:
        if f.label in present:
            assert (f.precision, f.recall, f.ap50, f.ap50_95) == (1, 1, 1, 1), f
    assert evaluation.provenance == summary.provenance
    assert all(f.errors == 0 for f in evaluation.photographs)
