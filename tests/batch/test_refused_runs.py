"""A batch that cannot start changes nothing on disk: the results and
records of earlier runs, the summary, the exports, video frames and output
links are as they were. And a summary folder is held by one batch at a
time; what killed batches left there is cleared by the next one."""

import os
import shutil
import time

import cv2
import pytest

from support.batch import EXPECTED, picture, result_files, run_paused, run_tool, tool_env, write_huge_networks
from support.sessions import end_session, start_in_session
from talvaro_inspect.module import STAGE_PREFIX, record_path
from talvaro_inspect.results.batch_lock import LOCK_NAME


def snapshot(*roots):
    """Every entry under the roots with its kind, size, modification time
    and, for a link, where it leads."""
    seen = {}
    for root in roots:
        for directory, folders, files in os.walk(root):
            for name in folders + files:
                path = os.path.join(directory, name)
                status = os.lstat(path)
                seen[path] = (status.st_mode, status.st_size, status.st_mtime_ns,
                              os.readlink(path) if os.path.islink(path) else None)
    return seen


def short_weights(networks, folder):
    shutil.copytree(networks, folder)
    fan = folder / "yolov4-fan_10000.weights"
    fan.write_bytes(fan.read_bytes()[:40])
    return folder, {}


def no_module(networks, folder):
    return networks, {"PYTHONPATH": ""}


def broken_cfg(networks, folder):
    shutil.copytree(networks, folder)
    (folder / "yolov4-single.cfg").write_text("[net]\nwidth=oops\n")
    return folder, {}


REFUSALS = [short_weights, no_module, broken_cfg]


def write_video(path, frames=3, fps=1.0):
    writer = cv2.VideoWriter(str(path), cv2.VideoWriter_fourcc(*"MJPG"), fps, (416, 416))
    assert writer.isOpened()
    for _ in range(frames):
        writer.write(picture("yard"))
    writer.release()


@pytest.mark.parametrize("refusal", REFUSALS, ids=[r.__name__ for r in REFUSALS])
@pytest.mark.parametrize("options", [[], ["--workers", "2"]])
def test_a_run_that_cannot_start_changes_nothing(networks, site, tmp_path, refusal, options):
    write_video(site / "walk.avi")
    summary, output = tmp_path / "summary", tmp_path / "output"
    common = ["-r", "--no-progress", "--summary", summary, "--export", "coco,yolo"]
    for run in ([], ["--output", output]):
        first = run_tool("--networks", networks, *common, *run, site)
        assert first.returncode == 0, first.stderr
    assert os.path.isfile(record_path(str(site / "switchboard.jpg")))
    (site / "late.jpg").write_bytes(open(site / "wall.jpg", "rb").read())  # not inspected yet
    before = snapshot(site, summary, output)
    folder, env = refusal(networks, tmp_path / "refused")
    for run in ([], ["--output", output]):
        done = run_tool("--networks", folder, "--skip-done", *common, *run, *options, site,
                        env=tool_env(**env) if env else None)
        assert done.returncode == 3, done.stderr
    assert snapshot(site, summary, output) == before


@pytest.mark.parametrize("options, status", [([], 3), (["--workers", "2"], 2)])
def test_networks_too_large_for_the_memory_change_nothing(networks, site, tmp_path, options, status):
    """Networks that no memory here can hold: refused before they load."""
    summary = tmp_path / "summary"
    first = run_tool("--networks", networks, "--no-progress", "--summary", summary, site)
    assert first.returncode == 0, first.stderr
    before = snapshot(site, summary)
    huge = write_huge_networks(networks, tmp_path / "huge")
    done = run_tool("--networks", huge, "--no-progress", "--summary", summary, *options, site)
    assert done.returncode == status, done.stderr
    assert "memory" in done.stderr
    assert snapshot(site, summary) == before


def test_a_second_batch_on_one_summary_folder_is_refused(networks, site, tmp_path):
    summary = tmp_path / "summary"
    summary.mkdir()
    (site / "pause.jpg").write_bytes(open(site / "wall.jpg", "rb").read())

    def a_second_batch_is_refused(first):
        second = run_tool("--networks", networks, "--no-progress", "--summary", summary, site)
        assert second.returncode == 2, second.stderr
        assert second.stderr == ("talvaro-inspect: another batch is writing its summary or exports there: %s\n"
                                 % summary)

    first = run_paused(["--networks", networks, "--no-progress", "--summary", summary, "--export", "coco", site],
                       tmp_path / "pause", "before", a_second_batch_is_refused)
    assert first.returncode == 0, first.stderr
    assert sorted(os.listdir(summary)) == sorted([LOCK_NAME, "coco", "report.html", "summary.csv", "summary.json"])


def test_what_killed_batches_left_is_removed(networks, site, tmp_path):
    """Hidden files of summary writes cut short, an export folder never
    renamed into place, and stages of killed workers (older than a minute,
    held by nobody) are removed; a stage in use, and files of other
    names, are left alone."""
    summary = tmp_path / "summary"
    summary.mkdir()
    left = [summary / ".summary.json.k2j4_x9q.tmp", summary / ".report.html.abcdefgh.tmp",
            summary / ".coco.0123456789abcdef.tmp"]
    for path in left[:2]:
        path.write_text("cut short")
    left[2].mkdir()
    (left[2] / "annotations.json").write_text("{")
    kept = [summary / ".mine.tmp", summary / "notes.txt"]
    for path in kept:
        path.write_text("the user's")
    old = time.time() - 3600
    stale = site / (STAGE_PREFIX + "0123456789abcdef")
    stale.mkdir()
    (stale / "switchboard_ai.txt").write_text("half")
    os.utime(stale, (old, old))
    busy = site / (STAGE_PREFIX + "fedcba9876543210")
    busy.mkdir()
    os.utime(busy, (old, old))
    holder = start_in_session(["flock", str(busy), "sleep", "600"])  # flock and its sleep, ended together
    try:
        done = run_tool("--networks", networks, "-r", "--no-progress", "--summary", summary, "--export", "coco", site)
        assert done.returncode == 0, done.stderr
        assert not any(os.path.lexists(path) for path in left + [stale])
        assert all(path.read_text() == "the user's" for path in kept)
        assert busy.is_dir()
    finally:
        end_session(holder)
    for name in EXPECTED:
        assert os.path.isfile(result_files(site / name)[1])
