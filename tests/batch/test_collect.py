"""Which photographs a command line names, and where their results go."""

import csv
import html
import json
import os
import re
import socket

import pytest

from support.batch import EXPECTED, result_files, run_tool, write_picture
from talvaro_inspect.collecting import photos
from talvaro_inspect.collecting.left_out import EXPORT_MARKER, LINKED_FOLDER, NOT_AN_IMAGE, RESULT, THIS_BATCH, not_regular
from talvaro_inspect.errors import FailureKind
from talvaro_inspect.module import is_log_or_record, photograph_of, record_path, result_names


def touch(root, *names):
    for name in names:
        path = os.path.join(str(root), name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        open(path, "w").close()


@pytest.fixture()
def tree(tmp_path):
    """Photographs, results of an earlier run, other files; names relative to tmp_path."""
    touch(tmp_path, "a/1.jpg", "a/2.PNG", "a/2_ai.PNG", "a/2_ai.txt", "a/notes.txt", "a/raw",
          "a/b/3.jpg", "a/b/3_ai.jpg", "a/b/c/4.tif", "a/x.y/5.jpeg", "a/own_ai.jpg",
          "a/.talvaro-0123456789abcdef.jpg",  # the module's temporary file, left by a kill
          "d/6.jpg")
    return tmp_path


@pytest.mark.parametrize("inputs, recursive, expected", [
    (["a"], False, ["a/1.jpg", "a/2.PNG", "a/own_ai.jpg"]),
    (["a"], True, ["a/1.jpg", "a/2.PNG", "a/own_ai.jpg", "a/b/3.jpg", "a/b/c/4.tif", "a/x.y/5.jpeg"]),
    (["a/*.jpg"], False, ["a/1.jpg", "a/own_ai.jpg"]),
    (["a/**/*.jpg"], False, ["a/1.jpg", "a/b/3.jpg", "a/own_ai.jpg"]),
    # folders that a pattern matches are looked into
    (["a/*"], False, ["a/1.jpg", "a/2.PNG", "a/b/3.jpg", "a/own_ai.jpg", "a/x.y/5.jpeg"]),
    # named directly: taken as they are, odd names and all
    (["a/notes.txt", "a/own_ai.jpg"], False, ["a/notes.txt", "a/own_ai.jpg"]),
    # each photograph once, in the order given
    (["d", "a/1.jpg", "a", "a/../a/1.jpg"], False, ["d/6.jpg", "a/1.jpg", "a/2.PNG", "a/own_ai.jpg"]),
])
def test_collect(tree, monkeypatch, inputs, recursive, expected):
    monkeypatch.chdir(tree)
    collected = photos.collect(inputs, recursive)
    assert collected.photographs == [os.path.join(str(tree), e) for e in expected]
    assert (collected.refused, collected.unmatched) == ([], [])


URL = "https://example.com/site7//photos/x.jpg?size=large"


@pytest.mark.parametrize("inputs, into_output, photographs, refused", [
    (["gone.jpg", "a/*.gif", "d"], False, ["d/6.jpg"], [("gone.jpg",) + photos.MISSING]),
    # a URL is no path: kept as it was given (and, given twice, fails once)
    ([URL, "d/6.jpg", URL], False, ["d/6.jpg"], [(URL,) + photos.A_URL]),
    # a name without extension: the module names its results after it
    (["a/raw", "d/6.jpg"], False, ["d/6.jpg"], [("a/raw",) + photos.NO_EXTENSION]),
    (["a/raw", "raw.jpeg"], True, ["raw.jpeg"], [("a/raw",) + photos.NO_EXTENSION_NO_FORMAT]),
    (["raw.jpeg", "a/raw"], False, ["raw.jpeg"], [("a/raw",) + photos.NO_EXTENSION]),
])
def test_what_is_named_and_cannot_be_inspected_fails(tree, monkeypatch, inputs, into_output, photographs, refused):
    monkeypatch.chdir(tree)
    write_picture(tree / "raw.jpeg", "wall")
    collected = photos.collect(inputs, into_output=into_output)
    assert collected.photographs == [str(tree / p) for p in photographs]
    assert [(item.path, item.kind, item.message) for item in collected.refused] == [
        (path if path == URL else str(tree / path), kind, message) for path, kind, message in refused]
    assert collected.unmatched == (["a/*.gif"] if "a/*.gif" in inputs else [])


def test_a_photograph_without_extension_is_taken_for_an_output_folder(tree, monkeypatch):
    monkeypatch.chdir(tree)
    write_picture(tree / "IMG_0042", "wall")
    collected = photos.collect(["IMG_0042"], into_output=True)
    assert (collected.photographs, collected.refused) == ([str(tree / "IMG_0042")], [])


@pytest.fixture()
def odd_tree(tree):
    """The tree with files beside the photographs of a/ that are no regular
    files (a FIFO, a socket, a dangling link) and a link to a photograph."""
    os.mkfifo(tree / "a" / "pipe.jpg")
    os.symlink("nowhere.jpg", tree / "a" / "dangling.jpg")
    os.symlink("2.PNG", tree / "a" / "link.png")
    listening = socket.socket(socket.AF_UNIX)
    here = os.getcwd()
    os.chdir(tree)  # a short name: socket addresses are short
    try:
        listening.bind("a/sock.png")
    finally:
        os.chdir(here)
        listening.close()
    return tree


FIFO, SOCKET, DANGLING = (not_regular(kind) for kind in ("a FIFO", "a socket", "a dangling symbolic link"))
NOTES = ("a/notes.txt", NOT_AN_IMAGE)


def relative(path, root):
    return os.path.relpath(path, root) if path.startswith(str(root)) else path


@pytest.mark.parametrize("inputs, photographs, refused, left_out", [
    # folders and patterns leave them out
    (["a"], ["a/1.jpg", "a/2.PNG", "a/own_ai.jpg"], [],
     [("a/dangling.jpg", DANGLING), NOTES, ("a/pipe.jpg", FIFO), ("a/raw", NOT_AN_IMAGE), ("a/sock.png", SOCKET)]),
    (["a/*.jpg"], ["a/1.jpg", "a/own_ai.jpg"], [], [("a/dangling.jpg", DANGLING), ("a/pipe.jpg", FIFO)]),
    # named directly, they fail; a link to a photograph is that photograph
    (["a/pipe.jpg", "a/sock.png", "a/dangling.jpg", "/dev/null", "a/link.png"], ["a/link.png"],
     [("a/pipe.jpg", FIFO), ("a/sock.png", SOCKET), ("a/dangling.jpg", DANGLING),
      ("/dev/null", not_regular("a character device"))], []),
])
def test_only_regular_files_are_photographs(odd_tree, monkeypatch, inputs, photographs, refused, left_out):
    monkeypatch.chdir(odd_tree)
    collected = photos.collect(inputs)
    assert collected.photographs == [os.path.join(str(odd_tree), p) for p in photographs]
    assert [(relative(item.path, odd_tree), item.message) for item in collected.refused] == refused
    assert all(item.kind == FailureKind.NOT_A_REGULAR_FILE for item in collected.refused)
    assert [(relative(item.path, odd_tree), item.reason) for item in collected.left_out] == left_out


@pytest.fixture()
def sub_folders(tree):
    """The tree with, below a/, a link to the folder d, the export folder
    of an earlier run, and a folder that cannot be read."""
    os.symlink("../d", tree / "a" / "linked")
    touch(tree, "a/old/coco/" + EXPORT_MARKER, "a/old/coco/images/1.jpg", "locked/7.jpg")
    return tree


# what is left out of `a` with -r and what the batch writes (names relative
# to the tree) -> the photographs, and what is left out and why
EVERY_ONE = ["a/1.jpg", "a/2.PNG", "a/own_ai.jpg", "a/b/3.jpg", "a/b/c/4.tif", "a/x.y/5.jpeg"]
OWN_PLACES = [
    ((), EVERY_ONE, [("a/linked", LINKED_FOLDER), NOTES, ("a/raw", NOT_AN_IMAGE), ("a/old/coco", RESULT)]),
    # a summary and an export folder in the photo folder, and one of its files
    (("a/b", "a/x.y/coco", "a/notes.txt"), ["a/1.jpg", "a/2.PNG", "a/own_ai.jpg", "a/x.y/5.jpeg"],
     [("a/b", THIS_BATCH), ("a/linked", LINKED_FOLDER), ("a/notes.txt", THIS_BATCH), ("a/raw", NOT_AN_IMAGE),
      ("a/old/coco", RESULT), ("a/x.y/coco", THIS_BATCH)]),
    # the folder named, or one holding it, is looked into all the same
    ((".", "a"), EVERY_ONE, [("a/linked", LINKED_FOLDER), NOTES, ("a/raw", NOT_AN_IMAGE), ("a/old/coco", RESULT)]),
]


@pytest.mark.parametrize("own, photographs, left_out", OWN_PLACES, ids=["nothing", "own folders", "around"])
def test_what_folders_leave_out_is_listed(sub_folders, monkeypatch, own, photographs, left_out):
    monkeypatch.chdir(sub_folders)
    (sub_folders / "a" / "x.y" / "coco").mkdir()
    collected = photos.collect(["a"], recursive=True, exclude=own)
    assert collected.photographs == [str(sub_folders / p) for p in photographs]
    assert [(relative(item.path, sub_folders), item.reason) for item in collected.left_out] == left_out
    assert {item.origin for item in collected.left_out} == {str(sub_folders / "a")}


@pytest.mark.parametrize("pattern, photographs, left_out", [
    ("a/**/*.jpg", ["a/1.jpg", "a/own_ai.jpg"], [("a/b", THIS_BATCH), ("d", THIS_BATCH), ("a/old/coco", RESULT)]),
    ("a/*", ["a/1.jpg", "a/2.PNG", "a/own_ai.jpg", "a/x.y/5.jpeg"],
     [("a/b", THIS_BATCH), ("a/linked", THIS_BATCH), NOTES, ("a/raw", NOT_AN_IMAGE)]),
])
def test_what_patterns_leave_out_is_listed(sub_folders, monkeypatch, pattern, photographs, left_out):
    """a/b is a summary folder, and so is d (a/linked leads to it)."""
    monkeypatch.chdir(sub_folders)
    collected = photos.collect([pattern], exclude=("a/b", "d"))
    assert collected.photographs == [str(sub_folders / p) for p in photographs]
    assert [(relative(item.path, sub_folders), item.reason) for item in collected.left_out] == left_out


def test_a_folder_that_cannot_be_read_is_listed(sub_folders, monkeypatch):
    """As root every folder can be read: the refusal is made here."""
    monkeypatch.chdir(sub_folders)
    real_scandir = os.scandir

    def refusing(path="."):
        if os.path.basename(os.fspath(path)) == "locked":
            raise PermissionError(13, "Permission denied", os.fspath(path))
        return real_scandir(path)

    monkeypatch.setattr(os, "scandir", refusing)
    collected = photos.collect(["d", "locked"])
    assert collected.photographs == [str(sub_folders / "d" / "6.jpg")]
    assert [(relative(item.path, sub_folders), item.reason) for item in collected.left_out] == [
        ("locked", "cannot be read: Permission denied")]


def test_results_named_directly_are_left_out(tree, monkeypatch):
    monkeypatch.chdir(tree)
    collected = photos.collect(["a/2_ai.PNG", "a/2_ai.txt", "a/2.PNG", "a/own_ai.jpg"])
    assert collected.photographs == [str(tree / "a" / "2.PNG"), str(tree / "a" / "own_ai.jpg")]
    assert [(relative(item.path, tree), item.reason, item.origin) for item in collected.left_out] == [
        ("a/2_ai.PNG", RESULT, None), ("a/2_ai.txt", RESULT, None)]


# formats OpenCV writes, by the extension a name of that format takes
FORMATS = {".jpg": ".jpeg", ".png": ".png", ".tif": ".tiff", ".bmp": ".bmp", ".webp": ".webp",
           ".jp2": ".jp2", ".ppm": ".ppm", ".pgm": ".pgm", ".pbm": ".pbm", ".pfm": ".pfm", ".hdr": ".hdr",
           ".ras": ".ras", ".pam": ".pam"}


@pytest.mark.parametrize("extension, written_as", sorted(FORMATS.items()))
def test_the_format_of_a_file_is_told_by_how_it_begins(tmp_path, extension, written_as):
    import cv2
    import numpy as np

    image = np.full((64, 64) if extension in (".pbm", ".pgm") else (64, 64, 3), 200, np.uint8)
    if extension in (".pfm", ".hdr"):
        image = image.astype(np.float32) / 255
    ok, data = cv2.imencode(written_as, image)
    assert ok
    (tmp_path / "scan").write_bytes(data.tobytes())
    assert photos.image_extension(str(tmp_path / "scan")) == extension


@pytest.mark.parametrize("data", [b"", b"hello\n", b"GIF89a", b"P9\n"])
def test_what_is_no_format_opencv_reads_has_no_extension(tmp_path, data):
    (tmp_path / "scan").write_bytes(data)
    assert photos.image_extension(str(tmp_path / "scan")) is None
    os.mkfifo(tmp_path / "pipe")
    assert photos.image_extension(str(tmp_path / "pipe")) is None  # and does not wait for a writer


def test_a_fifo_is_no_photograph(networks, tmp_path):
    """Reading a FIFO blocks: the batch neither waits for it in a folder
    nor for one named directly."""
    site = tmp_path / "site"
    write_picture(site / "wall.jpg", "wall")
    os.mkfifo(site / "pipe.jpg")
    os.mkfifo(tmp_path / "named.jpg")
    done = run_tool("--networks", networks, site, tmp_path / "named.jpg", cwd=tmp_path, timeout=60)
    assert done.returncode == 1, done.stderr
    assert "talvaro-inspect: left out site/pipe.jpg: a FIFO, not a regular file\n" in done.stderr
    assert "FAILED named.jpg: NotARegularFile: a FIFO, not a regular file\n" in done.stderr
    assert "inspected 1 photograph" in done.stdout
    assert os.path.exists(result_files(site / "wall.jpg")[1])


RESULT_NAMES = [
    ("/s/site7.jpg", "/s/site7_ai.jpg", "/s/site7_ai.txt"),
    ("/s/SITE7.JPG", "/s/SITE7_ai.JPG", "/s/SITE7_ai.txt"),
    ("/s/site7.final.jpg", "/s/site7.final_ai.jpg", "/s/site7.final_ai.txt"),
    ("/s/.jpg", "/s/_ai.jpg", "/s/_ai.txt"),
    ("/s.v2/site7.png", "/s.v2/site7_ai.png", "/s.v2/site7_ai.txt"),
    ("/s/site7.", "/s/site7_ai.", "/s/site7_ai.txt"),
]


@pytest.mark.parametrize("photograph, annotated, log", RESULT_NAMES)
def test_result_names(photograph, annotated, log):
    assert result_names(photograph) == (annotated, log)


@pytest.mark.parametrize("photograph, annotated, log", RESULT_NAMES)
def test_a_result_leads_back_to_its_photograph(photograph, annotated, log):
    """What tells a result of an earlier run: its annotated image names its
    photograph, its log and its record are a result's side files, and the
    photograph is none of them."""
    assert photograph_of(annotated) == photograph
    assert is_log_or_record(log) and is_log_or_record(record_path(photograph))
    assert not is_log_or_record(photograph) and photograph_of(photograph) is None


def test_a_name_without_dot_has_no_results():
    assert result_names("/s.v2/site7") is None


def test_result_names_are_where_the_module_writes(networks, tmp_path):
    """The naming rule against the module itself, for the names whose
    results are not simply NAME_ai.EXT; beside them the record of the tool
    (NAME_ai.json), and nothing else."""
    names = ["site7.final.jpg", "upper.PNG", ".jpg"]
    folder = tmp_path / "d.v2"
    for name in names:
        write_picture(folder / name, "wall")
    before = set(os.listdir(folder))
    done = run_tool("--networks", networks, "--no-progress", *[folder / n for n in names])
    assert done.returncode == 0, done.stderr
    written = set(os.listdir(folder)) - before
    expected = {os.path.basename(p) for n in names
                for p in result_names(str(folder / n)) + (record_path(str(folder / n)),)}
    assert written == expected


def test_a_folder_that_cannot_be_read_is_no_photograph_found_not_a_crash(networks, tmp_path, monkeypatch, capsys):
    from talvaro_inspect import cli

    # as root every folder can be read: the refusal is made here
    locked = tmp_path / "locked"
    locked.mkdir()

    def refusing(read):
        def reading(path="."):
            if os.fspath(path) == str(locked):
                raise PermissionError(13, "Permission denied", str(path))
            return read(path)
        return reading

    monkeypatch.setattr(os, "listdir", refusing(os.listdir))
    monkeypatch.setattr(os, "scandir", refusing(os.scandir))
    assert cli.main(["--networks", str(networks), str(locked)]) == 2
    assert "talvaro-inspect: no photograph found" in capsys.readouterr().err


def test_a_summary_and_exports_inside_the_photo_folder_are_no_photographs(networks, site):
    """Run after run: the export's links to the photographs ("a summary/coco/images/room 2/panel.jpg")
    sort before the photographs of the folders after it, and the summary's
    own files are no files of the site that OpenCV cannot read."""
    summary = site / "a summary"
    for _ in range(2):
        done = run_tool("--networks", networks, "--no-progress", "-r", "--summary", summary, "--export", "coco",
                        site, cwd=site.parent)
        assert done.returncode == 0, done.stderr
        assert "FAILED" not in done.stderr and "cannot read" not in done.stderr, done.stderr
        assert "inspected 4 photographs" in done.stdout
    with open(summary / "coco" / "annotations.json") as data:
        assert sorted(image["path"] for image in json.load(data)["images"]) == sorted(str(site / n) for n in EXPECTED)
    with open(summary / "summary.json") as data:
        written = json.load(data)
    assert sorted(p["path"] for p in written["photographs"]) == sorted(str(site / name) for name in EXPECTED)
    assert written["left_out"] == [{"path": str(summary), "reason": THIS_BATCH}]
    assert done.stderr == "talvaro-inspect: left out site/a summary: %s\n" % THIS_BATCH


def test_every_file_left_out_is_in_the_summary(networks, site, tmp_path):
    (site / "notes.txt").write_text("")
    os.mkfifo(site / "pipe.jpg")
    os.symlink("nowhere.jpg", site / "dangling.jpg")
    os.symlink("room 2", site / "linked")
    (site / "old_ai.txt").write_text("")
    done = run_tool("--networks", networks, "--no-progress", "-r", "--summary", tmp_path / "summary", site,
                    site / "old_ai.txt", cwd=site.parent, timeout=120)
    assert done.returncode == 0, done.stderr
    left_out = [("dangling.jpg", DANGLING), ("linked", LINKED_FOLDER), ("pipe.jpg", FIFO),
                ("notes.txt", NOT_AN_IMAGE), ("old_ai.txt", RESULT)]
    assert done.stderr == ("talvaro-inspect: left out site/linked: %s\n"
                           "talvaro-inspect: left out site/dangling.jpg: %s\n"
                           "talvaro-inspect: left out site/pipe.jpg: %s\n"
                           "talvaro-inspect: left out 1 file in site that OpenCV cannot read (.txt)\n"
                           "talvaro-inspect: left out 1 result of earlier runs: site/old_ai.txt\n"
                           % (LINKED_FOLDER, DANGLING, FIFO))
    with open(tmp_path / "summary" / "summary.json") as data:
        listed = [(os.path.relpath(item["path"], site), item["reason"]) for item in json.load(data)["left_out"]]
    assert sorted(listed) == sorted(left_out)
    with open(tmp_path / "summary" / "summary.csv", newline="") as data:
        rows = list(csv.DictReader(data))
    assert sorted((os.path.relpath(row["photograph"], site), row["reason"]) for row in rows
                  if row["status"] == "left out") == sorted(left_out)
    assert [row["status"] for row in rows].count("inspected") == 4 and rows[-1]["status"] == "total"
    page = (tmp_path / "summary" / "report.html").read_text()
    section = re.search(r"<section class=left-out><h2>Left out \(5\)</h2>(.*?)</section>", page, re.S)
    assert section, page
    for name, reason in left_out:
        assert "<tr><td>%s</td><td>%s</td></tr>" % (html.escape(name), html.escape(reason)) in section.group(1)


def test_a_url_is_not_fetched(networks, site, tmp_path):
    done = run_tool("--networks", networks, "--no-progress", "--summary", tmp_path / "summary", URL,
                    site / "wall.jpg", cwd=tmp_path)
    assert done.returncode == 1
    assert done.stderr == "FAILED %s: NotALocalFile: URLs are not read: download the photograph first\n" % URL
    with open(tmp_path / "summary" / "summary.json") as data:
        assert [failure["path"] for failure in json.load(data)["failures"]] == [URL]
