"""Which photographs a command line names, and where their results go."""

import os
import socket

import pytest

from support.batch import result_files, run_tool, write_picture
from talvaro_inspect import photos
from talvaro_inspect.module import result_names
from talvaro_inspect.commit import record_path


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
    collected = photos.collect(inputs, recursive)
    assert collected.photographs == [os.path.join(str(tree), e) for e in expected]
    assert (collected.missing, collected.unmatched) == ([], [])


def test_collect_reports_what_it_cannot_find(tree, monkeypatch):
    monkeypatch.chdir(tree)
    collected = photos.collect(["gone.jpg", "a/*.gif", "d"])
    assert collected.photographs == [str(tree / "d" / "6.jpg")]
    assert collected.missing == [str(tree / "gone.jpg")]
    assert collected.unmatched == ["a/*.gif"]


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


FIFO, SOCKET, DANGLING = "a FIFO", "a socket", "a dangling symbolic link"


@pytest.mark.parametrize("inputs, photographs, not_regular, left_out", [
    # folders and patterns leave them out
    (["a"], ["a/1.jpg", "a/2.PNG", "a/own_ai.jpg"], [],
     [("a/dangling.jpg", DANGLING), ("a/pipe.jpg", FIFO), ("a/sock.png", SOCKET)]),
    (["a/*.jpg"], ["a/1.jpg", "a/own_ai.jpg"], [], [("a/dangling.jpg", DANGLING), ("a/pipe.jpg", FIFO)]),
    # named directly, they fail; a link to a photograph is that photograph
    (["a/pipe.jpg", "a/sock.png", "a/dangling.jpg", "/dev/null", "a/link.png"], ["a/link.png"],
     [("a/pipe.jpg", FIFO), ("a/sock.png", SOCKET), ("a/dangling.jpg", DANGLING), ("/dev/null", "a character device")],
     []),
])
def test_only_regular_files_are_photographs(odd_tree, monkeypatch, inputs, photographs, not_regular, left_out):
    monkeypatch.chdir(odd_tree)
    collected = photos.collect(inputs)

    def named(items):
        return [(os.path.relpath(item.path, odd_tree) if item.path.startswith(str(odd_tree)) else item.path,
                 item.kind) for item in items]

    assert collected.photographs == [os.path.join(str(odd_tree), p) for p in photographs]
    assert named(collected.not_regular) == not_regular
    assert named(collected.left_out) == left_out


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
