"""Damaged photographs: the check that decodes each one whole fails it with
a plain reason before the module reads it; --accept-damaged inspects it all
the same and marks it damaged in every output. Folders say which of their
files OpenCV cannot read, and a folder with nothing but sub-folders points
at -r."""

import csv
import io
import json
import os
import re
import shutil
import struct

import cv2
import pytest
from PIL import Image, ImageFile

from support import paths
from support.batch import (EXIF_PHOTO_LOG, PICTURES, log_counts, picture, result_files, run_tool, summary_by_name,
                           write_picture)
from talvaro_inspect.damage import CORRUPT, damages
from talvaro_inspect.commit import record_path


def real_photograph():
    with open(paths.EXIF_PHOTO, "rb") as photo:
        return photo.read()


def encoded(extension):
    ok, data = cv2.imencode(extension, picture("switchboard"))
    assert ok
    return data.tobytes()


def gif():
    out = io.BytesIO()
    Image.new("RGB", (32, 32), "red").save(out, "GIF")
    return out.getvalue()


def flipped_in_image_data(png):
    """A PNG whose compressed image data has one byte changed (its checksum
    no longer fits)."""
    data = bytearray(png)
    data[data.index(b"IDAT") + 40] ^= 0xFF
    return bytes(data)


# An ISO base media file of the brand "heic", as phones write their photographs.
HEIC_START = b"\x00\x00\x00\x18ftypheic\x00\x00\x00\x00mif1heic" + bytes(64)

# name, its bytes, the reason of the check, and what the module makes of it
# with --accept-damaged (None: inspected, as OpenCV reads it)
DAMAGED = [
    ("upload.jpg", lambda: real_photograph()[:20000], "truncated image data", None),
    ("empty.jpg", lambda: b"", "empty file", "AttributeError"),
    ("notes.jpg", lambda: b"cabinet 2: see photograph 12\n", "not an image", "AttributeError"),
    ("phone.jpg", lambda: HEIC_START, "a format OpenCV cannot read (HEIC)", "AttributeError"),
    ("animation.jpg", gif, "a format OpenCV cannot read (GIF)", "AttributeError"),
    ("half.png", lambda: encoded(".png")[:1200], "truncated image data", "AttributeError"),
    ("checksum.png", lambda: flipped_in_image_data(encoded(".png")), "corrupt image data", "AttributeError"),
    ("short.webp", lambda: encoded(".webp")[:60], "truncated image data", "AttributeError"),
    ("stub.bmp", lambda: encoded(".bmp")[:200000], "truncated image data", "AttributeError"),
]
# Whole photographs beside them, and their detection logs' counts.
WHOLE = {"throne.jpg": {"busway": 4}, "switchboard.png": PICTURES["switchboard"]["counts"]}


def make_site(root):
    site = root / "site"
    site.mkdir()
    for name, made, _, _ in DAMAGED:
        (site / name).write_bytes(made())
    shutil.copy(paths.EXIF_PHOTO, site / "throne.jpg")
    write_picture(site / "switchboard.png", "switchboard")
    return site


@pytest.fixture(scope="module")
def refused(networks, tmp_path_factory):
    root = tmp_path_factory.mktemp("refused")
    site = make_site(root)
    done = run_tool("--networks", networks, "--summary", root / "summary", site, cwd=root)
    return site, root / "summary", done


@pytest.fixture(scope="module")
def accepted(networks, tmp_path_factory):
    """A batch with --accept-damaged, then the same again with --skip-done."""
    root = tmp_path_factory.mktemp("accepted")
    site = make_site(root)
    done = run_tool("--networks", networks, "--accept-damaged", "--summary", root / "summary",
                    "--export", "coco", site, cwd=root)
    again = run_tool("--networks", networks, "--accept-damaged", "--skip-done", "--summary", root / "again", site,
                     cwd=root)
    return site, root, done, again


@pytest.mark.parametrize("name, made, reason, module", DAMAGED)
def test_a_damaged_photograph_fails_with_its_reason(refused, name, made, reason, module):
    site, summary, done = refused
    assert done.returncode == 1, done.stderr
    assert "FAILED site/%s: DamagedPhotograph: %s\n" % (name, reason) in done.stderr
    assert "  site/%s: DamagedPhotograph: %s\n" % (name, reason) in done.stdout
    entry = summary_by_name(summary)[name]
    assert (entry["status"], entry["error"]["type"], entry["error"]["message"]) == (
        "failed", "DamagedPhotograph", reason)
    assert not any(os.path.exists(f) for f in result_files(site / name) + (record_path(str(site / name)),))


def test_whole_photographs_pass_the_check(refused):
    site, summary, done = refused
    entries = summary_by_name(summary)
    for name, counts in WHOLE.items():
        assert entries[name]["status"] == "inspected" and entries[name]["damaged"] is None
        assert log_counts(site / name) == counts
    assert "inspected %d photographs" % len(WHOLE) in done.stdout
    assert "damaged" not in done.stdout


@pytest.mark.parametrize("name, made, reason, module", DAMAGED)
def test_accepted_damage_is_marked_in_every_output(accepted, name, made, reason, module):
    site, root, done, again = accepted
    assert done.returncode == 1, done.stderr  # the module still fails on what OpenCV cannot read
    assert "DAMAGED site/%s: %s; inspected all the same (--accept-damaged)\n" % (name, reason) in done.stderr
    entry = summary_by_name(root / "summary")[name]
    assert entry["damaged"] == reason
    with open(root / "summary" / "summary.csv", newline="") as data:
        row = {os.path.basename(r["photograph"]): r for r in csv.DictReader(data)}[name]
    assert row["damaged"] == reason
    if module:
        assert (entry["status"], entry["error"]["type"]) == ("failed", module)
        return
    # inspected as OpenCV reads it: the grey rest of a cut JPEG
    assert entry["status"] == "inspected"
    assert "\n  site/%s: %s\n" % (name, reason) in done.stdout.split("damaged, inspected all the same:")[1]
    page = (root / "summary" / "report.html").read_text()
    assert re.search(r"<h3>%s</h3>.*?<p class=damaged>damaged: %s</p>" % (re.escape(name), reason), page)
    with open(root / "summary" / "coco" / "annotations.json") as data:
        images = {image["file_name"]: image for image in json.load(data)["images"]}
    assert images[name]["damaged"] == reason
    with open(record_path(str(site / name))) as data:
        assert json.load(data)["damaged"] == reason
    # a later run that skips it still knows the damage
    assert summary_by_name(root / "again")[name]["status"] == "skipped"
    assert summary_by_name(root / "again")[name]["damaged"] == reason


def test_whole_photographs_are_not_marked(accepted):
    site, root, done, again = accepted
    for name in WHOLE:
        assert summary_by_name(root / "summary")[name]["damaged"] is None
    with open(result_files(site / "throne.jpg")[1]) as log:
        assert log.read() == EXIF_PHOTO_LOG


def test_files_a_folder_holds_that_opencv_cannot_read_are_listed(networks, tmp_path):
    site = tmp_path / "site"
    write_picture(site / "wall.jpg", "wall")
    for name in ("IMG_0042.heic", "clip.gif", "notes.txt", "README", ".DS_Store"):
        (site / name).write_bytes(b"x")
    # an earlier run's results are none of them
    for name in ("old_ai.txt", "old_ai.json"):
        (site / name).write_text("")
    done = run_tool("--networks", networks, "--no-progress", site, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stderr == ("talvaro-inspect: left out 4 files in site that OpenCV cannot read "
                           "((no extension), .gif, .heic, .txt)\n")


@pytest.mark.parametrize("options, status, said", [
    ([], 2, "talvaro-inspect: no photograph found (site: -r looks into sub-folders)\n"),
    (["-r"], 0, ""),
])
def test_a_folder_with_only_sub_folders_points_at_r(networks, tmp_path, options, status, said):
    write_picture(tmp_path / "site" / "room 2" / "panel.jpg", "panel")
    done = run_tool("--networks", networks, "--no-progress", *options, "site", cwd=tmp_path)
    assert (done.returncode, done.stderr) == (status, said)


@pytest.mark.parametrize("failure", [struct.error("unpack requires a buffer of 4 bytes"), ZeroDivisionError(),
                                     KeyError("a missing tag")], ids=type)
def test_whatever_the_decoder_raises_is_damage_not_a_crash(tmp_path, monkeypatch, failure):
    """Pillow's decoders raise all kinds of errors on crafted or damaged
    files: each is the photograph's damage, never the end of the batch."""
    photograph = tmp_path / "odd.png"
    photograph.write_bytes(encoded(".png"))

    def load(image):
        raise failure

    monkeypatch.setattr(Image.Image, "load", load)
    monkeypatch.setattr(ImageFile.ImageFile, "load", load)
    assert damages([str(photograph)]) == {str(photograph): CORRUPT}
