"""The photograph's EXIF kept in its annotated JPEG, with the orientation
set to upright: OpenCV's reader has already turned the pixels. Checked with
ExifTool on photographs of all eight orientations and on a real camera
photograph."""

import shutil
import struct

import cv2
import numpy as np
import pytest
from PIL import Image, ImageOps

from support import paths
from support.batch import EXIF_PHOTO_LOG, expected_records, picture, result_files, run_tool, summary_by_name, write_picture
from support.exif import CAMERA, EXIF_POINTER, LONG, SHORT, exif_block, tags, write_oriented_jpeg
from talvaro_inspect.results import metadata

SIZE = (640, 480)  # upright: wider than high


@pytest.fixture(scope="module")
def oriented(networks, tmp_path_factory):
    root = tmp_path_factory.mktemp("oriented")
    (root / "site").mkdir()
    for orientation in range(1, 9):
        write_oriented_jpeg(root / "site" / ("o%d.jpg" % orientation), picture("switchboard", SIZE), orientation)
    shutil.copy(paths.EXIF_PHOTO, root / "site" / "throne.jpg")
    done = run_tool("--networks", networks, "--no-progress", "--summary", root / "summary", root / "site")
    assert done.returncode == 0, done.stderr
    return root / "site", summary_by_name(root / "summary")


@pytest.mark.parametrize("orientation", range(1, 9))
def test_the_annotated_image_keeps_the_exif_upright(oriented, orientation):
    site, summary = oriented
    name = "o%d.jpg" % orientation
    # OpenCV turned the photograph upright before the detectors saw it
    entry = summary[name]
    assert (entry["width"], entry["height"]) == SIZE
    assert [(d["label"], tuple(d["box"])) for d in entry["detections"]] == [
        (label, box) for label, _, box, _, _ in expected_records("switchboard", SIZE)]
    annotated = result_files(site / name)[0]
    found = tags(annotated)
    assert found["IFD0:Orientation"] == 1
    assert (found["IFD0:Make"], found["IFD0:Model"], found["ExifIFD:DateTimeOriginal"]) == (
        CAMERA["Make"], CAMERA["Model"], CAMERA["DateTimeOriginal"])
    assert (round(found["GPS:GPSLatitude"], 4), round(found["GPS:GPSLongitude"], 4)) == (
        CAMERA["GPSLatitude"], CAMERA["GPSLongitude"])
    assert (found["ExifIFD:ExifImageWidth"], found["ExifIFD:ExifImageHeight"]) == SIZE
    # shown by a viewer that obeys the orientation, it is the image as written
    with Image.open(annotated) as image:
        assert image.size == SIZE
        assert np.array_equal(np.asarray(ImageOps.exif_transpose(image)), np.asarray(image))


def test_a_real_photograph_keeps_its_exif(oriented):
    site, summary = oriented
    with open(result_files(site / "throne.jpg")[1]) as log:
        assert log.read() == EXIF_PHOTO_LOG
    before, after = tags(site / "throne.jpg"), tags(result_files(site / "throne.jpg")[0])
    directories = ("IFD0:", "ExifIFD:", "GPS:", "InteropIFD:", "MakerNotes:")
    kept = {name: value for name, value in before.items() if name.startswith(directories)}
    assert (before["IFD0:Make"], before["GPS:GPSLatitudeRef"]) == ("NIKON CORPORATION", "N")
    assert {name: after.get(name) for name in kept} == kept  # every tag, the orientation too (1 already)
    # its thumbnail, which shows the photograph without the boxes, is dropped
    assert "IFD1:ThumbnailImage" in before and not any(name.startswith("IFD1:") for name in after)


def test_a_photograph_without_exif_gets_none(networks, tmp_path):
    write_picture(tmp_path / "plain.jpg", "wall")
    assert run_tool("--networks", networks, "--no-progress", tmp_path / "plain.jpg").returncode == 0
    assert not any(name.startswith(("IFD0:", "ExifIFD:")) for name in tags(result_files(tmp_path / "plain.jpg")[0]))


@pytest.mark.parametrize("failure", [struct.error("unpack requires a buffer of 2 bytes"), ZeroDivisionError(),
                                     KeyError(0x8769)], ids=type)
def test_a_photograph_whose_header_pillow_cannot_follow_has_no_exif_to_keep(tmp_path, monkeypatch, failure):
    """Whatever Pillow raises on an odd header is no EXIF to keep, never the
    failure of the worker (nor of a batch in one process)."""
    photograph = tmp_path / "odd.jpg"
    write_oriented_jpeg(photograph, picture("switchboard", SIZE), 6)

    def opening(*args, **kwargs):
        raise failure

    monkeypatch.setattr(Image, "open", opening)
    assert (metadata.exif_of(str(photograph)), metadata.image_size(str(photograph))) == (None, None)
    assert metadata.keep_exif(str(photograph), str(photograph)) is False


ORIENTATION, RESOLUTION_UNIT = 0x0112, 0x0128
TURNED = 6  # stored turned a quarter: a viewer would turn the upright image
# How a camera or an editor may store the orientation tag: (type, values);
# one SHORT is the usual form, two and three SHORTs and the LONGs are odd
# but read by viewers, their first value the orientation. Three SHORTs and
# two LONGs lie at an offset, the others in the entry itself.
FORMS = {"SHORT": (SHORT, [TURNED]), "2 SHORTs": (SHORT, [TURNED, TURNED]), "3 SHORTs": (SHORT, [TURNED, 0, 0]),
         "LONG": (LONG, [TURNED]), "2 LONGs": (LONG, [TURNED, TURNED])}


def jpeg_file(path, exif=None):
    ok, data = cv2.imencode(".jpg", picture("wall", (64, 48)))
    data = data.tobytes()
    path.write_bytes(metadata.with_exif(data, exif) if exif else data)
    return path


def first_value(value):
    """ExifTool's -n value of a tag, its first number for several."""
    return int(str(value).split()[0])


@pytest.mark.parametrize("order", ["II", "MM"])
@pytest.mark.parametrize("form", sorted(FORMS))
@pytest.mark.parametrize("where", ["IFD0", "ExifIFD"])
def test_every_stored_form_of_the_orientation_is_made_upright(tmp_path, order, form, where):
    kind, values = FORMS[form]
    entry = (ORIENTATION, kind, values)
    ifd0 = [entry] if where == "IFD0" else []
    exif_ifd = [entry] if where == "ExifIFD" else []
    photograph = jpeg_file(tmp_path / "photograph.jpg", exif_block(order, ifd0 + [(RESOLUTION_UNIT, SHORT, [3])], exif_ifd))
    before = tags(photograph)
    assert first_value(before["%s:Orientation" % where]) == TURNED, before  # ExifTool reads the form
    annotated = jpeg_file(tmp_path / "annotated.jpg")
    assert metadata.keep_exif(str(photograph), str(annotated)) is True
    after = tags(annotated)
    assert after["%s:Orientation" % where] == 1, after
    assert after["IFD0:ResolutionUnit"] == 3  # the rest of the block as it was
    with Image.open(annotated) as image:
        exif = image.getexif()
        found = exif.get(ORIENTATION) if where == "IFD0" else exif.get_ifd(EXIF_POINTER).get(ORIENTATION)
        assert found == 1
        assert np.array_equal(np.asarray(ImageOps.exif_transpose(image)), np.asarray(image))
