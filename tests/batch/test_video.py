"""Video walk-throughs: a video is sampled every --every seconds, each frame
becomes a photograph named after the video and its time, inspected like any
other, with its own summary entry; the report groups the frames by video.
The videos are written with OpenCV's VideoWriter, with painted targets at
known times."""

import csv
import json
import os
import re

import pytest

from support.batch import PICTURES, log_counts, run_tool
from support.videos import CODECS, SCENES, write_video
from talvaro_inspect.report import seconds_text
from talvaro_inspect.video import frame_name


def counts(scene):
    return PICTURES[scene]["counts"]


@pytest.fixture(scope="module", params=sorted(CODECS))
def filmed(request, networks, tmp_path_factory):
    """A site with a video, inspected twice (the second time with
    --skip-done), and once more into an output folder every half second."""
    root = tmp_path_factory.mktemp("video")
    name = request.param
    (root / "site").mkdir()
    video = write_video(root / "site" / name, CODECS[name])
    runs = {}
    for run, options in (("first", []), ("again", ["--skip-done"]),
                         ("halves", ["--output", root / "out", "--every", "0.5"])):
        done = run_tool("--networks", networks, "--no-progress", "--summary", root / run, *options, root / "site")
        assert done.returncode == 0, done.stderr
        runs[run] = done
    return root, video, runs


def entries(root, run):
    with open(root / run / "summary.json") as data:
        return json.load(data)["photographs"]


def frame(video, seconds):
    return video.parent / frame_name(str(video), seconds)


def test_a_frame_a_second_beside_the_video(filmed):
    root, video, _ = filmed
    found = entries(root, "first")
    assert [(e["path"], e["video"], e["time"], e["status"]) for e in found] == [
        (str(frame(video, second)), str(video), float(second), "inspected") for second in range(4)]
    for second, scene in enumerate(SCENES):
        assert log_counts(frame(video, second)) == counts(scene), scene
        assert (found[second]["width"], found[second]["height"]) == (416, 416)


def test_the_csv_names_each_frames_video_and_time(filmed):
    root, video, _ = filmed
    with open(root / "first" / "summary.csv", newline="") as data:
        rows = list(csv.DictReader(data))[:-1]
    assert [(r["video"], r["time"]) for r in rows] == [(str(video), "%.1f" % second) for second in range(4)]


def test_the_report_groups_the_frames_under_their_video(filmed):
    root, video, _ = filmed
    page = (root / "first" / "report.html").read_text()
    group = page[page.index("<h3 class=video>video %s</h3>" % video.name):]
    times = re.findall(r"<h3>(\d\dm\d\ds) \(([\d.]+) s\)<br>", group)
    assert times == [("00m%02ds" % second, "%g" % second) for second in range(4)]


def test_a_second_run_skips_frames_that_did_not_change(filmed):
    root, video, runs = filmed
    found = entries(root, "again")
    assert [(e["path"], e["status"], e["video"], e["time"]) for e in found] == [
        (str(frame(video, second)), "skipped", str(video), float(second)) for second in range(4)]
    # the frames beside the video are not photographs of the folder
    assert "inspected 0 photographs, 4 already done" in runs["again"].stdout


def test_half_seconds_into_an_output_folder(filmed):
    """At 5 frames a second the first frame at or after 0.5 s is the one at
    0.6 s, and its name says so."""
    root, video, _ = filmed
    found = entries(root, "halves")
    times = [second + part for second in range(4) for part in (0, 0.6)]
    names = ["00m%02ds%s" % (int(time), "600" if time % 1 else "") for time in times]
    assert [(e["path"], e["time"]) for e in found] == [
        (str(root / "out" / ("walk_t%s.jpg" % name)), time) for time, name in zip(times, names)]
    for time, name in zip(times, names):
        assert log_counts(root / "out" / ("walk_t%s.jpg" % name)) == counts(SCENES[int(time)])
    assert not [name for name in os.listdir(root / "out") if "00m00s500" in name]


def test_a_video_opencv_cannot_open(networks, tmp_path):
    (tmp_path / "broken.mp4").write_bytes(b"not a video at all")
    done = run_tool("--networks", networks, "--no-progress", tmp_path / "broken.mp4", cwd=tmp_path)
    assert done.returncode == 1
    assert done.stderr == "FAILED broken.mp4: UnreadableVideo: a video OpenCV cannot open\n"


def test_two_videos_of_one_name_do_not_share_their_frames(networks, tmp_path):
    """walk.avi and walk.mp4 in one folder would write the same frame
    names: the first one's frames are kept, the second video fails."""
    site = tmp_path / "site"
    site.mkdir()
    write_video(site / "walk.avi", CODECS["walk.avi"])
    write_video(site / "walk.mp4", CODECS["walk.mp4"], scenes=list(reversed(SCENES)))
    done = run_tool("--networks", networks, "--no-progress", "--summary", tmp_path / "summary", site)
    assert done.returncode == 1
    assert done.stderr == ("FAILED %s: NameClash: its frames would take the names of those of %s; rename one of "
                           "them\n" % (site / "walk.mp4", site / "walk.avi"))
    found = entries(tmp_path, "summary")
    assert [(e["path"], e["status"]) for e in found if e["video"] is None] == [(str(site / "walk.mp4"), "failed")]
    assert [(e["path"], e["video"]) for e in found if e["video"]] == [
        (str(frame(site / "walk.avi", second)), str(site / "walk.avi")) for second in range(4)]
    for second, scene in enumerate(SCENES):
        assert log_counts(frame(site / "walk.avi", second)) == counts(scene)


@pytest.mark.parametrize("seconds, shown", [(0, "0"), (3, "3"), (0.6, "0.6"), (1234.5, "1234.5"),
                                            (3599.999, "3599.999")])
def test_a_frame_s_time_in_the_report_reads_as_seconds_however_late(seconds, shown):
    assert seconds_text(seconds) == shown

