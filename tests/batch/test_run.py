"""A batch run end to end: results next to each photograph, failures
reported without stopping the batch, progress and per-photograph lines,
--skip-done, and the exit status."""

import filecmp
import os
import re
import shutil

import pytest

from support import paths, unprivileged
from support.batch import EXPECTED, log_counts, result_files, run_tool, run_tool_on_a_terminal, tool_env, write_picture
from support.bind_mount import run_tool_with_a_bind_mount
from support.case_insensitive import case_insensitive_mount
from support.read_only import read_only_batch
from support.small_disk import run_tool_on_a_small_disk


def inspected(root):
    """Photographs (relative names) under root that have both result files."""
    found = set()
    for relative in EXPECTED:
        if all(os.path.isfile(f) for f in result_files(root / relative)):
            found.add(relative)
    return found


@pytest.mark.parametrize("options, names", [
    ([], {"switchboard.jpg", "yard.png", "wall.jpg"}),
    (["--recursive"], set(EXPECTED)),
    (["--recursive", "--workers", "2"], set(EXPECTED)),
])
def test_results_land_next_to_each_photograph(networks, site, tmp_path, options, names):
    elsewhere = tmp_path / "elsewhere"  # the tool passes absolute paths: the cwd does not matter
    elsewhere.mkdir()
    done = run_tool("--networks", networks, *options, site, cwd=elsewhere)
    assert done.returncode == 0, done.stderr
    assert inspected(site) == names
    for name in names:
        assert log_counts(site / name) == EXPECTED[name]
    assert os.listdir(elsewhere) == []
    assert "inspected %d photographs" % len(names) in done.stdout


def test_worker_processes_give_the_same_results(networks, site, tmp_path):
    copy = tmp_path / "copy"
    shutil.copytree(site, copy)
    for root, options in ((site, []), (copy, ["--workers", "3"])):
        done = run_tool("--networks", networks, "--recursive", *options, root)
        assert done.returncode == 0, done.stderr
    comparison = filecmp.dircmp(site, copy)
    assert comparison.left_only == comparison.right_only == []
    for relative in EXPECTED:
        for left in result_files(site / relative):
            right = os.path.join(copy, os.path.relpath(left, site))
            assert filecmp.cmp(left, right, shallow=False), left


def test_networks_default_to_the_current_directory(networks, site):
    done = run_tool(site / "wall.jpg", cwd=networks)
    assert done.returncode == 0, done.stderr
    assert inspected(site) == {"wall.jpg"}


# Photographs that fail, and what the tool reports for them.
FAILURES = [
    # name, how it is made, exception, module source line
    ("broken.jpg", "garbage", "DamagedPhotograph", None),  # the tool's check, before the module
    ("IMG_0042", "picture", "NoExtension", None),  # the module would name its results after the extension
    ("trailing.", "picture", "cv2.error", 128),
    ("gone.jpg", None, "FileNotFoundError", None),
]


@pytest.fixture(scope="module")
def failing_batch(networks, tmp_path_factory):
    """One batch: good photographs between failing ones, named directly."""
    root = tmp_path_factory.mktemp("failing")
    order = []
    for (name, made, _, _), good in zip(FAILURES, EXPECTED):
        path = root / name
        if made == "garbage":
            path.write_bytes(b"not a photograph")
        elif made == "picture":
            write_picture(path, "wall")
        order += [path, root / good.replace("/", "-")]
        write_picture(order[-1], good.split("/")[-1].split(".")[0])
    done = run_tool("--networks", networks, "--verbose", *order)
    return root, done


def test_failures_do_not_stop_the_batch(failing_batch):
    root, done = failing_batch
    assert done.returncode == 1, done.stderr
    for good in EXPECTED:
        name = good.replace("/", "-")
        assert log_counts(root / name) == EXPECTED[good]
        assert os.path.isfile(result_files(root / name)[0])
    assert "inspected 4 photographs" in done.stdout
    assert "%d failed" % len(FAILURES) in done.stdout


@pytest.mark.parametrize("name, made, kind, line", FAILURES)
def test_a_failure_is_reported_with_its_exception_and_line(failing_batch, name, made, kind, line):
    root, done = failing_batch
    where = r" \(Talvaro\.py line %d, in Talvaro\.webcam_detect\)" % line if line else ""
    pattern = r"^FAILED %s: %s: .+%s$" % (re.escape(str(root / name)), re.escape(kind), where)
    assert re.search(pattern, done.stderr, re.M), done.stderr
    # and once more in the closing lines
    assert re.search(r"^  %s: %s: .+%s$" % (re.escape(str(root / name)), re.escape(kind), where),
                     done.stdout, re.M), done.stdout
    # no annotated image (a name without "." has no result files at all)
    names = result_files(root / name)
    assert names is None or not os.path.exists(names[0])


def test_a_read_only_folder_is_named_as_such(networks, tmp_path):
    """Not the hidden temporary file the module could not make there."""
    site = tmp_path / "site"
    site.mkdir()
    status, err = read_only_batch(networks, site, write_picture(tmp_path / "s.jpg", "wall"))
    assert status == 1, err
    assert err == ("FAILED %s: OSError: results cannot be written in the folder %s: Read-only file system\n"
                   % (site / "s.jpg", site)), err


def test_verbose_lines_and_progress(networks, site):
    """On a terminal: the bar, redrawn in place."""
    status, out, terminal = run_tool_on_a_terminal("--networks", networks, "--verbose", "--recursive", site)
    assert status == 0, terminal
    lines = {}
    for line in out.splitlines():
        m = re.fullmatch(r"(.+): (.+) \((\d+\.\d\d) s\)", line)
        if m:
            lines[os.path.relpath(m.group(1), site)] = m.group(2)
    expected = {name: ", ".join("%s %d" % kv for kv in counts.items()) or "no detections"
                for name, counts in EXPECTED.items()}
    assert lines == expected
    # tqdm's bar: count, rate and time left
    final = terminal.replace("\r", "\n").strip().splitlines()
    bars = [line for line in final if line.startswith("inspecting:")]
    assert re.search(r"\| 4/4 \[\d\d:\d\d<\d\d:\d\d, +[\d.]+photo/s\]", bars[-1]), bars


def test_no_progress_bar_on_request(networks, site):
    done = run_tool("--networks", networks, "--no-progress", site)
    assert done.returncode == 0
    assert "inspecting" not in done.stderr


def mtimes(root):
    return {name: [os.stat(f).st_mtime_ns for f in result_files(root / name)] for name in EXPECTED}


def newer(path):
    """A photograph changed after its results were written."""
    later = max(os.stat(f).st_mtime_ns for f in result_files(path)) + 10 ** 9
    os.utime(path, ns=(later, later))


# What changes between two runs, and which photographs --skip-done inspects again.
CHANGES = [
    ("nothing", lambda root: None, set()),
    ("photograph touched", lambda root: newer(root / "yard.png"), {"yard.png"}),
    ("annotated image removed", lambda root: os.remove(result_files(root / "wall.jpg")[0]), {"wall.jpg"}),
    ("log removed", lambda root: os.remove(result_files(root / "room 2/panel.jpg")[1]), {"room 2/panel.jpg"}),
]


@pytest.mark.parametrize("change, redone", [c[1:] for c in CHANGES], ids=[c[0] for c in CHANGES])
def test_skip_done(networks, site, change, redone):
    first = run_tool("--networks", networks, "-r", site)
    assert first.returncode == 0, first.stderr
    before = mtimes(site)
    change(site)
    second = run_tool("--networks", networks, "-r", "--skip-done", site)
    assert second.returncode == 0, second.stderr
    after = mtimes(site)
    assert {name for name in EXPECTED if after[name] != before[name]} == redone
    assert "inspected %d photograph" % len(redone) in second.stdout
    assert "%d already done" % (len(EXPECTED) - len(redone)) in second.stdout


def test_earlier_results_are_not_inspected(networks, site):
    for _ in range(2):
        done = run_tool("--networks", networks, "--recursive", site)
        assert done.returncode == 0, done.stderr
    assert not [name for name in os.listdir(site) if "_ai_ai" in name]


def run_with_a_second_name(networks, folder, *paths):
    """talvaro-inspect on `paths`, where "link" is a link to `folder` and
    "mount" the folder mounted a second time."""
    if not os.path.lexists(folder / "link"):
        os.symlink(".", folder / "link")
    return run_tool_with_a_bind_mount(folder, folder.parent / "mount", "--networks", networks, "--no-progress",
                                      *[folder.parent / path for path in paths], cwd=folder.parent)


@pytest.mark.parametrize("second", ["site/site7.png", "site/link/site7.png", "mount/site7.png"],
                         ids=["one folder", "a link to the folder", "a bind mount"])
def test_photographs_sharing_a_log(networks, tmp_path, second):
    """site7.jpg and site7.png would write one log, also when one is named
    through another name of their folder (the folder's identity tells, not
    its name): the second fails unrun."""
    site = tmp_path / "site"
    for name in ("site7.jpg", "site7.png"):
        write_picture(site / name, "wall")
    done = run_with_a_second_name(networks, site, "site/site7.jpg", second)
    assert done.returncode == 1
    assert done.stderr == ("FAILED %s: NameClash: its detection log %s/site7_ai.txt is also that of site/site7.jpg; "
                           "rename one of them\n" % (second, os.path.dirname(second)))
    assert os.path.exists(site / "site7_ai.jpg") and not os.path.exists(site / "site7_ai.png")


@pytest.mark.parametrize("second", ["site/link/wall.jpg", "mount/wall.jpg", "mount"],
                         ids=["a link to the folder", "a bind mount", "the folder mounted"])
def test_a_photograph_named_twice_is_inspected_once(networks, tmp_path, second):
    site = tmp_path / "site"
    write_picture(site / "wall.jpg", "wall")
    done = run_with_a_second_name(networks, site, "site/wall.jpg", second)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[-2:] == [
        "inspected 1 photograph in %s, 0 already done, 0 failed" % done.stdout.split(" in ", 1)[1].split(",")[0],
        "detections: breaker 0, mc 0, junction 0, busway 0, transformer 0, fan 0"]


@pytest.mark.parametrize("options", [[], ["--workers", "2"]])
def test_networks_that_do_not_load(networks, site, tmp_path, options):
    broken = tmp_path / "broken"
    shutil.copytree(networks, broken)
    (broken / "yolov4-single.cfg").write_text("[net]\nwidth=oops\n")
    done = run_tool("--networks", broken, *options, site)
    assert done.returncode == 3
    assert "init Talvaro" in done.stderr and str(broken) in done.stderr
    assert inspected(site) == set()


def test_missing_network_files(tmp_path, site):
    done = run_tool("--networks", tmp_path, site)
    assert done.returncode == 3
    assert "yolov4-breaker.cfg" in done.stderr and "yolov4-fan_10000.weights" in done.stderr


@pytest.mark.parametrize("args", [["empty"], ["nothing*.jpg"]])
def test_no_photograph_found(networks, tmp_path, args):
    (tmp_path / "empty").mkdir()
    done = run_tool("--networks", networks, *args, cwd=tmp_path)
    assert done.returncode == 2
    assert "no photograph" in done.stderr


@pytest.fixture()
def user_site():
    """A folder of the unprivileged user's (see support.unprivileged),
    removed after the test."""
    reason = unprivileged.unavailable()
    if reason:
        pytest.skip(reason)
    root = unprivileged.user_directory()
    try:
        yield root
    finally:
        for folder, _, _ in os.walk(root):
            os.chmod(folder, 0o755)
        shutil.rmtree(root)


def test_what_keeps_a_photograph_from_being_read_is_said_in_its_own_words(networks, user_site):
    """Run by a user who may not read locked.jpg, may not enter closed/
    (named directly) nor listed/ (whose names it may list), and for whom
    loop.jpg leads to itself: each fails with its own kind and words, and
    readable.jpg is inspected."""
    root = user_site
    for name in ("readable.jpg", "locked.jpg", "closed/inside.jpg", "listed/inside.jpg"):
        write_picture(os.path.join(root, name), "wall")
    os.symlink("loop.jpg", os.path.join(root, "loop.jpg"))
    shutil.copytree(networks, os.path.join(root, "networks"))
    unprivileged.hand_over(root)
    os.chmod(os.path.join(root, "locked.jpg"), 0o200)
    os.chmod(os.path.join(root, "closed"), 0o000)
    os.chmod(os.path.join(root, "listed"), 0o444)
    done = unprivileged.run_as_user([paths.LAUNCHER, "--networks", "networks", "--no-progress", "readable.jpg",
                                     "locked.jpg", "loop.jpg", "closed/inside.jpg", "listed"], root, tool_env())
    assert done.returncode == 1, done.stderr
    assert [line for line in done.stderr.splitlines() if line.startswith("FAILED")] == [
        "FAILED loop.jpg: SymbolicLinkLoop: its name leads through a loop of symbolic links",
        "FAILED closed/inside.jpg: FolderNotEntered: its folder %s/closed cannot be entered: permission denied" % root,
        "FAILED locked.jpg: PermissionError: permission denied: this user may not read it",
        "FAILED listed/inside.jpg: FolderNotEntered: its folder %s/listed cannot be entered: permission denied" % root]
    assert "inspected 1 photograph" in done.stdout


def listing_line(statement):
    """The line of the module's listing on which `statement` stands."""
    with open(os.path.join(paths.REPO, "module", "Talvaro.py")) as listing:
        [number] = [n for n, line in enumerate(listing, 1) if line.strip() == statement]
    return number


# The inodes of the photograph's folder (a tmpfs holding the folder itself
# and the photograph), what could not be made, and where that is said.
NO_INODE_LEFT = [
    (2, "the stage", None),
    (3, "the stage's link to the photograph", "commit.py line"),
    (4, "the module's hidden log", "Talvaro.py line %d, in Talvaro.webcam_detect"
     % listing_line("with DetectionLog(writeLogFileName) as fp:")),
    (5, "the module's hidden annotated image", "Talvaro.py line %d, in Talvaro.webcam_detect"
     % listing_line("write_image(writeImgFileName, outputFrame)")),
]


@pytest.mark.parametrize("inodes, what, where", NO_INODE_LEFT, ids=[case[1] for case in NO_INODE_LEFT])
def test_a_full_disk_in_the_stage_says_which_folder_cannot_be_written(networks, tmp_path, inodes, what, where):
    """The photograph's folder has no inode left for what its inspection
    makes in its stage: it fails with words that name the folder (never
    the stage or a hidden file), and leaves nothing behind."""
    source, site = tmp_path / "source", tmp_path / "site"
    write_picture(source / "a.jpg", "panel")
    site.mkdir()
    done = run_tool_on_a_small_disk("1m,nr_inodes=%d" % inodes, site, tmp_path / "left", "--networks", networks,
                                    "--no-progress", site, filled_from=source)
    assert done.returncode == 1, done.stderr
    said = "FAILED %s: OSError: results cannot be written in the folder %s: No space left on device" % (
        site / "a.jpg", site)
    [failed] = [line for line in done.stderr.splitlines() if line.startswith("FAILED")]
    assert failed == said if where is None else failed.startswith(said + " (") and where in failed, failed
    assert os.listdir(tmp_path / "left") == ["a.jpg"]


def test_names_that_differ_only_in_case_on_a_file_system_that_ignores_it(networks, tmp_path):
    """On a case-insensitive file system (a FUSE one of the test's own)
    Cab.jpg and cab.png write one log, and CAB.JPG is Cab.jpg: the folder
    compares the names, not the tool."""
    backing, site = tmp_path / "backing", tmp_path / "site"
    write_picture(backing / "Cab.jpg", "wall")
    write_picture(backing / "cab.png", "panel")
    with case_insensitive_mount(backing, site):
        done = run_tool("--networks", networks, "--no-progress", "site", "site/CAB.JPG", cwd=tmp_path)
    assert done.returncode == 1, done.stderr
    assert done.stderr == ("FAILED site/cab.png: NameClash: its detection log site/cab_ai.txt is also that of "
                           "site/Cab.jpg; rename one of them\n")
    assert "inspected 1 photograph" in done.stdout
    assert sorted(os.listdir(backing)) == ["Cab.jpg", "Cab_ai.jpg", "Cab_ai.json", "Cab_ai.txt", "cab.png"]
