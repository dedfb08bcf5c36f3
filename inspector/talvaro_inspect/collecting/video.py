"""Video walk-throughs: a video file is sampled every few seconds, and each
sampled frame becomes a photograph of its own, a JPEG named after the video
and the frame's time (walk.mp4 at 65.5 s: walk_t01m05s500.jpg), which is
inspected like any other.

Frames are read in order with OpenCV's VideoCapture (anything it opens:
.mp4, .avi, .mkv, .mov, ...). The frame sampled for the time T is the first
one whose time is T or later; its name carries its own time, rounded to as
many digits as tell the sampled frames apart. Every frame written carries a
JPEG comment naming its video and its time: that mark, and nothing else,
tells a frame the tool wrote from a photograph of the same name. A frame
is written (whole, through a hidden temporary file) only where no file is,
or over a frame the tool wrote, and only when it differs from it, so that a
second run leaves an unchanged frame, and its results, as they were; a
file the tool did not write is never replaced.

A video whose header gives its number of frames (AVI, MP4, QuickTime) and
that ends before it is damaged: cut short.
"""

from __future__ import annotations

import contextlib
import math
import os
import stat
import sys
from collections.abc import Callable, Iterator
from dataclasses import dataclass, field
from typing import Any

from talvaro_inspect.atomic_file import create_atomically, replace_atomically
from talvaro_inspect.collecting.places import Place, place_of
from talvaro_inspect.errors import VideoError
from talvaro_inspect.module import FRAME_NAME, frame_base_name, video_stem
from talvaro_inspect.wording import NOT_UTF8

VIDEO_EXTENSIONS = frozenset(".mp4 .m4v .avi .mkv .mov .webm .mpg .mpeg .wmv".split())
FRAME_QUALITY = 95

# The digits of a frame's fraction of a second: the millisecond, or finer
# for frames closer than it, to the nanosecond.
FRACTION_DIGITS = 3
FINEST_FRACTION_DIGITS = 9

# The JPEG comment of a frame the tool wrote: "talvaro-inspect frame at
# 01m05s500 of walk.mp4" (its time as its name gives it, its video's name).
MARK_START = b"talvaro-inspect frame at "
MARK_VIDEO = b" of "
JPEG_START, JPEG_APP0, JPEG_COMMENT = b"\xff\xd8", b"\xff\xe0", b"\xff\xfe"
# A frame's mark lies in its first bytes: after the start of image and the
# JFIF segment (a video's name takes at most 255 bytes).
MARK_WITHIN = 1024

# Why a video that ends before its header says is damaged.
VIDEO_CUT = "video ends at frame %d of the %d its header gives"
# Containers whose header gives the number of frames: AVI (RIFF), and MP4
# and QuickTime (ISO base media: their sample table). For others (Matroska,
# WebM, MPEG) OpenCV estimates the number from the duration: no evidence.
ISO_MEDIA_BOXES = frozenset((b"ftyp", b"moov", b"mdat", b"free", b"skip", b"wide"))


@dataclass(frozen=True)
class Frame:
    """A sampled frame: its photograph, its video and its time in seconds."""

    path: str
    video: str
    time: float


@dataclass(frozen=True)
class Clash:
    """A frame not written: the file at its name (`path`) is not one the
    tool wrote, or its name is that of `holder`'s link in the output folder
    (else `holder` is `path`)."""

    path: str
    time: float
    holder: str


@dataclass
class Sampled:
    """What sampling a video gave: its frames, the frames whose names other
    files hold, and why the video is damaged (None when it is not)."""

    frames: list[Frame] = field(default_factory=list)
    clashes: list[Clash] = field(default_factory=list)
    damage: str | None = None


def is_video_name(path: str) -> bool:
    return os.path.splitext(path)[1].lower() in VIDEO_EXTENSIONS


def _units(seconds: float, digits: int) -> int:
    """`seconds` in units of 10**-digits s, rounded (halves up)."""
    return int(math.floor(seconds * 10 ** digits + 0.5))


def time_text(seconds: float, digits: int = FRACTION_DIGITS) -> str:
    """'01m05s', '01m05s500' (minutes, seconds, and the fraction rounded to
    `digits` digits when there is one)."""
    units = _units(seconds, digits)
    minutes, rest = divmod(units, 60 * 10 ** digits)
    whole, fraction = divmod(rest, 10 ** digits)
    return "%02dm%02ds" % (minutes, whole) + ("%0*d" % (digits, fraction) if fraction else "")


def seconds_text(seconds: float) -> str:
    """A frame's time in seconds, to the digit its name gives and no more:
    '0.6', '12', '1234.5', '0.00002'."""
    return ("%.*f" % (FINEST_FRACTION_DIGITS, seconds)).rstrip("0").rstrip(".")


def frame_name(video: str, seconds: float, digits: int = FRACTION_DIGITS) -> str:
    """The base name of the frame of `video` at `seconds` (its time to
    `digits` fraction digits)."""
    return frame_base_name(video, time_text(seconds, digits))


def frame_time_text(path: str) -> str | None:
    """The time a frame's name gives ('01m05s500'); None for another name."""
    match = FRAME_NAME.match(os.path.basename(path))
    return match.group("time") if match else None


def fraction_digits(every: float, rate: float) -> int:
    """The digits of the fraction of a second that tell apart frames sampled
    every `every` seconds from a video of `rate` frames a second (0: not
    known): its frames are no closer than its frame interval."""
    closest = max(every, 1.0 / rate) if rate > 0 else every
    digits = FRACTION_DIGITS
    while digits < FINEST_FRACTION_DIGITS and 10.0 ** -digits > closest * (1 + 1e-9):
        digits += 1
    return digits


class FrameTimes:
    """The times the frames of one video are named with: at `digits`
    fraction digits, or more for a frame that would take the name of an
    earlier one (a video whose frames come closer than its rate says)."""

    def __init__(self, digits: int):
        self.digits = digits
        self.taken: set[str] = set()
        self.times: set[int] = set()  # in nanoseconds

    def take(self, seconds: float) -> tuple[str, float] | None:
        """The time text and the rounded time of a frame at `seconds`; None
        when an earlier frame has its time to the nanosecond."""
        finest = _units(seconds, FINEST_FRACTION_DIGITS)
        if finest in self.times:
            return None
        self.times.add(finest)
        for digits in range(self.digits, FINEST_FRACTION_DIGITS + 1):
            text = time_text(seconds, digits)
            if text not in self.taken:
                self.taken.add(text)
                return text, _units(seconds, digits) / 10 ** digits
        return None


def next_due(seconds: float, every: float, slack: float) -> float:
    """The sampling time after a frame sampled at `seconds`: the first
    multiple of `every` later than it (`slack`: how far a frame's time may
    read early)."""
    steps = (seconds + slack) / every
    if steps >= 2 ** 52:  # a step below the float's resolution: every later frame is due
        return seconds
    return (math.floor(steps) + 1) * every


def frame_mark(video: str, time: str) -> bytes:
    """The JPEG comment of the frame of `video` whose name gives `time`."""
    return MARK_START + time.encode("ascii") + MARK_VIDEO + os.path.basename(video).encode("utf-8")


def with_comment(jpeg: bytes, comment: bytes) -> bytes:
    """The JPEG `jpeg` with a comment segment holding `comment`, after its
    start and its JFIF segment (which must come first)."""
    at = len(JPEG_START)
    if jpeg[at:at + 2] == JPEG_APP0:
        at += 2 + int.from_bytes(jpeg[at + 2:at + 4], "big")
    return jpeg[:at] + JPEG_COMMENT + (len(comment) + 2).to_bytes(2, "big") + comment + jpeg[at:]


def mark_in(data: bytes) -> tuple[str, str] | None:
    """(time, video name) of the frame mark in the first segments of the
    JPEG `data`; None when it has none."""
    if not data.startswith(JPEG_START):
        return None
    at = len(JPEG_START)
    while at + 4 <= len(data) and data[at] == 0xFF and data[at + 1] not in (0xD9, 0xDA):
        end = at + 2 + int.from_bytes(data[at + 2:at + 4], "big")
        if data[at:at + 2] == JPEG_COMMENT and data.startswith(MARK_START, at + 4) and end <= len(data):
            time, found, video = data[at + 4 + len(MARK_START):end].partition(MARK_VIDEO)
            if found:
                try:
                    return time.decode("ascii"), video.decode("utf-8")
                except UnicodeDecodeError:
                    return None
        at = end
    return None


def read_regular(path: str, limit: int = -1, follow: bool = True) -> bytes | None:
    """The bytes of the regular file at `path` (its first `limit` ones);
    None when it is something else (a FIFO, a device, a folder; without
    `follow`, a symbolic link). It is opened without blocking and looked at
    before it is read: a FIFO is never read. OSError when it cannot be
    opened (FileNotFoundError: nothing is there)."""
    flags = os.O_RDONLY | os.O_NONBLOCK | (0 if follow else os.O_NOFOLLOW)
    try:
        descriptor = os.open(path, flags)
    except OSError:
        if not follow and os.path.islink(path):
            return None
        raise
    with open(descriptor, "rb") as data:
        if not stat.S_ISREG(os.fstat(descriptor).st_mode):
            return None
        return data.read(limit)


def video_stems(directory: str) -> frozenset[str]:
    """The stems of the videos in `directory` (none when it cannot be read)."""
    try:
        names = os.listdir(directory or ".")
    except OSError:
        return frozenset()
    return frozenset(video_stem(name) for name in names if is_video_name(name))


def is_frame_of_a_video(path: str, stems_in: Callable[[str], frozenset[str]] = video_stems) -> bool:
    """True for a frame written by an earlier run next to its video: a name
    of the form NAME_tMMmSSs.jpg with a video NAME.EXT beside it, in a file
    whose mark says it is the frame of a video NAME.* at that time. `stems_in`
    gives the video stems of a folder (video_stems, or a cache of it for a
    walk over many frames)."""
    directory, base = os.path.split(path)
    match = FRAME_NAME.match(base)
    if not match or match.group("stem") not in stems_in(directory):
        return False
    try:
        head = read_regular(path, MARK_WITHIN)
    except OSError:
        return False
    mark = mark_in(head) if head else None
    return mark is not None and mark[0] == match.group("time") and video_stem(mark[1]) == match.group("stem")


def _frame_written(path: str, frame: bytes, unmarked: bytes) -> bool:
    """Writes the frame `frame` at `path`, unless the same is there; False,
    nothing written, when a file the tool did not write holds the name.
    The tool wrote a file that carries a frame mark, and one that is this
    very frame without it (as frames were written before they had one)."""
    for _ in range(3):  # a file may come or go while it is looked at
        try:
            existing = read_regular(path, len(frame) + 1, follow=False)  # enough to tell it from the frame
        except FileNotFoundError:
            try:
                create_atomically(path, frame)
            except FileExistsError:
                continue
            return True
        except OSError:
            return False  # one it cannot read cannot be told to be a frame
        if existing == frame:
            return True
        if existing is None or not (existing == unmarked or mark_in(existing[:MARK_WITHIN])):
            return False
        with replace_atomically(path, binary=True) as out:
            out.write(frame)
        return True
    return False


def _counts_frames(video: str) -> bool:
    """True for a container whose header gives its number of frames."""
    try:
        start = read_regular(video, 12) or b""
    except OSError:
        return False
    return (start[:4] == b"RIFF" and start[8:11] == b"AVI") or start[4:8] in ISO_MEDIA_BOXES


@contextlib.contextmanager
def native_output_silenced() -> Iterator[None]:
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


def sample(video: str, folder: str, every: float, reserved: dict[Place, str] | None = None,
           stopping: Callable[[], bool] = lambda: False) -> Sampled:
    """The frames of `video` at 0, `every`, 2 `every`, ... seconds, written
    as JPEG photographs into `folder`, but for those whose names other files
    hold, and those in `reserved` (places in the output folder: the
    photograph whose link takes that name; see places); VideoError when it cannot be
    read, OSError when a frame cannot be written. Once `stopping()` is
    true, the frames written so far (and nothing said of the rest)."""
    try:
        video.encode("utf-8")
    except UnicodeEncodeError:
        raise VideoError(NOT_UTF8) from None
    from talvaro_inspect.opencv import cv2

    with native_output_silenced():
        return _sampled(cv2, video, folder, every, reserved or {}, stopping)


def _sampled(cv2: Any, video: str, folder: str, every: float, reserved: dict[Place, str],
             stopping: Callable[[], bool]) -> Sampled:
    capture = cv2.VideoCapture(video)
    if not capture.isOpened():
        raise VideoError("a video OpenCV cannot open")
    os.makedirs(folder, exist_ok=True)
    rate = capture.get(cv2.CAP_PROP_FPS) or 0.0
    count = capture.get(cv2.CAP_PROP_FRAME_COUNT)
    header = int(count) if 0 < count < 2 ** 62 and _counts_frames(video) else 0
    times = FrameTimes(fraction_digits(every, rate))
    slack = min(1e-6, every / 1000)  # a frame's time read from milliseconds may come out a little early
    sampled, read, retrieved, due = Sampled(), 0, 0, 0.0
    try:
        while capture.grab():
            if stopping():
                return sampled
            seconds = capture.get(cv2.CAP_PROP_POS_MSEC) / 1000.0
            if read and not seconds and rate:
                seconds = read / rate  # a backend without time stamps
            read += 1
            if seconds < due - slack:
                continue
            ok, image = capture.retrieve()
            if not ok:
                continue
            retrieved += 1
            due = next_due(seconds, every, slack)
            named = times.take(seconds)
            if named is None:
                continue
            time, rounded = named
            ok, jpeg = cv2.imencode(".jpg", image, [cv2.IMWRITE_JPEG_QUALITY, FRAME_QUALITY])
            if not ok:
                raise VideoError("a frame at %s s cannot be encoded" % seconds_text(rounded))
            name = frame_base_name(video, time)
            path = os.path.join(folder, name)
            holder = reserved.get(place_of(path)) if reserved else None
            unmarked = jpeg.tobytes()
            if holder is None and _frame_written(path, with_comment(unmarked, frame_mark(video, time)), unmarked):
                sampled.frames.append(Frame(path, video, rounded))
            else:
                sampled.clashes.append(Clash(path, rounded, holder or path))
    finally:
        capture.release()
    if not retrieved:
        raise VideoError("a video without a frame OpenCV can read")
    if read < header:
        sampled.damage = VIDEO_CUT % (read, header)
    return sampled
