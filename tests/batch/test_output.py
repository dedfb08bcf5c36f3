"""--output DIR: every result under DIR at the photograph's path relative to
the folder or pattern it came from, the photo folders only read; and the
annotated images of earlier runs that a shell named on the command line are
left out."""

import json
import os
import shutil

import pytest

from talvaro_inspect.collecting.output import place

from support.batch import EXPECTED, comparable, log_counts, result_files, run_tool, write_picture
from support.read_only import read_only_batch


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def snapshot(root):
    """Every name below root with its bytes and modification time."""
    found = {}
    for directory, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(directory, name)
            data = None if os.path.isdir(path) else read_bytes(path)
            found[os.path.relpath(path, root)] = (data, os.lstat(path).st_mtime_ns)
    return found


# what the command line names (relative to the site's parent) -> the names in
# the output folder (and the photograph below the site each one is)
MIRRORS = [
    (["-r", "site"], {name: name for name in EXPECTED}),
    (["site/room 2"], {"panel.jpg": "room 2/panel.jpg"}),
    (["site/*.jpg"], {"switchboard.jpg": "switchboard.jpg", "wall.jpg": "wall.jpg"}),
    (["site/**/*.jpg"], {"switchboard.jpg": "switchboard.jpg", "wall.jpg": "wall.jpg",
                         "room 2/panel.jpg": "room 2/panel.jpg"}),
    (["site/wall.jpg", "site/room 2/panel.jpg"], {"wall.jpg": "wall.jpg", "panel.jpg": "room 2/panel.jpg"}),
]


@pytest.mark.parametrize("args, mirrored", MIRRORS, ids=[" ".join(args) for args, _ in MIRRORS])
def test_results_mirror_the_photographs_paths(networks, site, tmp_path, args, mirrored):
    before = snapshot(site)
    done = run_tool("--networks", networks, "--no-progress", "--output", "out", *args, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    out = tmp_path / "out"
    assert snapshot(site) == before  # the photo folder is only read
    for name, photograph in mirrored.items():
        link = out / name
        assert os.readlink(link) == str(site / photograph)  # read through a link: no byte copied
        assert log_counts(link) == EXPECTED[photograph]
        assert os.path.isfile(result_files(link)[0])
    links = {os.path.relpath(os.path.join(d, n), out) for d, _, names in os.walk(out) for n in names
             if os.path.islink(os.path.join(d, n))}
    assert links == set(mirrored)


# a photograph, the folder it came from -> its place in the output folder: a
# name that begins with two dots is a name like any other
# (one outside that folder, named directly, lands at its base name)
PLACES = [
    ("site/a.jpg", "site", "a.jpg"),
    ("site/room 2/a.jpg", "site", "room 2/a.jpg"),
    ("site/..old/a.jpg", "site", "..old/a.jpg"),
    ("site/..old/..older/a.jpg", "site", "..old/..older/a.jpg"),
    ("site/.../a.jpg", "site", ".../a.jpg"),
    ("site/..a.jpg", "site", "..a.jpg"),
    ("elsewhere/a.jpg", "site", "a.jpg"),
    ("elsewhere/..old/a.jpg", "site", "a.jpg"),
]


@pytest.mark.parametrize("photograph, origin, placed", PLACES, ids=[p[0] for p in PLACES])
def test_the_place_of_a_photograph_in_the_output_folder(tmp_path, photograph, origin, placed):
    assert place(str(tmp_path / photograph), str(tmp_path / origin), str(tmp_path / "out")) == str(
        tmp_path / "out" / placed)


def test_a_sub_folder_that_begins_with_two_dots_is_mirrored(networks, tmp_path):
    site = tmp_path / "site"
    write_picture(site / "..old" / "panel.jpg", "panel")
    write_picture(site / "panel.jpg", "wall")
    done = run_tool("--networks", networks, "--no-progress", "-r", "--output", "out", "site", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    out = tmp_path / "out"
    assert os.readlink(out / "..old" / "panel.jpg") == str(site / "..old" / "panel.jpg")
    assert log_counts(out / "..old" / "panel.jpg") == EXPECTED["room 2/panel.jpg"]
    assert log_counts(out / "panel.jpg") == EXPECTED["wall.jpg"]


def test_a_read_only_photo_folder(networks, tmp_path):
    site, out = tmp_path / "site", tmp_path / "out"
    site.mkdir()
    status, err = read_only_batch(networks, site, write_picture(tmp_path / "switchboard.jpg", "switchboard"),
                                  ["--output", out])
    assert (status, err) == (0, "")
    assert log_counts(out / "switchboard.jpg") == EXPECTED["switchboard.jpg"]


def test_named_photographs_with_one_base_name_clash(networks, tmp_path):
    for folder in ("a", "b"):
        write_picture(tmp_path / folder / "site7.jpg", "wall")
    done = run_tool("--networks", networks, "--no-progress", "--output", "out", "a/site7.jpg", "b/site7.jpg",
                    cwd=tmp_path)
    assert done.returncode == 1
    assert done.stderr == ("FAILED b/site7.jpg: NameClash: its detection log out/site7_ai.txt is also that of "
                           "a/site7.jpg; rename one of them\n")


def test_a_file_of_the_output_folder_is_never_replaced(networks, site, tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    (out / "wall.jpg").write_text("someone's notes")
    done = run_tool("--networks", networks, "--no-progress", "--output", out, site, cwd=tmp_path)
    assert done.returncode == 1
    assert "FAILED site/wall.jpg: OutputClash: the output folder holds another file at %s\n" % (
        out / "wall.jpg") in done.stderr
    assert (out / "wall.jpg").read_text() == "someone's notes"


def comparable_photographs(summary_folder, root):
    """The photographs of a summary as a run on `root` would give them
    anywhere: paths below root, no times."""
    with open(summary_folder / "summary.json") as data:
        return comparable(json.load(data), root)["photographs"]


def test_skip_done_and_the_summary_work_the_same_with_an_output_folder(networks, site, tmp_path):
    plain = tmp_path / "plain"
    shutil.copytree(site, plain)
    runs = {}
    for name, options in (("in place", [plain]), ("output", ["--output", tmp_path / "out", site])):
        for summary in ("first", "second"):
            folder = tmp_path / (name + " " + summary)
            done = run_tool("--networks", networks, "--no-progress", "-r", "--skip-done", "--summary", folder,
                            *options)
            assert done.returncode == 0, done.stderr
            runs[name, summary] = done, folder
    for summary in ("first", "second"):
        assert comparable_photographs(runs["in place", summary][1], plain) == [
            dict(p, annotated=p["annotated"].replace("../out/", ""), log=p["log"].replace("../out/", ""))
            for p in comparable_photographs(runs["output", summary][1], site)]
    assert "skipping 4 photographs already done" in runs["output", "second"][0].stderr
    assert "inspected 0 photographs, 4 already done, 0 failed" in runs["output", "second"][0].stdout


def test_an_output_folder_inside_the_photo_folder_is_not_inspected(networks, site):
    for _ in range(2):
        done = run_tool("--networks", networks, "--no-progress", "-r", "--output", site / "results", site)
        assert done.returncode == 0, done.stderr
        assert "inspected 4 photographs" in done.stdout
    assert not [name for _, _, names in os.walk(site) for name in names if "_ai_ai" in name]


@pytest.mark.parametrize("pattern, left_out", [
    ("*.jpg", "2 results of earlier runs: site/switchboard_ai.jpg, site/wall_ai.jpg"),
    ("*", "9 results of earlier runs: site/switchboard_ai.jpg, site/switchboard_ai.json, site/switchboard_ai.txt, ..."),
])
def test_results_named_on_the_command_line_are_left_out(networks, site, tmp_path, pattern, left_out):
    """As an unquoted site/*.jpg or site/* names them after a first run."""
    assert run_tool("--networks", networks, site).returncode == 0
    named = sorted(str(path) for path in site.glob(pattern) if path.is_file())
    done = run_tool("--networks", networks, "--no-progress", *named, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stderr == "talvaro-inspect: left out %s\n" % left_out
    for name in ("switchboard.jpg", "wall.jpg", "yard.png"):
        assert log_counts(site / name) == EXPECTED[name]
    assert not [name for name in os.listdir(site) if "_ai_ai" in name]


@pytest.mark.parametrize("name, written_as, linked_as", [("IMG_0042", "photo.jpg", "IMG_0042.jpg"),
                                                         ("scan", "photo.png", "scan.png")])
def test_a_photograph_without_extension_is_named_after_its_format(networks, tmp_path, name, written_as, linked_as):
    """The module names its results after the extension: in the output
    folder the link it is given has the one of the format; in place the
    photograph fails, saying why."""
    photograph = tmp_path / "site" / name
    os.makedirs(photograph.parent)
    shutil.move(write_picture(tmp_path / written_as, "switchboard"), photograph)
    done = run_tool("--networks", networks, "--no-progress", "--output", "out", photograph, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    link = tmp_path / "out" / linked_as
    assert os.readlink(link) == str(photograph)
    assert log_counts(link) == EXPECTED["switchboard.jpg"]
    assert os.path.isfile(result_files(link)[0])

    done = run_tool("--networks", networks, "--no-progress", photograph, cwd=tmp_path)
    assert done.returncode == 1
    assert done.stderr == ("FAILED site/%s: NoExtension: its name has no extension, after which the module names "
                           "its results: rename it (NAME.jpg, ...) or give --output DIR\n" % name)
    assert sorted(os.listdir(photograph.parent)) == [name]


def test_nothing_is_written_through_a_link_out_of_the_output_folder(networks, site, tmp_path):
    out, elsewhere = tmp_path / "out", tmp_path / "elsewhere"
    out.mkdir()
    elsewhere.mkdir()
    os.symlink(elsewhere, out / "room 2")
    done = run_tool("--networks", networks, "--no-progress", "-r", "--output", out, site, cwd=tmp_path)
    assert done.returncode == 1
    assert done.stderr == ("FAILED site/room 2/panel.jpg: OutputClash: the output folder's %s is a symbolic link "
                           "to %s, outside it: nothing is written through it\n" % (out / "room 2", elsewhere))
    assert os.listdir(elsewhere) == []
    assert log_counts(out / "wall.jpg") == EXPECTED["wall.jpg"]  # the others are inspected
