"""The module's Python listing, module/Talvaro.py: it stands next to the
built module, where the host's traceback printer finds the statement of each
entry; it never imports in place of the module; and run as plain Python on
the stand-in it is the same procedures: the same parameters and locals, the
same calls into the binding, the same results."""

import os
import re
import shutil
import sys

import pytest

from support import paths
from support.journal import Call, assert_journal
from support.listed import entry
from support.python import run_python
from talvaro_dev import listing
from talvaro_inspect.module import PROCEDURES

# The lines users see in the module's tracebacks: every statement the module
# runs, by its procedure (None: the module body), the start of its text and
# its line. Every other test finds a statement's line through the listing
# (talvaro_dev.listing.line_of), so that it follows the statement wherever
# the listing puts it; this table says where the statements stand, and a
# line moved in the listing changes what users see: it fails here.
PINNED = [
    (None, "import cv2", 1), (None, "breaker_net =", 3), (None, "junction_net =", 4),
    (None, "transformer_net =", 5), (None, "busway_net =", 6), (None, "fan_net =", 7),
    (None, "breaker_net.setPreferableBackend(", 10), (None, "breaker_net.setPreferableTarget(", 11),
    (None, "junction_net.setPreferableBackend(", 12), (None, "junction_net.setPreferableTarget(", 13),
    (None, "transformer_net.setPreferableBackend(", 14), (None, "transformer_net.setPreferableTarget(", 15),
    (None, "busway_net.setPreferableBackend(", 16), (None, "busway_net.setPreferableTarget(", 17),
    (None, "fan_net.setPreferableBackend(", 18), (None, "fan_net.setPreferableTarget(", 19),
    (None, "colorList =", 23), (None, "def fan_model(", 25), (None, "def busway_model(", 41),
    (None, "def transformer_model(", 57), (None, "def junction_model(", 73), (None, "def webcam_detect(", 85),
    ("fan_model", "model =", 26), ("fan_model", "model.setInputParams(", 27),
    ("fan_model", "classIds, scores, boxes =", 28), ("fan_model", "outputLog =", 29), ("fan_model", "for ", 30),
    ("fan_model", "x_min =", 31), ("fan_model", "y_min =", 32), ("fan_model", "x_max =", 33),
    ("fan_model", "y_max =", 34), ("fan_model", "cv2.rectangle(", 35), ("fan_model", "text =", 36),
    ("fan_model", "cv2.putText(", 37), ("fan_model", "outputLog.append(", 38),
    ("busway_model", "model =", 42), ("busway_model", "model.setInputParams(", 43),
    ("busway_model", "classIds, scores, boxes =", 44), ("busway_model", "outputLog =", 45),
    ("busway_model", "for ", 46), ("busway_model", "x_min =", 47), ("busway_model", "y_min =", 48),
    ("busway_model", "x_max =", 49), ("busway_model", "y_max =", 50), ("busway_model", "cv2.rectangle(", 51),
    ("busway_model", "text =", 52), ("busway_model", "cv2.putText(", 53), ("busway_model", "outputLog.append(", 54),
    ("transformer_model", "model =", 58), ("transformer_model", "model.setInputParams(", 59),
    ("transformer_model", "classIds, scores, boxes =", 60), ("transformer_model", "outputLog =", 61),
    ("transformer_model", "for ", 62), ("transformer_model", "x_min =", 63), ("transformer_model", "y_min =", 64),
    ("transformer_model", "x_max =", 65), ("transformer_model", "y_max =", 66),
    ("transformer_model", "cv2.rectangle(", 67), ("transformer_model", "text =", 68),
    ("transformer_model", "cv2.putText(", 69), ("transformer_model", "outputLog.append(", 70),
    ("junction_model", "model =", 74), ("junction_model", "model.setInputParams(", 75),
    ("junction_model", "classIds, scores, boxes =", 76), ("junction_model", "outputLog =", 77),
    ("junction_model", "for ", 79), ("junction_model", "cv2.rectangle(", 80),
    ("junction_model", "outputLog.append(", 81),
    ("webcam_detect", "classes =", 86), ("webcam_detect", "model =", 87),
    ("webcam_detect", "model.setInputParams(", 88), ("webcam_detect", "frame =", 90),
    ("webcam_detect", "outputFrame =", 91), ("webcam_detect", "w =", 93),
    ("webcam_detect", "writeImgFileName =", 94), ("webcam_detect", "writeLogFileName =", 95),
    ("webcam_detect", "with ", 96), ("webcam_detect", "classIds, scores, boxes =", 98),
    ("webcam_detect", "outputLog =", 99), ("webcam_detect", "for classId", 101), ("webcam_detect", "x_min =", 102),
    ("webcam_detect", "y_min =", 103), ("webcam_detect", "x_max =", 104), ("webcam_detect", "y_max =", 105),
    ("webcam_detect", "cv2.rectangle(", 107), ("webcam_detect", "text =", 109),
    ("webcam_detect", "cv2.putText(", 110), ("webcam_detect", 'fp.write("', 111),
    ("webcam_detect", "boximg =", 113), ("webcam_detect", "if boximg", 114),
    ("webcam_detect", "outputLog += junction_model(", 114), ("webcam_detect", "outputLog += busway_model(", 116),
    ("webcam_detect", "if len(boxes)", 118), ("webcam_detect", "outputLog += transformer_model(", 119),
    ("webcam_detect", "outputLog += fan_model(", 120), ("webcam_detect", "for i ", 122),
    ("webcam_detect", "fp.write(i)", 123), ("webcam_detect", "fp.flush()", 125),
    ("webcam_detect", "fp.close()", 126), ("webcam_detect", "write_image(", 128),
]


def test_the_lines_users_see_in_tracebacks_stay_where_they_stand():
    assert [(procedure, statement, listing.line_of(procedure, statement)) for procedure, statement, _ in PINNED] \
        == PINNED
    # and the table holds every statement the module runs
    assert sorted((procedure or "", line) for procedure, found in listing.statements().items() for line, _ in found) \
        == sorted((procedure or "", line) for procedure, _, line in PINNED)


def test_the_build_puts_the_listing_next_to_the_module():
    beside = os.path.join(os.path.dirname(paths.module_file()), "Talvaro.py")
    with open(beside, "rb") as built, open(listing.LISTING, "rb") as source:
        assert built.read() == source.read()


@pytest.mark.skipif(sys.version_info >= (3, 13),
                    reason="from 3.13 the host prints tracebacks through linecache, which asks the module's "
                           "loader for its source first; an extension's loader has none and the search stops")
def test_a_printed_traceback_shows_the_statement_of_each_entry(network_dir):
    done = run_python("""
        import cv2, Talvaro
        cv2.detections["busway"] = cv2.found((0, 0.95, (10, 20, 30, 40)))
        cv2.images["site7.jpg"] = cv2.Image(40, 60)
        cv2.failures["putText"] = RuntimeError("no font")
        Talvaro.webcam_detect("site7.jpg")
    """, cwd=network_dir)
    assert done.returncode == 1
    lines = done.stderr.splitlines()
    for (procedure, start), statement in (
            (("webcam_detect", "outputLog += busway_model("), "outputLog += busway_model(frame, outputFrame)"),
            (("busway_model", "cv2.putText("),
             "cv2.putText(new_img, text, (x_min, y_min - 5), cv2.FONT_HERSHEY_SIMPLEX, 0.35, "
             "color=colorList[4], thickness=1)")):
        at = [line.strip() for line in lines].index('File "%s", line %d, in %s' % tuple(entry(procedure, start)))
        assert lines[at + 1].strip() == statement, done.stderr


def test_the_listing_never_imports_in_place_of_the_module(tmp_path, network_dir):
    # A folder with the listing but no module built for this interpreter, as
    # another interpreter's build folder looks.
    shutil.copy(listing.LISTING, tmp_path / "Talvaro.py")
    done = run_python("""
        import sys
        sys.path.insert(0, sys.argv[1])
        try:
            import Talvaro
        except SyntaxError as exc:
            print(exc.lineno, exc.filename == sys.argv[1] + "/Talvaro.py", "cv2" in sys.modules)
    """, cwd=network_dir, build=str(tmp_path), standin=False, args=[str(tmp_path)])
    assert done.stdout.split() == ["2", "True", "False"], done.stderr


@pytest.mark.parametrize("name", PROCEDURES)
def test_the_listing_declares_each_procedure_as_the_module_does(talvaro, listing_module, name):
    theirs, ours = getattr(listing_module, name).__code__, getattr(talvaro, name).__code__
    assert (theirs.co_argcount, theirs.co_firstlineno, theirs.co_filename) == \
        (ours.co_argcount, ours.co_firstlineno, ours.co_filename)
    assert theirs.co_varnames == ours.co_varnames


def test_the_listing_binds_the_module_attributes_in_the_module_order(talvaro, listing_module):
    module_names = list(vars(talvaro))
    assert [n for n in vars(listing_module) if n in module_names] == [n for n in module_names if n in vars(listing_module)]
    assert listing_module.colorList == talvaro.colorList


def shape_of(journal):
    """A journal with the stand-in's objects replaced by their kind, so that
    the journals of two module bodies, whose networks and models are their
    own, compare."""
    def plain(value):
        if isinstance(value, tuple):
            return tuple(plain(v) for v in value)
        if isinstance(value, str):  # hidden names are random
            return re.sub(r"\.talvaro-[0-9a-f]{16}", ".talvaro-<random>", value)
        name = type(value).__name__
        if name in ("Net", "DetectionModel", "Image"):
            return "<%s %s>" % (name, getattr(getattr(value, "net", value), "kind", getattr(value, "name", "")))
        return value
    return [Call(c.name, plain(c.args), tuple((k, plain(v)) for k, v in c.kwargs)) for c in journal]


def test_an_inspection_by_the_listing_makes_the_calls_of_the_module_and_writes_the_same_log(
        talvaro, listing_module, standin, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    results = {}
    for name, implementation in (("module", talvaro), ("listing", listing_module)):
        standin.reset()
        image = standin.Image(480, 640, "site7")
        standin.images["site7.jpg"] = image
        standin.detections["breaker"] = standin.found((0, 0.87, (100, 50, 200, 120)), (1, 0.65, (-10, 300, 100, 80)))
        standin.detections["junction"] = [standin.found((0, 0.73, (5, 6, 20, 10))), standin.nothing()]
        standin.detections["busway"] = standin.found((0, 0.95, (10, 20, 30, 40)))
        implementation.webcam_detect("site7.jpg")
        results[name] = (shape_of(standin.journal), (tmp_path / "site7_ai.txt").read_bytes(),
                         sorted(os.listdir(str(tmp_path))))
    assert_journal(results["listing"][0], results["module"][0])
    assert results["listing"][1:] == results["module"][1:]
