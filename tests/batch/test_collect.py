"""Which photographs a command line names, and where their results go."""

import os

import pytest

from support.batch import run_tool, write_picture
from talvaro_inspect import photos
from talvaro_inspect.module import result_names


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
          "d/6.jpg")
    return tmp_path


@pytest.mark.parametrize("inputs, recursive, expected", [
    (["a"], False, ["a/1.jpg", "a/2.PNG", "a/own_ai.jpg"]),
    (["a"], True, ["a/1.jpg", "a/2.PNG", "a/own_ai.jpg", "a/b/3.jpg", "a/b/c/4.tif", "a/x.y/5.jpeg"]),
    (["a/*.jpg"], False, ["a/1.jpg", "a/own_ai.jpg"]),
    (["a/**/*.jpg"], False, ["a/1.jpg", "a/b/3.jpg", "a/own_ai.jpg"]),
    # folders that a pattern matches are looked into
    (["a/*"], False, ["a/1.jpg", "a/2.PNG", "a/b/3.jpg", "a/own_ai.jpg", "a/x.y/5.jpeg"]),
    # named directly: taken as they are, results, odd names and all
    (["a/raw", "a/2_ai.PNG", "a/notes.txt"], False, ["a/raw", "a/2_ai.PNG", "a/notes.txt"]),
    # each photograph once, in the order given
    (["d", "a/1.jpg", "a", "a/../a/1.jpg"], False, ["d/6.jpg", "a/1.jpg", "a/2.PNG", "a/own_ai.jpg"]),
])
def test_collect(tree, monkeypatch, inputs, recursive, expected):
    monkeypatch.chdir(tree)
    found, missing, unmatched = photos.collect(inputs, recursive)
    assert found == [os.path.join(str(tree), e) for e in expected]
    assert (missing, unmatched) == ([], [])


def test_collect_reports_what_it_cannot_find(tree, monkeypatch):
    monkeypatch.chdir(tree)
    found, missing, unmatched = photos.collect(["gone.jpg", "a/*.gif", "d"])
    assert found == [str(tree / "d" / "6.jpg")]
    assert missing == [str(tree / "gone.jpg")]
    assert unmatched == ["a/*.gif"]


@pytest.mark.parametrize("photograph, annotated, log", [
    ("/s/site7.jpg", "/s/site7_ai.jpg", "/s/site7_ai.txt"),
    ("/s/SITE7.JPG", "/s/SITE7_ai.JPG", "/s/SITE7_ai.txt"),
    ("/s/site7.final.jpg", "/s/site7.final_ai.jpg", "/s/site7.final_ai.txt"),
    ("/s/.jpg", "/s/_ai.jpg", "/s/_ai.txt"),
    ("/s.v2/site7.png", "/s.v2/site7_ai.png", "/s.v2/site7_ai.txt"),
    ("/s/site7.", "/s/site7_ai.", "/s/site7_ai.txt"),
])
def test_result_names(photograph, annotated, log):
    assert result_names(photograph) == (annotated, log)


def test_a_name_without_dot_has_no_results():
    assert result_names("/s.v2/site7") is None


def test_result_names_are_where_the_module_writes(networks, tmp_path):
    """The naming rule against the module itself, for the names whose
    results are not simply NAME_ai.EXT."""
    names = ["site7.final.jpg", "upper.PNG", ".jpg"]
    folder = tmp_path / "d.v2"
    for name in names:
        write_picture(folder / name, "wall")
    before = set(os.listdir(folder))
    done = run_tool("--networks", networks, "--no-progress", *[folder / n for n in names])
    assert done.returncode == 0, done.stderr
    written = set(os.listdir(folder)) - before
    expected = {os.path.basename(p) for n in names for p in result_names(str(folder / n))}
    assert written == expected
