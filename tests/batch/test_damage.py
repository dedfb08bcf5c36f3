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
import threading
import zlib

import cv2
import pytest
from PIL import Image, ImageFile

from support import paths
from support.fifos import returned_without_waiting
from support.batch import (EXIF_PHOTO_LOG, PICTURES, log_counts, picture, result_files, run_paused, run_tool,
                           summary_by_name, tool_env, write_picture)
from support.python import run_result
from support.videos import CODECS, write_video
from talvaro_inspect.collecting import damage
from talvaro_inspect.collecting.damage import CORRUPT, Finding, damages
from talvaro_inspect.errors import FailureKind
from talvaro_inspect.machine import Machine
from talvaro_inspect.module import record_path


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
    assert damages([str(photograph)]) == {str(photograph): Finding(FailureKind.DAMAGED, CORRUPT)}


# A check on eight threads within an address-space limit: what the process
# maps already plus HEADROOM, in which three of the photographs decode at
# once but not eight (each takes its image, 16 MB, and a thread's stack and
# allocator arena, 72 MiB).
CHECK_WITHIN_A_LIMIT = """
import glob, resource, sys
from PIL import Image
from support.python import result
from talvaro_inspect.collecting import damage
from talvaro_inspect.opencv import cv2

Image.init()
def mapped():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (mapped() + int(sys.argv[2]), resource.RLIM_INFINITY))
found = damage.damages(sorted(glob.glob(sys.argv[1] + "/*.jpg")), threads=8)
result({path: [finding.kind, finding.reason] for path, finding in found.items()})
"""
HEADROOM = 400 << 20


def test_the_check_decodes_at_once_only_what_fits_in_memory(tmp_path):
    """Memory that decodes running side by side take from each other is no
    damage: as many run at once as fit in what the address-space limit
    leaves."""
    site = tmp_path / "site"
    site.mkdir()
    ok, jpeg = cv2.imencode(".jpg", cv2.resize(picture("switchboard"), (2000, 2000)))
    for number in range(8):
        (site / ("photograph%d.jpg" % number)).write_bytes(jpeg.tobytes())
    assert run_result(CHECK_WITHIN_A_LIMIT, standin=False, args=(str(site), str(HEADROOM))) == {}


def huge_jpeg():
    """A JPEG whose header gives 30000 x 30000 pixels (5 GB decoded by the
    module, within what OpenCV decodes) for the data of a small image: more
    than the address-space limit below."""
    data = bytearray(encoded(".jpg"))
    frame = data.index(b"\xff\xc0")
    data[frame + 5:frame + 9] = struct.pack(">HH", 30000, 30000)
    return bytes(data)


MEMORY_SHORT = re.compile(r"MemoryError: too large for the memory: decoding it takes about 5\.0 GiB, \d+\.\d GiB "
                          r"are available")


@pytest.mark.parametrize("options", [[], ["--accept-damaged"]], ids=["refused", "accepted"])
def test_a_photograph_too_large_for_the_memory_is_no_damage(networks, tmp_path, options):
    site = tmp_path / "site"
    site.mkdir()
    (site / "huge.jpg").write_bytes(huge_jpeg())
    write_picture(site / "whole.png", "switchboard")
    done = run_tool("--networks", networks, "--no-progress", "--summary", tmp_path / "summary", *options, site,
                    cwd=tmp_path, prefix=("prlimit", "--as=%d" % (4 << 30)))
    assert done.returncode == 1, done.stderr
    failed = [line for line in done.stderr.splitlines() if line.startswith("FAILED")]
    assert len(failed) == 1 and failed[0].startswith("FAILED site/huge.jpg: ")
    assert MEMORY_SHORT.fullmatch(failed[0][len("FAILED site/huge.jpg: "):]), failed[0]
    assert "DAMAGED" not in done.stderr and "damaged" not in done.stdout
    entries = summary_by_name(tmp_path / "summary")
    assert (entries["huge.jpg"]["error"]["type"], entries["huge.jpg"]["damaged"]) == ("MemoryError", None)
    assert entries["whole.png"]["status"] == "inspected"


def broken_stream(image):
    raise OSError("broken data stream when reading image file")


def out_of_memory(image):
    raise MemoryError()


# what Pillow's load raises, the memory available -> the failure type
MEMORY_OR_DAMAGE = [
    (out_of_memory, 22 << 30, "MemoryError"),
    # a decoder short of memory says its data is broken: with more to
    # decode than all the memory available that is no evidence of damage
    (broken_stream, 1 << 20, "MemoryError"),
    (broken_stream, 22 << 30, "DamagedPhotograph"),
]


@pytest.mark.parametrize("load, available, kind", MEMORY_OR_DAMAGE, ids=lambda v: getattr(v, "__name__", v))
def test_a_decode_short_of_memory_is_no_damage(tmp_path, monkeypatch, load, available, kind):
    photograph = tmp_path / "site.png"
    photograph.write_bytes(encoded(".png"))
    monkeypatch.setattr(ImageFile.ImageFile, "load", load)
    found = damages([str(photograph)], on=Machine(cores=2, available=available))
    assert found[str(photograph)].kind == kind


def test_a_decode_that_fails_beside_another_is_tried_again_alone(tmp_path, monkeypatch):
    """Two decodes that fail while both run (as a decoder short of memory
    fails): each is decoded again on its own, and passes."""
    paths = [str(tmp_path / name) for name in ("a.png", "b.png")]
    for path in paths:
        with open(path, "wb") as out:
            out.write(encoded(".png"))
    both_running = threading.Barrier(2, timeout=60)
    calls = []
    real_load = ImageFile.ImageFile.load

    def load(image):
        calls.append(image)
        if len(calls) <= 2:
            both_running.wait()
            raise OSError("broken data stream when reading image file")
        return real_load(image)

    monkeypatch.setattr(ImageFile.ImageFile, "load", load)
    assert damages(paths, threads=2, on=Machine(cores=2, available=22 << 30)) == {}
    assert len(calls) == 4


def became_a_fifo(path):
    """Once the check has looked at the photograph at `path`, a FIFO takes
    its place."""
    real = damage._decode_size

    def replaced(data):
        size = real(data)
        os.unlink(path)
        os.mkfifo(path)
        return size

    return replaced


@pytest.mark.parametrize("when", ["before the check", "during the check"])
def test_a_photograph_that_is_a_fifo_is_refused_not_waited_on(tmp_path, monkeypatch, when):
    photograph = tmp_path / "site.jpg"
    if when == "before the check":
        os.mkfifo(photograph)
    else:
        photograph.write_bytes(encoded(".jpg"))
        monkeypatch.setattr(damage, "_decode_size", became_a_fifo(photograph))
    found = returned_without_waiting(photograph, damages, [str(photograph)])
    assert found == {str(photograph): Finding("NotARegularFile", "a FIFO, not a regular file")}


def pillow_encoded(mode, format, **options):
    out = io.BytesIO()
    Image.new(mode, (64, 48), 128).save(out, format, **options)
    return out.getvalue()


# an image of 64 x 48 pixels -> the bytes a pixel its decode is taken to
# need: Pillow's image (4 a pixel of RGB, 1 of L) and what its decoder
# holds besides
DECODE_SIZES = [
    ("baseline.jpg", lambda: pillow_encoded("RGB", "JPEG"), 4),
    ("progressive.jpg", lambda: pillow_encoded("RGB", "JPEG", progressive=True), 4 + 3 * 2),
    ("grey.png", lambda: pillow_encoded("L", "PNG"), 1),
    ("photo.webp", lambda: pillow_encoded("RGB", "WEBP"), 4 + 3 * 7),
    ("grey.jp2", lambda: pillow_encoded("L", "JPEG2000"), 1 + 5.5),
    ("notes.txt", lambda: b"cabinet 2", 0),
]


@pytest.mark.parametrize("name, made, per_pixel", DECODE_SIZES, ids=[case[0] for case in DECODE_SIZES])
def test_the_memory_of_a_decode_is_estimated_from_the_header(tmp_path, name, made, per_pixel):
    (tmp_path / name).write_bytes(made())
    with open(tmp_path / name, "rb") as data:
        assert damage._decode_size(data) == damage.THREAD_BYTES + int(64 * 48 * per_pixel)


# -- too large to decode, told from the header ---------------------------------

def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def black_png(width, height):
    """A whole PNG of width x height black pixels, one bit each: a few
    hundred kB for what OpenCV decodes into 3 bytes a pixel."""
    row = bytes(1 + (width + 7) // 8)
    packer = zlib.compressobj(9)
    data = b"".join(packer.compress(row) for _ in range(height)) + packer.flush()
    header = struct.pack(">IIBBBBB", width, height, 1, 0, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", header) + png_chunk(b"IDAT", data)
            + png_chunk(b"IEND", b""))


# name, its bytes, the environment of the batch, the reason it is refused
TOO_LARGE = [
    ("huge.png", lambda: black_png(40000, 40000), {},
     "40000 x 40000 pixels, more than OpenCV decodes: at most 1073741824 pixels (OPENCV_IO_MAX_IMAGE_PIXELS)"),
    ("strip.png", lambda: black_png(2000000, 1), {},
     "2000000 x 1 pixels, more than OpenCV decodes: at most 1048576 pixels wide (OPENCV_IO_MAX_IMAGE_WIDTH)"),
    ("huge.pfm", lambda: b"PF\n40000 40000\n-1\n" + bytes(1200), {},
     "40000 x 40000 pixels, more than OpenCV decodes: at most 1073741824 pixels (OPENCV_IO_MAX_IMAGE_PIXELS)"),
    ("photo.jpg", lambda: cv2.imencode(".jpg", picture("switchboard", (1000, 1000)))[1].tobytes(),
     {"OPENCV_IO_MAX_IMAGE_PIXELS": "512KB"},
     "1000 x 1000 pixels, more than OpenCV decodes: at most 524288 pixels (OPENCV_IO_MAX_IMAGE_PIXELS)"),
]


@pytest.mark.parametrize("name, made, env, reason", TOO_LARGE, ids=[case[0] for case in TOO_LARGE])
@pytest.mark.parametrize("options", [[], ["--accept-damaged"]], ids=["refused", "accepted"])
def test_a_photograph_larger_than_opencv_decodes_is_refused_from_its_header(networks, tmp_path, name, made, env,
                                                                           reason, options):
    """Never decoded (a 40000 x 40000 PNG of a few hundred kB would take
    1.6 GB in the check and 4.8 GB in the module, which OpenCV then
    refuses with a bare assertion): it fails unrun with a plain reason,
    whatever --accept-damaged says."""
    site = tmp_path / "site"
    site.mkdir()
    (site / name).write_bytes(made())
    write_picture(site / "whole.png", "switchboard")
    done = run_tool("--networks", networks, "--no-progress", "--summary", tmp_path / "summary", *options, site,
                    cwd=tmp_path, env=tool_env(**env))
    assert done.returncode == 1, done.stderr
    assert [line for line in done.stderr.splitlines() if line.startswith("FAILED")] == [
        "FAILED site/%s: PhotographTooLarge: %s" % (name, reason)]
    entries = summary_by_name(tmp_path / "summary")
    assert (entries[name]["error"]["type"], entries[name]["damaged"], entries[name]["seconds"]) == (
        "PhotographTooLarge", None, None)
    assert entries["whole.png"]["status"] == "inspected"


def test_a_photograph_that_grew_too_large_after_the_check_is_refused_by_its_worker(networks, tmp_path):
    """big.png passes the check, and is replaced by a 40000 x 40000 PNG
    while the batch samples pause.avi: the worker that reads it refuses it
    from the bytes it read, before the module would decode them."""
    site = tmp_path / "site"
    write_picture(site / "big.png", "switchboard")
    write_video(site / "pause.avi", CODECS["walk.avi"])
    huge = tmp_path / "huge.png"
    huge.write_bytes(black_png(40000, 40000))
    done = run_paused(["--networks", networks, "--no-progress", site], tmp_path / "pause", "sampling",
                      lambda process: os.replace(huge, site / "big.png"))
    assert done.returncode == 1, done.stderr
    assert "FAILED %s: PhotographTooLarge: 40000 x 40000 pixels, more than OpenCV decodes: at most 1073741824 " \
           "pixels (OPENCV_IO_MAX_IMAGE_PIXELS)\n" % (site / "big.png") in done.stderr
    assert not os.path.exists(record_path(str(site / "big.png")))


@pytest.mark.parametrize("extension", [".pfm", ".hdr", ".pam", ".exr", ".ppm", ".ras", ".webp", ".tif", ".bmp",
                                       ".png", ".jpg"])
def test_the_size_of_an_image_is_read_from_its_header(tmp_path, extension):
    image = cv2.resize(picture("switchboard"), (50, 30))
    ok, data = cv2.imencode(extension, image.astype("float32") if extension in (".pfm", ".hdr", ".exr") else image)
    assert ok
    with io.BytesIO(data.tobytes()) as header:
        assert damage.header_size(header) == (50, 30)
