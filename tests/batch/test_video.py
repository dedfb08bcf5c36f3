"""Video walk-throughs: a video is sampled every --every seconds, each frame
becomes a photograph named after the video and its time, inspected like any
other, with its own summary entry; the report groups the frames by video.
The videos are written with OpenCV's VideoWriter, with painted targets at
known times."""

import csv
import json
import math
import os
import re
import stat
from fractions import Fraction

import pytest

from support.batch import PICTURES, log_counts, run_tool, write_picture
from support.bind_mount import run_tool_with_a_bind_mount
from support.videos import CODECS, SCENES, claim_rate, cut_short, frames_read, write_video
from talvaro_inspect.collecting.video import frame_name
from talvaro_inspect.results.report import seconds_text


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


@pytest.mark.parametrize("second", ["site/walk.mp4", "mount/walk.mp4"], ids=["one folder", "a bind mount"])
def test_two_videos_of_one_name_do_not_share_their_frames(networks, tmp_path, second):
    """walk.avi and walk.mp4 in one folder would write the same frame
    names, also when the second is named through another name of the
    folder: the first one's frames are kept, the second video fails."""
    site = tmp_path / "site"
    site.mkdir()
    write_video(site / "walk.avi", CODECS["walk.avi"])
    write_video(site / "walk.mp4", CODECS["walk.mp4"], scenes=list(reversed(SCENES)))
    done = run_tool_with_a_bind_mount(site, tmp_path / "mount", "--networks", networks, "--no-progress",
                                      "--summary", tmp_path / "summary", site / "walk.avi", tmp_path / second)
    assert done.returncode == 1
    assert done.stderr == ("FAILED %s: NameClash: its frames would take the names of those of %s; rename one of "
                           "them\n" % (tmp_path / second, site / "walk.avi"))
    found = entries(tmp_path, "summary")
    assert [(e["path"], e["status"]) for e in found if e["video"] is None] == [(str(tmp_path / second), "failed")]
    assert [(e["path"], e["video"]) for e in found if e["video"]] == [
        (str(frame(site / "walk.avi", second)), str(site / "walk.avi")) for second in range(4)]
    for second, scene in enumerate(SCENES):
        assert log_counts(frame(site / "walk.avi", second)) == counts(scene)


@pytest.mark.parametrize("seconds, shown", [(0, "0"), (3, "3"), (0.6, "0.6"), (1234.5, "1234.5"),
                                            (3599.999, "3599.999")])
def test_a_frame_s_time_in_the_report_reads_as_seconds_however_late(seconds, shown):
    assert seconds_text(seconds) == shown


@pytest.mark.parametrize("into_output", [False, True], ids=["beside the video", "into an output folder"])
def test_a_photograph_named_like_a_frame_is_inspected_and_never_replaced(networks, tmp_path, into_output):
    """The user's own clash/walk_t00m00s.jpg beside clash/walk.avi is a
    photograph like any other, in every run; the frame at 0 s that would
    take its name (or its link's in the output folder) fails, and the
    video's other frames are inspected."""
    site = tmp_path / "clash"
    site.mkdir()
    video = write_video(site / "walk.avi", CODECS["walk.avi"])
    photograph = site / frame_name("walk.avi", 0)
    write_picture(photograph, "panel")
    own = photograph.read_bytes()
    output = ["--output", tmp_path / "out"] if into_output else []
    frames = tmp_path / "out" if into_output else site
    given = frames / photograph.name
    why = ("its frame at 0 s would take out/walk_t00m00s.jpg, the name of clash/walk_t00m00s.jpg in the output "
           "folder" if into_output else
           "its frame at 0 s would replace clash/walk_t00m00s.jpg, a file talvaro-inspect did not write")
    for run in ("first", "again"):
        done = run_tool("--networks", networks, "--no-progress", "--summary", tmp_path / run, *output, site,
                        cwd=tmp_path)
        assert done.returncode == 1, done.stderr
        assert done.stderr == "FAILED clash/walk.avi: NameClash: %s; rename one of them\n" % why
        assert photograph.read_bytes() == own
        assert log_counts(given) == counts("panel")
        assert [(e["path"], e["status"], e["video"]) for e in entries(tmp_path, run)] == [
            (str(video), "failed", None), (str(photograph), "inspected", None)] + [
            (str(frames / frame_name("walk.avi", second)), "inspected", str(video)) for second in (1, 2, 3)]
    if into_output:
        assert os.readlink(given) == str(photograph)


def test_a_fifo_at_a_frame_s_name_is_neither_read_nor_replaced(networks, tmp_path):
    site = tmp_path / "site"
    site.mkdir()
    write_video(site / "walk.avi", CODECS["walk.avi"])
    fifo = site / frame_name("walk.avi", 1)
    os.mkfifo(fifo)
    done = run_tool("--networks", networks, "--no-progress", site, cwd=tmp_path, timeout=90)
    assert done.returncode == 1
    assert done.stderr == (
        "talvaro-inspect: left out site/walk_t00m01s.jpg: a FIFO, not a regular file\n"
        "FAILED site/walk.avi: NameClash: its frame at 1 s would replace site/walk_t00m01s.jpg, a file "
        "talvaro-inspect did not write; rename one of them\n")
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode)
    assert re.search(r"^inspected 3 photographs .*, 0 already done, 1 failed$", done.stdout, re.M)


def expected_frames(rate, count, every, digits):
    """[(name, time)] of the frames sampled every `every` seconds (text)
    from `count` frames at `rate` a second: for each time T the first frame
    at T or later, each once; times to `digits` digits, halves up."""
    interval, step = Fraction(1, rate), Fraction(every)
    indices, due = [], Fraction(0)
    while due <= (count - 1) * interval:
        index = math.ceil(due / interval)
        indices.append(index)
        due = (index * interval // step + 1) * step
    found = []
    for index in indices:
        units = math.floor(index * interval * 10 ** digits + Fraction(1, 2))
        minutes, rest = divmod(units, 60 * 10 ** digits)
        whole, fraction = divmod(rest, 10 ** digits)
        name = "walk_t%02dm%02ds%s.jpg" % (minutes, whole, "%0*d" % (digits, fraction) if fraction else "")
        found.append((name, units / 10 ** digits))
    return found


@pytest.mark.parametrize("rate, claimed, seconds, every, digits", [
    (3, None, 2, "0.5", 3),            # 2/3 s is 00m00s667 and 0.667, rounded, not cut to 666
    (5, None, 4, "1e-9", 3),           # below the frame interval: each frame once, named to the millisecond
    (25, 100000, 4, "0.00001", 5),     # 100 frames within a millisecond: 100 names
    (25, 100000, 4, "0.0000105", 5),   # a step just over the frame interval skips a frame now and then
], ids=["rounded", "tiny step", "closer than a millisecond", "just over the frame interval"])
def test_the_names_and_times_of_the_frames_sampled(networks, tmp_path, rate, claimed, seconds, every, digits):
    video = write_video(tmp_path / "walk.avi", CODECS["walk.avi"], scenes=SCENES[:seconds], rate=rate)
    if claimed:
        claim_rate(video, claimed)
    done = run_tool("--networks", networks, "--no-progress", "--every", every, "--summary", tmp_path / "summary",
                    video, timeout=90)
    assert done.returncode == 0, done.stderr
    expected = expected_frames(claimed or rate, rate * seconds, every, digits)
    found = entries(tmp_path, "summary")
    assert [(os.path.basename(e["path"]), e["time"]) for e in found] == expected
    assert re.search(r"^inspected %d photographs .*, 0 already done, 0 failed$" % len(expected), done.stdout, re.M)
    on_disk = [name for name in os.listdir(tmp_path) if name.startswith("walk_t") and not name.endswith("_ai.jpg")
               and name.endswith(".jpg")]
    assert sorted(on_disk) == sorted(name for name, _ in expected)


@pytest.mark.parametrize("accept", [False, True], ids=["refused", "--accept-damaged"])
def test_a_video_cut_short_is_damaged(networks, tmp_path, accept):
    site = tmp_path / "site"
    site.mkdir()
    video = cut_short(write_video(site / "walk.avi", CODECS["walk.avi"], rate=25))
    read, header = frames_read(video)
    assert (header, read < header) == (100, True)
    why = "video ends at frame %d of the 100 its header gives" % read
    done = run_tool("--networks", networks, "--no-progress", "--summary", tmp_path / "summary",
                    *["--accept-damaged"] * accept, site, cwd=tmp_path)
    with open(tmp_path / "summary" / "summary.json") as data:
        summary = json.load(data)
    if not accept:
        assert (done.returncode, done.stderr) == (1, "FAILED site/walk.avi: DamagedPhotograph: %s\n" % why)
        assert [(p["path"], p["status"], p["error"]["message"]) for p in summary["photographs"]] == [
            (str(video), "failed", why)]
        return
    assert (done.returncode, done.stderr) == (0, "DAMAGED site/walk.avi: %s; inspected all the same "
                                                 "(--accept-damaged)\n" % why)
    sampled = [frame(video, second) for second in range(4) if second * 25 < read]
    assert [(p["path"], p["status"], p["damaged"]) for p in summary["photographs"]] == [
        (str(path), "inspected", why) for path in sampled]
    assert [(d["path"], d["reason"]) for d in summary["damaged"]] == [(str(path), why) for path in sampled]
    with open(tmp_path / "summary" / "summary.csv", newline="") as data:
        assert {row["damaged"] for row in list(csv.DictReader(data))[:-1]} == {why}
    assert "damaged, inspected all the same:\n  site/walk_t00m00s.jpg: %s\n" % why in done.stdout
