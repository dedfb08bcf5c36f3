"""--export coco,yolo,voc: each format read back by a reader written from
its published structure (tests/support/datasets.py), and its boxes drawn
onto the photograph: the same drawing as that of the module's log, and for
COCO, which keeps the scores, the module's annotated image itself."""

import errno
import json
import os
import shutil

import cv2
import numpy as np
import pytest
from lxml import etree

from talvaro_inspect.results.batch_lock import LOCK_NAME

from support import paths
from support.batch import picture, result_files, run_tool, summary_by_name, write_picture
from support.datasets import read_coco, read_voc, read_yolo
from support.drawing import draw_detection
from talvaro_inspect.atomic_file import replace_folder
from talvaro_inspect.labels import LABELS
from talvaro_inspect.results.exports import LeftOut, write_exports
from talvaro_inspect.results.summary import Photograph, Summary
from talvaro_inspect.wording import printable

# photographs below the site: painted ones in a lossless format, so that the
# module's annotated image can be drawn again exactly, and a real one
PAINTED = {"switchboard.png": ("switchboard", (416, 416)), "room 2/panel.png": ("panel", (832, 624)),
           "yard.png": ("yard", (640, 480)), "wall.png": ("wall", (416, 416))}
REAL = "throne.jpg"


@pytest.fixture(scope="module")
def exported(networks, tmp_path_factory):
    root = tmp_path_factory.mktemp("exports")
    site = root / "site"
    for name, (painted, size) in PAINTED.items():
        write_picture(site / name, painted, size)
    shutil.copy(paths.EXIF_PHOTO, site / REAL)
    done = run_tool("--networks", networks, "-r", "--no-progress", "--output", root / "out", "--export",
                    "coco,yolo,voc", site)
    assert done.returncode == 0, done.stderr
    assert done.stdout.endswith("exports: %s\n" % ", ".join(str(root / "out" / f) for f in ("coco", "yolo", "voc")))
    return site, root / "out"


def log_boxes(out, name):
    """[(label, score, (left, top, right, bottom))] of the module's log."""
    with open(result_files(out / name)[1]) as log:
        lines = [line.split("\t") for line in log.read().splitlines()]
    return [(label, float(score), tuple(int(v) for v in box.split(","))) for label, score, box in lines]


def drawn(site, name, boxes, scores=False):
    image = cv2.imread(str(site / name))
    for label, score, box in boxes:
        draw_detection(image, label, box, score if scores else None)
    return image


def coco_boxes(found, name):
    return [(label, score, (x, y, x + w, y + h)) for label, (x, y, w, h), score in found[name][1]]


def yolo_boxes(found, name, width, height):
    return [(label, None, (round((cx - w / 2) * width), round((cy - h / 2) * height),
                           round((cx + w / 2) * width), round((cy + h / 2) * height)))
            for label, cx, cy, w, h in found[name]]


def voc_boxes(found, name):
    return [(label, None, (xmin - 1, ymin - 1, xmax, ymax)) for label, xmin, ymin, xmax, ymax in found[name][3]]


NAMES = sorted(PAINTED) + [REAL]


@pytest.mark.parametrize("name", NAMES)
def test_coco(exported, name):
    site, out = exported
    found = read_coco(out / "coco")
    assert set(found) == set(NAMES)
    image = found[name][0]
    assert (image["width"], image["height"]) == cv2.imread(str(site / name)).shape[1::-1]
    assert image["path"] == str(site / name)
    with open(out / "coco" / "annotations.json") as data:
        assert [c["name"] for c in json.load(data)["categories"]] == list(LABELS)
    assert coco_boxes(found, name) == log_boxes(out, name)
    if name in PAINTED:  # drawn with its scores, it is the annotated image
        assert np.array_equal(drawn(site, name, coco_boxes(found, name), scores=True),
                              cv2.imread(result_files(out / name)[0]))


# COCO's category ids: 1 to 6, in the order the module writes its labels.
CATEGORY_IDS = {"breaker": 1, "mc": 2, "junction": 3, "busway": 4, "transformer": 5, "fan": 6}


def test_coco_numbers_the_categories_in_the_module_label_order(exported):
    site, out = exported
    with open(out / "coco" / "annotations.json") as data:
        document = json.load(data)
    assert [(c["id"], c["name"]) for c in document["categories"]] == [
        (number, label) for label, number in CATEGORY_IDS.items()]
    names = {image["id"]: image["file_name"] for image in document["images"]}
    found = {name: [] for name in NAMES}
    for a in document["annotations"]:
        found[names[a["image_id"]]].append((a["category_id"], a["bbox"]))
    expected = {name: [(CATEGORY_IDS[label], [left, top, right - left, bottom - top])
                       for label, _, (left, top, right, bottom) in log_boxes(out, name)] for name in NAMES}
    assert found == expected
    # every label is among the boxes, so that each id is checked
    assert {label for name in NAMES for label, _, _ in log_boxes(out, name)} == set(CATEGORY_IDS)


@pytest.mark.parametrize("name", NAMES)
def test_yolo(exported, name):
    site, out = exported
    found = read_yolo(out / "yolo")
    assert set(found) == set(NAMES)
    with open(out / "yolo" / "classes.txt") as names:
        assert names.read().splitlines() == list(LABELS)
    height, width = cv2.imread(str(site / name)).shape[:2]
    assert np.array_equal(drawn(site, name, yolo_boxes(found, name, width, height)),
                          drawn(site, name, log_boxes(out, name)))
    assert len(found[name]) == len(log_boxes(out, name))


@pytest.mark.parametrize("name", NAMES)
def test_voc(exported, name):
    site, out = exported
    found = read_voc(out / "voc")
    assert set(found) == set(NAMES)
    height, width = cv2.imread(str(site / name)).shape[:2]
    assert found[name][:3] == (width, height, None)
    assert voc_boxes(found, name) == [(label, None, box) for label, _, box in log_boxes(out, name)]
    assert np.array_equal(drawn(site, name, voc_boxes(found, name)), drawn(site, name, log_boxes(out, name)))


# Formats OpenCV writes here that the module's annotated image can be in;
# Pillow reads no header of the last three. TIFF among others also shows
# that the damage check's threads keep their files apart: when Pillow's TIFF
# decoder opened the photograph itself, it closed a descriptor a second time,
# which by then could be another photograph's.
EXTENSIONS = [".jpg", ".png", ".tif", ".bmp", ".webp", ".ppm", ".sr", ".hdr", ".pic", ".pfm"]


def test_photographs_of_every_format_are_exported_with_their_size(networks, tmp_path):
    size = (640, 480)
    names = ["switchboard-%s%s" % (extension[1:], extension) for extension in EXTENSIONS]
    for name in names:
        ok, data = cv2.imencode(os.path.splitext(name)[1], picture("switchboard", size))
        assert ok, name
        (tmp_path / "site").mkdir(exist_ok=True)
        (tmp_path / "site" / name).write_bytes(data.tobytes())
    done = run_tool("--networks", networks, "--no-progress", "--summary", tmp_path / "summary", "--export",
                    "coco,yolo,voc", tmp_path / "site")
    assert done.returncode == 0, done.stderr
    assert "leaves out" not in done.stderr
    summary = summary_by_name(tmp_path / "summary")
    assert {name: (summary[name]["width"], summary[name]["height"]) for name in names} == dict.fromkeys(names, size)
    coco = read_coco(tmp_path / "summary" / "coco")
    assert {name: (coco[name][0]["width"], coco[name][0]["height"]) for name in coco} == dict.fromkeys(names, size)
    assert set(read_yolo(tmp_path / "summary" / "yolo")) == set(names)
    voc = read_voc(tmp_path / "summary" / "voc")
    assert {name: voc[name][:2] for name in voc} == dict.fromkeys(names, size)


def test_the_images_of_an_export_are_links_to_the_photographs(exported):
    site, out = exported
    for folder in ("coco/images", "yolo/images", "voc/JPEGImages"):
        for name in NAMES:
            assert os.readlink(out / folder / name) == str(site / name)


def test_an_export_needs_a_folder_to_go_to(networks, site):
    done = run_tool("--networks", networks, "--export", "coco", site)
    assert done.returncode == 2
    assert "--export writes into the --summary folder or the --output folder" in done.stderr


def test_a_second_export_replaces_the_first_whole_and_leaves_other_folders(networks, site, tmp_path):
    summary = tmp_path / "summary"
    first = run_tool("--networks", networks, "--no-progress", "-r", "--summary", summary, "--export", "yolo", site)
    assert first.returncode == 0, first.stderr
    os.remove(site / "room 2" / "panel.jpg")
    (summary / "voc").mkdir()  # not an export of the tool: never replaced
    second = run_tool("--networks", networks, "--no-progress", "-r", "--summary", summary, "--export", "yolo,voc", site)
    assert second.returncode == 2
    assert second.stderr == ("talvaro-inspect: cannot write the export: %s exists and was not made by "
                             "talvaro-inspect\n" % (summary / "voc"))
    (summary / "voc").rmdir()
    third = run_tool("--networks", networks, "--no-progress", "-r", "--summary", summary, "--export", "yolo", site)
    assert third.returncode == 0, third.stderr
    assert set(read_yolo(summary / "yolo")) == {"switchboard.jpg", "wall.jpg", "yard.png"}
    assert [name for name in os.listdir(summary) if name.startswith(".") and name != LOCK_NAME] == []


@pytest.mark.parametrize("error", [errno.EXDEV, errno.EACCES, errno.EIO], ids=errno.errorcode.get)
def test_an_earlier_folder_stays_when_the_new_one_cannot_take_its_place(tmp_path, monkeypatch, error):
    """Only a folder in the way is moved aside; when the rename fails for
    another reason the earlier export stays as it was."""
    earlier, built = tmp_path / "coco", tmp_path / ".built"
    earlier.mkdir()
    (earlier / "annotations.json").write_text("earlier")
    built.mkdir()
    rename = os.rename

    def failing(source, target):
        if os.fspath(source) == str(built):
            raise OSError(error, os.strerror(error))
        rename(source, target)

    monkeypatch.setattr(os, "rename", failing)
    with pytest.raises(OSError) as raised:
        replace_folder(str(built), str(earlier), lambda folder: True)
    assert raised.value.errno == error
    assert (earlier / "annotations.json").read_text() == "earlier"


def test_a_photograph_whose_size_is_not_known_is_left_out_and_said(networks, site, tmp_path):
    """A photograph whose record and annotated image both fail to tell its
    size (a record of a version that did not keep it, an image no reader
    sizes): every export leaves it out and says so in its folder."""
    done = run_tool("--networks", networks, "--no-progress", "-r", "--summary", tmp_path / "s", site)
    assert done.returncode == 0, done.stderr
    photographs = []
    for name in ("wall.jpg", "switchboard.jpg"):
        given = str(site / name)
        annotated, log = result_files(given)
        photograph = Photograph(given, "inspected", annotated=annotated, log=log, given=given)
        if name == "switchboard.jpg":
            photograph.width, photograph.height = 416, 416
        photographs.append(photograph)
    written = write_exports(Summary(photographs), list(FORMATS), str(tmp_path / "out"))
    for export in written:
        assert export.left_out == [LeftOut(str(site / "wall.jpg"), "the size of its annotated image cannot be read")]
        with open(os.path.join(export.folder, "left-out.txt")) as listed:
            assert listed.read() == "%s\tthe size of its annotated image cannot be read\n" % (site / "wall.jpg")
    assert (set(read_coco(tmp_path / "out" / "coco")), set(read_yolo(tmp_path / "out" / "yolo")),
            set(read_voc(tmp_path / "out" / "voc"))) == ({"switchboard.jpg"},) * 3


FORMATS = ("coco", "yolo", "voc")


# -- names, written exactly or refused with the reason ---------------------

# name: (damaged, {format: why it refuses the name}); the damaged ones, cut
# short, are inspected with --accept-damaged and listed in YOLO's damaged.txt
NAMED = {
    "plain.jpg": (False, {}),
    "caf\u00e9 <&> \"quoted\" 'too'.jpg": (False, {}),
    "new\nline.jpg": (False, {}),
    "carriage\rreturn.jpg": (False, {}),
    "tab\tstop.jpg": (False, {}),
    "bell\x07.jpg": (False, {"voc": "its name holds \\x07, which XML 1.0 cannot hold"}),
    "escape\x1b[31m.jpg": (False, {"voc": "its name holds \\x1b, which XML 1.0 cannot hold"}),
    "cut short.jpg": (True, {}),
    "cut\nshort.jpg": (True, {"yolo": "its name holds \\n, which a line of damaged.txt cannot hold"}),
    "cut\rshort.jpg": (True, {"yolo": "its name holds \\r, which a line of damaged.txt cannot hold"}),
    "cut\tshort.jpg": (True, {"yolo": "its name holds \\t, which a line of damaged.txt cannot hold"}),
    "cut\x07short.jpg": (True, {"voc": "its name holds \\x07, which XML 1.0 cannot hold"}),
}


def kept_by(folder, names=NAMED):
    return {name for name, (_, refusals) in names.items() if folder not in refusals}


@pytest.fixture(scope="module")
def named(networks, tmp_path_factory):
    root = tmp_path_factory.mktemp("named")
    with open(paths.EXIF_PHOTO, "rb") as real:
        cut = real.read()[:20000]
    for name, (damaged, _) in NAMED.items():
        if damaged:
            (root / "site").mkdir(exist_ok=True)
            (root / "site" / name).write_bytes(cut)
        else:
            write_picture(root / "site" / name, "switchboard")
    done = run_tool("--networks", networks, "--no-progress", "--accept-damaged", "--output", "out", "--export",
                    ",".join(FORMATS), "site", cwd=root)
    assert done.returncode == 0, done.stderr
    return root / "site", root / "out", done.stderr


def test_coco_names_every_photograph_exactly(named):
    site, out, _ = named
    with open(out / "coco" / "annotations.json", encoding="ascii") as data:
        images = json.load(data)["images"]
    assert {image["file_name"] for image in images} == kept_by("coco") == set(NAMED)
    for image in images:
        assert os.readlink(out / "coco" / "images" / image["file_name"]) == image["path"] == str(site / image["file_name"])


def test_yolo_names_every_photograph_exactly_or_leaves_it_out(named):
    site, out, _ = named
    assert set(os.listdir(out / "yolo" / "images")) == kept_by("yolo")
    for name in kept_by("yolo"):
        assert os.readlink(out / "yolo" / "images" / name) == str(site / name)
        assert os.path.isfile(out / "yolo" / "labels" / (os.path.splitext(name)[0] + ".txt"))
    with open(out / "yolo" / "damaged.txt", encoding="utf-8") as listed:
        lines = [line.split("\t") for line in listed.read().splitlines()]
    assert all(len(fields) == 2 for fields in lines), lines
    assert {name for name, _ in lines} == {name for name in kept_by("yolo") if NAMED[name][0]}
    for name, reason in lines:
        assert os.readlink(out / "yolo" / "images" / name) == str(site / name)
        assert reason == "truncated image data"


def test_voc_names_every_photograph_exactly_or_leaves_it_out(named):
    site, out, _ = named
    found = set()
    for directory, _, files in os.walk(out / "voc" / "Annotations"):
        for file in files:
            root = etree.parse(os.path.join(directory, file)).getroot()
            name, path = root.findtext("filename"), root.findtext("path")
            assert os.readlink(out / "voc" / "JPEGImages" / name) == path == str(site / name)
            found.add(name)
    assert found == kept_by("voc")


def test_what_an_export_leaves_out_is_said_with_the_reason(named):
    site, out, stderr = named
    for folder in FORMATS:
        refused = {name: refusals[folder] for name, (_, refusals) in NAMED.items() if folder in refusals}
        listed = out / folder / "left-out.txt"
        if not refused:
            assert not listed.exists()
            assert "out/%s leaves out" % folder not in stderr
            continue
        with open(listed, encoding="utf-8") as text:
            assert sorted(text.read().splitlines()) == sorted(
                "%s\t%s" % (printable(str(site / name)), reason) for name, reason in refused.items())
        line = next(line for line in stderr.splitlines() if line.startswith("talvaro-inspect: out/%s " % folder))
        assert line.startswith("talvaro-inspect: out/%s leaves out %d photographs, listed in out/%s/left-out.txt: "
                               % (folder, len(refused), folder))
        assert set(line.split(": ", 2)[2].split("; ")) == {
            "%s (%s)" % (printable("site/" + name), reason) for name, reason in refused.items()}


UNDECODABLE = os.fsdecode(b"caf\xe9.jpg")  # Latin-1, not UTF-8: the tool itself refuses to inspect it


@pytest.mark.parametrize("damaged", [None, "truncated image data"])
def test_a_name_that_is_not_utf8_is_named_by_coco_and_refused_by_voc(tmp_path, damaged):
    site = tmp_path / "site"
    path = write_picture(os.path.join(site, UNDECODABLE), "wall")
    summary = Summary([Photograph(path, "inspected", width=416, height=416, damaged=damaged, given=path)])
    written = {os.path.basename(export.folder): export for export in write_exports(summary, FORMATS,
                                                                                   str(tmp_path / "out"))}
    with open(tmp_path / "out" / "coco" / "annotations.json", encoding="ascii") as data:
        (image,) = json.load(data)["images"]
    assert os.readlink(os.path.join(tmp_path, "out", "coco", "images", image["file_name"])) == image["path"] == path
    assert written["coco"].left_out == []
    assert written["voc"].left_out == [LeftOut(path, "its name holds \\xe9, which XML 1.0 cannot hold")]
    assert written["yolo"].left_out == ([LeftOut(path, "its name holds \\xe9, which a line of damaged.txt cannot "
                                                       "hold")] if damaged else [])
