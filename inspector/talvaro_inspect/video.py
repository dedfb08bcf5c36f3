"""Video walk-throughs: a video file is sampled every few seconds, and each
sampled frame becomes a photograph of its own, a JPEG named after the video
and the frame's time (walk.mp4 at 65.5 s: walk_t01m05s500.jpg), which is
inspected like any other.

Frames are read in order with OpenCV's VideoCapture (anything it opens:
.mp4, .avi, .mkv, .mov, ...). The frame sampled for the time T is the first
one whose time is T or later; its name carries its own time. A frame file
is written (whole, through a hidden temporary file) only when it differs
from the one already there, so that a second run leaves an unchanged frame,
and its results, as they were.
"""

from __future__ import annotations

import contextlib
import os
import re
import sys
from dataclasses import dataclass

from talvaro_inspect.atomic_file import replace_atomically
from talvaro_inspect.wording import NOT_UTF8

VIDEO_EXTENSIONS = frozenset(".mp4 .m4v .avi .mkv .mov .webm .mpg .mpeg .wmv".split())
FRAME_QUALITY = 95
# walk_t01m05s.jpg, walk_t01m05s500.jpg, walk_t125m00s.jpg
FRAME_NAME = re.compile(r"(.*)_t(\d{2,})m(\d{2})s(\d{3})?\.jpg\Z", re.S)


class VideoError(Exception):
    """A video that cannot be sampled: why, in plain words."""


@dataclass(frozen=True)
class Frame:
    """A sampled frame: its photograph, its video and its time in seconds."""

    path: str
    video: str
    time: float


def is_video_name(path: str) -> bool:
    return os.path.splitext(path)[1].lower() in VIDEO_EXTENSIONS


def video_stem(video: str) -> str:
    """The base name of a video without its extension (cut at the last ".")."""
    base = os.path.basename(video)
    return base.rpartition(".")[0] or base


def time_text(seconds: float) -> str:
    """'01m05s', '01m05s500' (minutes, seconds, and milliseconds when any)."""
    milliseconds = round(seconds * 1000)
    minutes, rest = divmod(milliseconds, 60000)
    whole, fraction = divmod(rest, 1000)
    return "%02dm%02ds" % (minutes, whole) + ("%03d" % fraction if fraction else "")


def frame_name(video: str, seconds: float) -> str:
    """The base name of the frame of `video` at `seconds`."""
    return "%s_t%s.jpg" % (video_stem(video), time_text(seconds))


def video_stems(directory: str) -> frozenset[str]:
    """The stems of the videos in `directory` (none when it cannot be read)."""
    try:
        names = os.listdir(directory or ".")
    except OSError:
        return frozenset()
    return frozenset(video_stem(name) for name in names if is_video_name(name))


def is_frame_of_a_video(path: str, stems_in=video_stems) -> bool:
    """True for a frame written by an earlier run next to its video: a name
    of the form NAME_tMMmSSs.jpg with a video NAME.EXT beside it. `stems_in`
    gives the video stems of a folder (video_stems, or a cache of it for a
    walk over many frames)."""
    directory, base = os.path.split(path)
    match = FRAME_NAME.match(base)
    return bool(match) and match.group(1) in stems_in(directory)


def _write_if_changed(path: str, data: bytes) -> None:
    try:
        with open(path, "rb") as existing:
            if existing.read() == data:
                return
    except OSError:
        pass
    with replace_atomically(path, binary=True) as out:
        out.write(data)


@contextlib.contextmanager
def native_output_silenced():
    """Standard error closed to what C libraries print on it directly
    (FFmpeg's and GStreamer's complaints about a file they cannot read):
    the tool says in one line what became of the video."""
    sys.stderr.flush()
    kept = os.dup(2)
    try:
        with open(os.devnull, "w") as nowhere:
            os.dup2(nowhere.fileno(), 2)
        yield
    finally:
        os.dup2(kept, 2)
        os.close(kept)


def sample(video: str, folder: str, every: float) -> list[Frame]:
    """The frames of `video` at 0, `every`, 2 `every`, ... seconds, written
    as JPEG photographs into `folder`; VideoError when it cannot be read,
    OSError when a frame cannot be written."""
    try:
        video.encode("utf-8")
    except UnicodeEncodeError:
        raise VideoError(NOT_UTF8) from None
    from talvaro_inspect.opencv import cv2

    with native_output_silenced():
        return _sampled(cv2, video, folder, every)


def _sampled(cv2, video: str, folder: str, every: float) -> list[Frame]:
    capture = cv2.VideoCapture(video)
    if not capture.isOpened():
        raise VideoError("a video OpenCV cannot open")
    os.makedirs(folder, exist_ok=True)
    rate = capture.get(cv2.CAP_PROP_FPS) or 0.0
    frames, index, due = [], 0, 0.0
    try:
        while capture.grab():
            seconds = capture.get(cv2.CAP_PROP_POS_MSEC) / 1000.0
            if index and not seconds and rate:
                seconds = index / rate  # a backend without time stamps
            index += 1
            if seconds + 1e-6 < due:
                continue
            ok, image = capture.retrieve()
            if not ok:
                continue
            ok, jpeg = cv2.imencode(".jpg", image, [cv2.IMWRITE_JPEG_QUALITY, FRAME_QUALITY])
            if not ok:
                raise VideoError("a frame at %.3f s cannot be encoded" % seconds)
            path = os.path.join(folder, frame_name(video, seconds))
            _write_if_changed(path, jpeg.tobytes())
            frames.append(Frame(path, video, round(seconds, 3)))
            while due <= seconds + 1e-6:
                due += every
    finally:
        capture.release()
    if not frames:
        raise VideoError("a video without a frame OpenCV can read")
    return frames
