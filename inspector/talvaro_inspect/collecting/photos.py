"""Which files a batch inspects: files, folders and glob patterns."""

from __future__ import annotations

import errno
import functools
import glob
import os
import re
import stat
from collections.abc import Callable
from dataclasses import dataclass, field

from talvaro_inspect.collecting.left_out import (EXPORT_MARKER, LINKED_FOLDER, NOT_AN_IMAGE, RESULT, THIS_BATCH,
                                                 LeftOut, not_regular, unreadable)
from talvaro_inspect.collecting.places import Place, place_of
from talvaro_inspect.collecting.video import is_frame_of_a_video, is_video_name, video_stems
from talvaro_inspect.errors import FailureKind
from talvaro_inspect.module import is_hidden_temporary, is_log_or_record, photograph_of, result_names
from talvaro_inspect.regular_file import A_LINK_LOOP, LINK_LOOP, MISSING, cannot_open, kind_of

# What folders and patterns pick: the extensions OpenCV's imread knows.
IMAGE_EXTENSIONS = frozenset(
    ".bmp .dib .jpeg .jpg .jpe .jp2 .png .webp .avif .pbm .pgm .ppm .pxm .pnm "
    ".pfm .sr .ras .tiff .tif .exr .hdr .pic".split())

GLOB_CHARACTERS = frozenset("*?[")


def is_image_name(path: str) -> bool:
    return os.path.splitext(path)[1].lower() in IMAGE_EXTENSIONS


def is_result_file(path: str) -> bool:
    """True for an annotated image written by an earlier inspection: a name
    NAME_ai.EXT whose photograph NAME.EXT or detection log lies beside it."""
    original = photograph_of(path)
    if original is None:
        return False
    names = result_names(original)
    return os.path.isfile(original) or (names is not None and os.path.isfile(names.log))


def is_result_side_file(path: str) -> bool:
    """True for a file an inspection writes beside an annotated image: a
    detection log NAME_ai.txt or a record NAME_ai.json; or a hidden
    temporary file of the module."""
    return is_log_or_record(path) or is_hidden_temporary(path)


def log_place(given: str) -> Place | None:
    """The place of the detection log of the photograph given to the module
    as `given` (see places): two photographs that would write one log give
    one place (None for a name without ".")."""
    names = result_names(given)
    return None if names is None else place_of(names.log)


def irregularity(path: str) -> str | None:
    """What `path` is when it is not a regular file (a symbolic link to one
    is one): "a FIFO", "a dangling symbolic link", "a loop of symbolic
    links", ...; None for a regular file, and for a path it cannot look at
    (the inspection then says why).
    Reading a FIFO or a device would block or never end."""
    try:
        mode = os.stat(path).st_mode
    except FileNotFoundError:
        return "a dangling symbolic link" if os.path.islink(path) else None
    except OSError as exc:
        return A_LINK_LOOP if exc.errno == errno.ELOOP else None
    if stat.S_ISREG(mode):
        return None
    return kind_of(mode)


# How the files of each format OpenCV decodes begin (OpenCV picks its
# decoder by them, not by the name), and the extension a name of that
# format takes.
SIGNATURES = ((b"\xff\xd8\xff", ".jpg"), (b"\x89PNG\r\n\x1a\n", ".png"),
              (b"II*\x00", ".tif"), (b"MM\x00*", ".tif"), (b"II+\x00", ".tif"), (b"MM\x00+", ".tif"),
              (b"\x00\x00\x00\x0cjP  \r\n\x87\n", ".jp2"), (b"\xff\x4f\xff\x51", ".jp2"),
              (b"v/1\x01", ".exr"), (b"#?RADIANCE", ".hdr"), (b"#?RGBE", ".hdr"),
              (b"\x59\xa6\x6a\x95", ".ras"), (b"PF\n", ".pfm"), (b"Pf\n", ".pfm"), (b"P7\n", ".pam"),
              (b"BM", ".bmp"))
PORTABLE_ANYMAP = re.compile(rb"P([1-6])\s")
PORTABLE_ANYMAP_EXTENSIONS = {b"1": ".pbm", b"4": ".pbm", b"2": ".pgm", b"5": ".pgm", b"3": ".ppm", b"6": ".ppm"}


def image_extension(path: str) -> str | None:
    """The extension (".jpg", ".png", ...) of the format the regular file
    `path` holds, told by how it begins; None when it is none that OpenCV
    decodes, or it cannot be read. Opened without blocking: a file that
    has become a FIFO is no image."""
    try:
        descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
    except OSError:
        return None
    try:
        if not stat.S_ISREG(os.fstat(descriptor).st_mode):
            return None
        start = os.read(descriptor, 16)
    except OSError:
        return None
    finally:
        os.close(descriptor)
    if start[:4] == b"RIFF" and start[8:12] == b"WEBP":
        return ".webp"
    anymap = PORTABLE_ANYMAP.match(start)
    if anymap:
        return PORTABLE_ANYMAP_EXTENSIONS[anymap.group(1)]
    return next((extension for magic, extension in SIGNATURES if start.startswith(magic)), None)


# A URL: a scheme ("https", "s3", ...) and "://".
URL = re.compile(r"[A-Za-z][A-Za-z0-9+.-]*://")


def is_url(name: str) -> bool:
    return URL.match(name) is not None


# The failures of what is named directly and cannot be inspected: (kind,
# why); with --output a name without extension is given to the module with
# that of its format (output.given_path).
A_URL = (FailureKind.NOT_LOCAL, "URLs are not read: download the photograph first")
NO_EXTENSION = (FailureKind.NO_EXTENSION, "its name has no extension, after which the module names its results: "
                "rename it (NAME.jpg, ...) or give --output DIR")
NO_EXTENSION_NO_FORMAT = (FailureKind.NO_EXTENSION, "its name has no extension, and it holds no image format that "
                          "OpenCV reads")


@dataclass(frozen=True)
class Refused:
    """A path named directly that fails without being inspected: the kind
    of its failure and why. A URL is kept as it was given."""

    path: str
    kind: FailureKind
    message: str


@dataclass
class Collected:
    """What a command line names: the photographs, as absolute paths, each
    once, in the order given (folders and patterns sorted); the videos
    likewise; the patterns without a match; what is named directly and
    fails without being inspected (missing, not a regular file, ...), in
    the order given; and what was left out, and why.

    `origins` gives for each photograph and video the folder its path is
    taken relative to (the folder named, the fixed start of the pattern,
    the folder of a file named directly); `folders` the folders named."""

    photographs: list[str] = field(default_factory=list)
    unmatched: list[str] = field(default_factory=list)
    refused: list[Refused] = field(default_factory=list)
    left_out: list[LeftOut] = field(default_factory=list)
    videos: list[str] = field(default_factory=list)
    origins: dict[str, str] = field(default_factory=dict)
    folders: list[str] = field(default_factory=list)


def pattern_start(pattern: str) -> str:
    """The folder a glob pattern starts from: its leading components
    without a glob character ("site/*/x*.jpg" gives "site")."""
    fixed = []
    for part in pattern.split(os.sep)[:-1]:
        if GLOB_CHARACTERS & set(part):
            break
        fixed.append(part)
    return os.sep.join(fixed) or (os.sep if pattern.startswith(os.sep) else ".")


def is_within(path: str, folder: str) -> bool:
    """True when `path` is `folder` or lies below it (both real paths)."""
    return path == folder or path.startswith(folder.rstrip(os.sep) + os.sep)


class Collector:
    """The photographs and videos that the inputs of one command line
    name, gathered into `collected` one input after the other (see
    collect): each photograph once, by the place its links lead to (see
    places), however many names lead there."""

    def __init__(self, recursive: bool = False, exclude: tuple[str, ...] = (), into_output: bool = False,
                 stopping: Callable[[], bool] = lambda: False):
        self.recursive, self.into_output, self.stopping = recursive, into_output, stopping
        self.collected = Collected()
        self.seen: set[Place] = set()
        self.left: set[str] = set()
        self.excluded = {os.path.realpath(path): os.path.abspath(path) for path in exclude}
        self.excluded_names = {os.path.basename(path) for path in self.excluded.values()}
        self.stems_in = functools.lru_cache(maxsize=None)(video_stems)  # a folder listed once, not once a frame
        self.is_export = functools.lru_cache(maxsize=None)(
            lambda folder: os.path.isfile(os.path.join(folder, EXPORT_MARKER)))

    def add(self, given: str) -> None:
        """What one input names: a folder, a file, a URL, a pattern."""
        if os.path.isdir(given):
            self.collected.folders.append(os.path.abspath(given))
            self.folder(given, given)
        elif os.path.lexists(given):
            self.named(given)
        elif is_url(given):
            self.refuse(given, *A_URL)
        elif GLOB_CHARACTERS & set(given):
            self.pattern(given)
        else:
            self.refuse(os.path.abspath(given), *self.not_there(given))

    @staticmethod
    def not_there(given: str) -> tuple[FailureKind, str]:
        """Why a name that leads to nothing does: no such file, a folder on
        its way that may not be entered, a loop of links on its way."""
        try:
            os.lstat(given)
        except OSError as exc:
            return cannot_open(given, exc) or MISSING
        return MISSING

    def take(self, path: str, origin: str, into: list[str] | None = None) -> None:
        path = os.path.abspath(path)
        key = place_of(os.path.realpath(path))  # a link to a photograph is that photograph
        if key not in self.seen:
            self.seen.add(key)
            (self.collected.photographs if into is None else into).append(path)
            self.collected.origins[path] = os.path.abspath(origin)

    def leave_out(self, path: str, reason: str, origin: str | None = None) -> None:
        path = os.path.abspath(path)
        if path not in self.left:
            self.left.add(path)
            self.collected.left_out.append(LeftOut(path, reason, origin and os.path.abspath(origin)))

    def refuse(self, path: str, kind: FailureKind, message: str) -> None:
        if all(item.path != path for item in self.collected.refused):
            self.collected.refused.append(Refused(path, kind, message))

    def written_here(self, path: str, origin: str) -> str | None:
        """The place of this batch's own that `path` is (then `path`) or
        lies in, below `origin`; None when there is none."""
        real, start = os.path.realpath(path), os.path.realpath(origin)
        place = next((place for place in self.excluded if is_within(real, place) and not is_within(start, place)),
                     None)
        return None if place is None else path if real == place else self.excluded[place]

    def earlier_export(self, path: str, origin: str) -> str | None:
        """The export folder that `path` is or lies in, below `origin`."""
        top = os.path.abspath(origin)
        folder = os.path.abspath(path) if os.path.isdir(path) else os.path.dirname(os.path.abspath(path))
        while folder != top and is_within(folder, top):
            if self.is_export(folder):
                return folder
            folder = os.path.dirname(folder)
        return None

    def pick(self, path: str, origin: str, walked: bool = False) -> None:
        """A file a folder (`walked`: the batch's own folders in it are
        passed over already) or a pattern gives."""
        maybe_own = self.excluded and (not walked or os.path.basename(path) in self.excluded_names)
        own = self.written_here(path, origin) if maybe_own else None
        if own:
            self.leave_out(own, THIS_BATCH, origin)
            return
        video = is_video_name(path)
        if not (video or is_image_name(path)):
            if not (is_result_side_file(path) or os.path.basename(path).startswith(".")):
                self.leave_out(path, NOT_AN_IMAGE, origin)
        elif not (is_result_file(path) or is_hidden_temporary(path) or is_frame_of_a_video(path, self.stems_in)):
            kind = irregularity(path)
            if kind is None:
                self.take(path, origin, self.collected.videos if video else None)
            else:
                self.leave_out(path, not_regular(kind), origin)

    def folder(self, directory: str, origin: str) -> None:
        """The files of a folder (and with `recursive` of its sub-folders,
        but those that are links, an export folder or the batch's own)."""
        def cannot_read(error: OSError) -> None:
            self.leave_out(error.filename, unreadable(error), origin)

        for root, dirs, files in os.walk(directory, onerror=cannot_read):
            if self.stopping():
                return
            if not self.recursive:
                dirs.clear()
            looked_into = []
            for name in sorted(dirs):
                path = os.path.join(root, name)
                own = self.written_here(path, origin) if self.excluded else None
                if own:
                    self.leave_out(own, THIS_BATCH, origin)
                elif self.is_export(path):
                    self.leave_out(path, RESULT, origin)
                elif os.path.islink(path):
                    self.leave_out(path, LINKED_FOLDER, origin)
                else:
                    looked_into.append(name)
            dirs[:] = looked_into
            for name in sorted(files):
                self.pick(os.path.join(root, name), origin, walked=True)

    def named(self, given: str) -> None:
        """A file named directly."""
        if is_result_file(given) or is_result_side_file(given):
            self.leave_out(given, RESULT)
            return
        kind = irregularity(given)
        if kind == A_LINK_LOOP:
            self.refuse(os.path.abspath(given), *LINK_LOOP)
        elif kind is not None:
            self.refuse(os.path.abspath(given), FailureKind.NOT_A_REGULAR_FILE, not_regular(kind))
        elif result_names(given) is None and not self.into_output:
            self.refuse(os.path.abspath(given), *NO_EXTENSION)
        elif result_names(given) is None and not image_extension(given):
            self.refuse(os.path.abspath(given), *NO_EXTENSION_NO_FORMAT)
        else:
            self.take(given, os.path.dirname(given) or ".", self.collected.videos if is_video_name(given) else None)

    def pattern(self, given: str) -> None:
        """What a glob pattern matches, relative to its fixed start."""
        matches = sorted(glob.glob(given, recursive=True))
        if not matches:
            self.collected.unmatched.append(given)
        start = pattern_start(given)
        for match in matches:
            if self.stopping():
                break
            own = self.written_here(match, start) if self.excluded else None
            export = self.earlier_export(match, start)
            if own:
                self.leave_out(own, THIS_BATCH, start)
            elif export:
                self.leave_out(export, RESULT, start)
            elif os.path.isdir(match):
                self.folder(match, start)
            else:
                self.pick(match, start)


def collect(inputs: list[str], recursive: bool = False, exclude: tuple[str, ...] = (),
            into_output: bool = False, stopping: Callable[[], bool] = lambda: False) -> Collected:
    """The photographs and videos `inputs` (files, folders, glob patterns)
    name. Files named directly are taken as they are, if they are regular
    files that are no results of an earlier run (and, but `into_output`,
    have an extension); folders and patterns give only regular image and
    video files that are not results of an earlier inspection nor frames
    that the tool wrote of a video beside them (a photograph named like a
    frame is a photograph), nor in the export folder of an earlier run.
    `exclude` names the folders and files the batch writes: those that a
    folder or a pattern meets below where it starts are left out (one
    named, or holding what is named, is not). Once `stopping()` is true,
    what was collected so far is returned."""
    collector = Collector(recursive, exclude, into_output, stopping)
    for given in inputs:
        if stopping():
            break
        collector.add(given)
    return collector.collected
