"""The frames the sampler writes, in this process: their names, the mark
that tells them from a photograph of the same name, what it does with a
file already at a frame's name, what a later collection leaves out, and a
video whose header promises more frames than it holds."""

import os
import shutil

import cv2
import numpy as np
import pytest

from support.batch import write_picture
from support.videos import CODECS, cut_short, frames_read, moov_first, write_video
from talvaro_inspect.collecting import photos
from talvaro_inspect.collecting.places import place_of
from talvaro_inspect.collecting.video import FRAME_QUALITY, FrameTimes, frame_name, frame_time_text, sample


@pytest.mark.parametrize("seconds, digits, name", [
    (0, 3, "walk_t00m00s.jpg"),
    (65, 3, "walk_t01m05s.jpg"),
    (65.5, 3, "walk_t01m05s500.jpg"),
    (7500, 3, "walk_t125m00s.jpg"),
    (2 / 3, 3, "walk_t00m00s667.jpg"),      # rounded, not cut
    (0.0005, 3, "walk_t00m00s001.jpg"),     # a half rounds up
    (59.9996, 3, "walk_t01m00s.jpg"),       # rounding carries into the minutes
    (0.00002, 5, "walk_t00m00s00002.jpg"),
    (0.0001, 5, "walk_t00m00s00010.jpg"),
])
def test_a_frame_s_name_gives_its_time_rounded(seconds, digits, name):
    assert frame_name("site/walk.mp4", seconds, digits) == name
    assert frame_time_text("site/" + name) == name[len("walk_t"):-len(".jpg")]


def test_frames_closer_than_their_digits_get_more_of_them():
    times = FrameTimes(3)
    assert [times.take(seconds) for seconds in (0, 0.0004, 0.00041, 0.001, 0.00041)] == [
        ("00m00s", 0.0), ("00m00s0004", 0.0004), ("00m00s00041", 0.00041), ("00m00s001", 0.001), None]


@pytest.fixture()
def filmed(tmp_path):
    """walk.avi, sampled every second into tmp_path/first: the tool's own
    frames, and the video."""
    video = str(write_video(tmp_path / "walk.avi", CODECS["walk.avi"]))
    sampled = sample(video, str(tmp_path / "first"), 1.0)
    assert [f.time for f in sampled.frames] == [0, 1, 2, 3] and not sampled.clashes
    return video, tmp_path / "first"


def first_frame_unmarked(video):
    """The frame at 0 s encoded as the sampler encodes it, without a mark
    (as frames were written before they carried one)."""
    capture = cv2.VideoCapture(video)
    ok, image = capture.read()
    capture.release()
    ok, jpeg = cv2.imencode(".jpg", image, [cv2.IMWRITE_JPEG_QUALITY, FRAME_QUALITY])
    return jpeg.tobytes()


def test_a_frame_carries_a_mark_naming_its_video_and_time(filmed):
    video, first = filmed
    mark = b"talvaro-inspect frame at 00m01s of walk.avi"
    assert b"\xff\xfe" + (len(mark) + 2).to_bytes(2, "big") + mark in (first / "walk_t00m01s.jpg").read_bytes()[:100]
    data = (first / "walk_t00m00s.jpg").read_bytes()
    assert data.startswith(b"\xff\xd8\xff\xe0")  # the JFIF segment still first
    decoded = cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_COLOR)
    plain = cv2.imdecode(np.frombuffer(first_frame_unmarked(video), np.uint8), cv2.IMREAD_COLOR)
    assert decoded.shape == (416, 416, 3) and np.array_equal(decoded, plain)


# What may lie at the name of the frame at 0 s, how to put it there, and
# whether the sampler may write its frame over it.
def _nothing(first, path, video):
    pass


def _same_frame(first, path, video):
    shutil.copy(first / path.name, path)


def _other_frame_of_the_tool(first, path, video):
    shutil.copy(first / "walk_t00m01s.jpg", path)


def _unmarked_frame(first, path, video):
    path.write_bytes(first_frame_unmarked(video))


def _photograph(first, path, video):
    write_picture(path, "panel")


def _link_to_a_frame(first, path, video):
    os.symlink(first / path.name, path)


def _folder(first, path, video):
    path.mkdir()


AT_THE_NAME = {
    "nothing": (_nothing, True), "the same frame": (_same_frame, True),
    "another frame the tool wrote": (_other_frame_of_the_tool, True),
    "this frame as written before frames were marked": (_unmarked_frame, True),
    "a photograph": (_photograph, False), "a symbolic link to a frame": (_link_to_a_frame, False),
    "a folder": (_folder, False),
}


def state(path):
    """What a test can see of what is at `path`."""
    if os.path.islink(path):
        return ("link", os.readlink(path))
    if path.is_dir():
        return ("folder",)
    info = path.stat()
    return ("file", info.st_ino, info.st_mtime_ns, path.read_bytes())


@pytest.mark.parametrize("there", sorted(AT_THE_NAME))
def test_a_frame_replaces_only_a_file_the_tool_wrote(filmed, tmp_path, there):
    video, first = filmed
    folder = tmp_path / "again"
    folder.mkdir()
    path = folder / "walk_t00m00s.jpg"
    put, replaced = AT_THE_NAME[there]
    put(first, path, video)
    before = state(path) if os.path.lexists(path) else None
    sampled = sample(video, str(folder), 1.0)
    kept = range(4) if replaced else range(1, 4)
    assert [f.path for f in sampled.frames] == [str(folder / frame_name(video, second)) for second in kept]
    assert [(c.path, c.time, c.holder) for c in sampled.clashes] == ([] if replaced else [(str(path), 0, str(path))])
    if replaced:
        assert path.read_bytes() == (first / path.name).read_bytes()
        if there == "the same frame":
            assert state(path) == before  # left as it is
    else:
        assert state(path) == before
    assert not [name for name in os.listdir(folder) if name.startswith(".")]


def test_a_frame_does_not_take_a_name_reserved_for_a_photograph(filmed, tmp_path):
    video, _ = filmed
    folder = tmp_path / "out"
    sampled = sample(video, str(folder), 1.0, {place_of(str(folder / "walk_t00m02s.jpg")): "/site/walk_t00m02s.jpg"})
    assert [f.time for f in sampled.frames] == [0, 1, 3]
    assert [(c.path, c.time, c.holder) for c in sampled.clashes] == [
        (str(folder / "walk_t00m02s.jpg"), 2, "/site/walk_t00m02s.jpg")]
    assert not os.path.lexists(folder / "walk_t00m02s.jpg")


# What lies beside walk.avi at the name of its frame at 0 s, and whether a
# folder given to collect leaves it out as a frame of an earlier run.
BESIDE = {
    "its frame": (lambda first, path: shutil.copy(first / "walk_t00m00s.jpg", path), True),
    "a photograph": (lambda first, path: write_picture(path, "panel"), False),
    "its frame of another time": (lambda first, path: shutil.copy(first / "walk_t00m01s.jpg", path), False),
    "a frame of another video": (lambda first, path: shutil.copy(first.parent / "other" / "other_t00m00s.jpg", path),
                                 False),
}


@pytest.mark.parametrize("there", sorted(BESIDE))
def test_only_a_frame_the_tool_wrote_is_left_out_of_a_folder(filmed, tmp_path, there):
    video, first = filmed
    shutil.copy(video, tmp_path / "other.avi")
    sample(str(tmp_path / "other.avi"), str(tmp_path / "other"), 1.0)
    site = tmp_path / "site"
    site.mkdir()
    shutil.copy(video, site / "walk.avi")
    put, left_out = BESIDE[there]
    put(first, site / "walk_t00m00s.jpg")
    collected = photos.collect([str(site)])
    assert collected.videos == [str(site / "walk.avi")]
    assert collected.photographs == ([] if left_out else [str(site / "walk_t00m00s.jpg")])


@pytest.mark.parametrize("container", sorted(CODECS))
@pytest.mark.parametrize("cut", [False, True], ids=["intact", "cut short"])
def test_a_video_that_ends_before_its_header_says_is_damaged(tmp_path, container, cut):
    """The frame count of the containers VideoWriter makes is exact: an
    intact video gives every frame its header counts, one cut short fewer."""
    video = write_video(tmp_path / container, CODECS[container], rate=25)
    if cut:
        cut_short(video)
    read, header = frames_read(video)
    assert header == 100 and (read < header) == cut
    sampled = sample(str(video), str(tmp_path / "frames"), 1e-9)
    assert len(sampled.frames) == read
    assert sampled.damage == ("video ends at frame %d of the 100 its header gives" % read if cut else None)


def test_a_video_with_its_header_first_is_intact(tmp_path):
    video = write_video(tmp_path / "walk.mp4", CODECS["walk.mp4"], rate=25)
    video.write_bytes(moov_first(video.read_bytes()))
    sampled = sample(str(video), str(tmp_path / "frames"), 0.04)
    assert (len(sampled.frames), sampled.damage) == (100, None)
