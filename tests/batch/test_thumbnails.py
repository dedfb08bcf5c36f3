"""The report's thumbnails: the workers make them from the annotated image
each has just written, and they are those the report made from the files
before; photographs an earlier run did get theirs from the files."""

import json
import os
import signal
import time

import cv2
import numpy as np
import pytest

from support.batch import (journal_env, read_journal, report_images, result_files, run_paused, run_tool,
                           thumbnail_as_the_report_made_it, write_picture)
from talvaro_dev import demo_networks

# name -> (picture, width x height, grain)
PHOTOGRAPHS = {"switchboard.png": ("switchboard", (416, 416), 0), "panel.png": ("panel", (640, 480), 0),
               "yard.jpg": ("yard", (416, 416), 6), "big.jpg": ("switchboard", (2400, 1800), 12),
               "wide.png": ("panel", (1000, 333), 4), "site.jpg": ("switchboard", (1600, 1200), 12)}
# Scaled in one step from an image that is the same in memory and in its
# file (PNG; no scaling, or a whole factor): the same JPEG, byte for byte.
SAME_BYTES = {"switchboard.png", "panel.png"}


@pytest.fixture(scope="module")
def batches(networks, tmp_path_factory):
    """A batch with two workers and a summary; then the same photographs
    with one more, --skip-done: every photograph but the new one is done."""
    root = tmp_path_factory.mktemp("thumbnails")
    site = root / "site"
    for name, (picture, size, grain) in PHOTOGRAPHS.items():
        write_picture(site / name, picture, size=size, noise=grain)
    first = run_tool("--networks", networks, "--workers", 2, "--summary", root / "first", site,
                     env=journal_env(root / "first.journal"))
    assert first.returncode == 0, first.stderr
    write_picture(site / "late.jpg", "yard", size=(800, 600), noise=6)
    second = run_tool("--networks", networks, "--workers", 2, "--skip-done", "--summary", root / "second", site,
                      env=journal_env(root / "second.journal"))
    assert second.returncode == 0, second.stderr
    return root, site


def made(journal, kind):
    return [entry for entry in read_journal(journal) if entry["kind"] == kind]


def test_the_workers_make_the_thumbnails(batches):
    root, site = batches
    inspected = {entry["what"]["path"]: entry["pid"] for entry in made(root / "first.journal", "inspection")}
    workers = set(inspected.values())
    tool = {entry["ppid"] for entry in made(root / "first.journal", "inspection")}
    assert len(workers) == 2 and len(tool) == 1 and not tool & workers
    # one thumbnail per photograph, in the process that inspected it, from
    # its annotated image as it was in memory (the photograph's own size)
    thumbnails = made(root / "first.journal", "thumbnail from image")
    assert sorted(entry["pid"] for entry in thumbnails) == sorted(inspected.values())
    sizes = sorted([size[1], size[0], 3] for _, size, _ in PHOTOGRAPHS.values())
    assert sorted(entry["what"] for entry in thumbnails) == sizes
    assert made(root / "first.journal", "thumbnail from file") == []
    assert sorted(report_images(root / "first" / "report.html")) == sorted(
        os.path.basename(result_files(site / name)[0]) for name in PHOTOGRAPHS)


def test_photographs_done_before_get_theirs_from_their_files(batches):
    root, site = batches
    [late] = made(root / "second.journal", "inspection")
    assert late["what"]["path"] == str(site / "late.jpg")
    from_files = made(root / "second.journal", "thumbnail from file")
    assert sorted(entry["what"] for entry in from_files) == sorted(result_files(site / name)[0]
                                                                   for name in PHOTOGRAPHS)
    assert {entry["pid"] for entry in from_files} == {late["pid"]}  # the batch itself: one photograph to do
    images = report_images(root / "second" / "report.html")
    assert sorted(images) == sorted(os.path.basename(result_files(site / name)[0])
                                    for name in list(PHOTOGRAPHS) + ["late.jpg"])


def decoded(jpeg):
    return cv2.imdecode(np.frombuffer(jpeg, np.uint8), cv2.IMREAD_COLOR).astype(int)


@pytest.mark.parametrize("summary", ["first", "second"], ids=["from the workers", "from the files"])
def test_the_thumbnails_are_those_the_report_made(batches, summary):
    """Of the same size, and but for the JPEG encoding of the annotated
    image (the worker scales it before, the report scaled it after) and a
    scaling in two steps of a large image, the same pixels."""
    root, site = batches
    images = report_images(root / summary / "report.html")
    for name in PHOTOGRAPHS:
        annotated = result_files(site / name)[0]
        jpeg, width, height = images[os.path.basename(annotated)]
        before = thumbnail_as_the_report_made_it(annotated)
        assert (width, height) == before[1:], name
        assert decoded(jpeg).shape == (height, width, 3), name
        if name in SAME_BYTES:
            assert jpeg == before[0], name
        else:
            assert np.abs(decoded(jpeg) - decoded(before[0])).mean() < 1, name


def test_a_skipped_photograph_shows_no_image_another_batch_put_in_its_place(networks, other_networks, tmp_path):
    """A batch with --skip-done has read back pause.jpg's results and is
    about to make their thumbnail when a batch on other networks replaces
    them: its card shows the counts it read and no image, and says why;
    never the other batch's annotated image beside them."""
    site, summary = tmp_path / "site", tmp_path / "summary"
    write_picture(site / "pause.jpg", "switchboard")
    write_picture(site / "wall.jpg", "wall")
    first = run_tool("--networks", networks, "--no-progress", site)
    assert first.returncode == 0, first.stderr

    def replaced_by_another_batch(process):
        other = run_tool("--networks", other_networks, "--no-progress", site)
        assert other.returncode == 0, other.stderr

    done = run_paused(["--networks", networks, "--skip-done", "--no-progress", "--summary", summary, site],
                      tmp_path / "pause", "thumbnails", replaced_by_another_batch)
    assert done.returncode == 0, done.stderr
    assert sorted(report_images(summary / "report.html")) == ["wall_ai.jpg"]
    page = (summary / "report.html").read_text()
    card = page[page.index("<div class=card><div class=none>"):]
    assert card.startswith("<div class=card><div class=none>its annotated image is not the one its results were "
                           "made with</div><div class=info><h3>pause.jpg</h3>"), card[:300]
    assert "busway" in card[:card.index("</table>")]
    [entry] = [p for p in json.loads((summary / "summary.json").read_text())["photographs"]
               if p["path"] == str(site / "pause.jpg")]
    assert (entry["status"], entry["detections"][-1]["score_text"]) == ("skipped", demo_networks.EXPECTED["busway"])


def test_ctrl_c_while_the_thumbnails_are_made_ends_an_interrupted_batch(networks, tmp_path):
    site, summary = tmp_path / "site", tmp_path / "summary"
    for name in ("a.jpg", "pause.jpg"):
        write_picture(site / name, "switchboard")
    first = run_tool("--networks", networks, "--no-progress", site)
    assert first.returncode == 0, first.stderr

    def ctrl_c(process):
        os.killpg(process.pid, signal.SIGINT)
        time.sleep(0.5)  # heard before the thumbnail is let go on

    done = run_paused(["--networks", networks, "--skip-done", "--no-progress", "--summary", summary, site],
                      tmp_path / "pause", "thumbnails", ctrl_c)
    assert done.returncode == 130, done.stderr
    assert "Traceback" not in done.stderr
    assert done.stdout.startswith("interrupted: inspected 0 photographs, 2 already done, 0 failed; 0 not started\n")
    written = json.loads((summary / "summary.json").read_text())
    assert (written["interrupted"], written["skipped"]) == (True, 2)


def test_ctrl_c_while_the_workers_are_closed_ends_an_interrupted_batch(networks, tmp_path):
    """Every photograph is inspected; Ctrl-C comes while the batch closes
    its workers: the batch ends as interrupted, with nothing left out."""
    site, summary = tmp_path / "site", tmp_path / "summary"
    for name in ("a.jpg", "b.jpg"):
        write_picture(site / name, "switchboard")

    def ctrl_c(process):
        os.killpg(process.pid, signal.SIGINT)
        time.sleep(0.5)  # heard before the workers are closed

    done = run_paused(["--networks", networks, "--workers", 2, "--no-progress", "--summary", summary, site],
                      tmp_path / "pause", "closing", ctrl_c)
    assert done.returncode == 130, done.stderr
    closing = [line for line in done.stdout.splitlines() if line.startswith("interrupted: ")]
    assert closing and closing[0].startswith("interrupted: inspected 2 photographs in "), done.stdout
    assert closing[0].endswith(", 0 already done, 0 failed; 0 not started"), done.stdout
    written = json.loads((summary / "summary.json").read_text())
    assert (written["interrupted"], written["inspected"], written["not_started"]) == (True, 2, [])
