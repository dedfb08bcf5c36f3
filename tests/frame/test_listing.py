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
from support.python import run_python
from talvaro_dev import listing
from talvaro_inspect.module import PROCEDURES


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
    for entry, statement in (
            ('File "Talvaro.py", line 116, in Talvaro.webcam_detect',
             "outputLog += busway_model(frame, outputFrame)"),
            ('File "Talvaro.py", line 53, in Talvaro.busway_model',
             "cv2.putText(new_img, text, (x_min, y_min - 5), cv2.FONT_HERSHEY_SIMPLEX, 0.35, "
             "color=colorList[4], thickness=1)")):
        at = [line.strip() for line in lines].index(entry)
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
