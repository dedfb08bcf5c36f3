"""Which files a batch inspects: files, folders and glob patterns."""

from __future__ import annotations

import functools
import glob
import os
import stat
from dataclasses import dataclass, field

from talvaro_inspect.module import is_hidden_temporary, result_names
from talvaro_inspect.regular_file import kind_of
from talvaro_inspect.video import is_frame_of_a_video, is_video_name, video_stems

# What folders and patterns pick: the extensions OpenCV's imread knows.
IMAGE_EXTENSIONS = frozenset(
    ".bmp .dib .jpeg .jpg .jpe .jp2 .png .webp .avif .pbm .pgm .ppm .pxm .pnm "
    ".pfm .sr .ras .tiff .tif .exr .hdr .pic".split())

GLOB_CHARACTERS = frozenset("*?[")


def is_image_name(path: str) -> bool:
    return os.path.splitext(path)[1].lower() in IMAGE_EXTENSIONS


def is_result_file(path: str) -> bool:
    """True for an annotated image written by an earlier inspection: a stem
    ending in "_ai" whose photograph or detection log lies beside it."""
    directory, base = os.path.split(path)
    stem, dot, extension = base.rpartition(".")
    if not dot or not stem.endswith("_ai"):
        return False
    original = os.path.join(directory, stem[:-3] + "." + extension)
    log = os.path.join(directory, stem + ".txt")
    return os.path.isfile(original) or os.path.isfile(log)


def is_result_side_file(path: str) -> bool:
    """True for a file an inspection writes beside an annotated image: a
    detection log NAME_ai.txt or a record NAME_ai.json; or a hidden
    temporary file of the module."""
    stem, extension = os.path.splitext(os.path.basename(path))
    return (stem.endswith("_ai") and extension in (".txt", ".json")) or is_hidden_temporary(path)


def real_log(photograph: str) -> str | None:
    """The detection log of a photograph as the file system finds it: its
    folder through every link, so that two photographs that would write one
    log give one name (None for a name without ".")."""
    names = result_names(photograph)
    if names is None:
        return None
    folder, name = os.path.split(names[1])
    return os.path.join(os.path.realpath(folder), name)


def is_done(photograph: str, given: str | None = None) -> bool:
    """True when both result files exist and are newer than the photograph;
    they are named after `given`, the path the module is given for it (by
    default the photograph's own)."""
    names = result_names(given or photograph)
    if names is None:
        return False
    try:
        taken = os.stat(photograph).st_mtime_ns
        return all(os.stat(name).st_mtime_ns > taken for name in names)
    except OSError:
        return False


def irregularity(path: str) -> str | None:
    """What `path` is when it is not a regular file (a symbolic link to one
    is one): "a FIFO", "a dangling symbolic link", ...; None for a regular
    file, and for a path it cannot look at (the inspection then says why).
    Reading a FIFO or a device would block or never end."""
    try:
        mode = os.stat(path).st_mode
    except FileNotFoundError:
        return "a dangling symbolic link" if os.path.islink(path) else None
    except OSError:
        return None
    if stat.S_ISREG(mode):
        return None
    return kind_of(mode)


@dataclass(frozen=True)
class NotRegular:
    """A file that is not a regular file, and what it is."""

    path: str
    kind: str


@dataclass
class Collected:
    """What a command line names: the photographs, as absolute paths, each
    once, in the order given (folders and patterns sorted); the videos
    likewise; the paths that do not exist; the patterns without a match;
    the files named directly that are not regular files; and those that
    folders and patterns left out for that reason.

    `origins` gives for each photograph and video the folder its path is
    taken relative to (the folder named, the fixed start of the pattern,
    the folder of a file named directly); `unreadable` for each folder named
    the files in it that OpenCV reads neither as image nor as video (results
    and hidden files aside); `folders` the folders named."""

    photographs: list[str] = field(default_factory=list)
    missing: list[str] = field(default_factory=list)
    unmatched: list[str] = field(default_factory=list)
    not_regular: list[NotRegular] = field(default_factory=list)
    left_out: list[NotRegular] = field(default_factory=list)
    videos: list[str] = field(default_factory=list)
    origins: dict[str, str] = field(default_factory=dict)
    unreadable: dict[str, list[str]] = field(default_factory=dict)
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


def collect(inputs: list[str], recursive: bool = False, exclude: tuple[str, ...] = ()) -> Collected:
    """The photographs and videos `inputs` (files, folders, glob patterns)
    name. Files named directly are taken as they are, if they are regular
    files; folders and patterns give only regular image and video files
    that are not results of an earlier inspection nor frames that the tool
    wrote of a video beside them (a photograph named like a frame is a
    photograph). Folders whose real path is in `exclude` are not looked
    into."""
    collected = Collected()
    seen = set()
    excluded = {os.path.realpath(path) for path in exclude}
    stems_in = functools.lru_cache(maxsize=None)(video_stems)  # a folder listed once, not once a frame

    def take(path, origin, into=None):
        path = os.path.abspath(path)
        key = os.path.realpath(path)
        if key not in seen:
            seen.add(key)
            (collected.photographs if into is None else into).append(path)
            collected.origins[path] = os.path.abspath(origin)

    def inside_excluded(path):
        real = os.path.realpath(os.path.dirname(os.path.abspath(path)))
        return any(real == place or real.startswith(place.rstrip(os.sep) + os.sep) for place in excluded)

    def pick(path, origin, unreadable=None):
        """A file a folder or a pattern gives."""
        if excluded and inside_excluded(path):
            return
        video = is_video_name(path)
        if (video or is_image_name(path)) and not is_result_file(path) and not is_frame_of_a_video(path, stems_in):
            kind = irregularity(path)
            if kind is None:
                take(path, origin, collected.videos if video else None)
            else:
                collected.left_out.append(NotRegular(os.path.abspath(path), kind))
        elif unreadable is not None and not (video or is_image_name(path) or is_result_side_file(path)
                                             or os.path.basename(path).startswith(".")):
            unreadable.append(os.path.abspath(path))

    def folder(directory, origin, unreadable=None):
        for root, dirs, files in os.walk(directory):
            dirs[:] = sorted(d for d in dirs if os.path.realpath(os.path.join(root, d)) not in excluded)
            if not recursive:
                dirs.clear()
            for name in sorted(files):
                pick(os.path.join(root, name), origin, unreadable)

    for given in inputs:
        if os.path.isdir(given):
            collected.folders.append(os.path.abspath(given))
            folder(given, given, collected.unreadable.setdefault(os.path.abspath(given), []))
        elif os.path.lexists(given):
            kind = irregularity(given)
            if kind is None:
                take(given, os.path.dirname(given) or ".", collected.videos if is_video_name(given) else None)
            else:
                collected.not_regular.append(NotRegular(os.path.abspath(given), kind))
        elif GLOB_CHARACTERS & set(given):
            matches = sorted(glob.glob(given, recursive=True))
            if not matches:
                collected.unmatched.append(given)
            for match in matches:
                if os.path.isdir(match):
                    folder(match, pattern_start(given))
                else:
                    pick(match, pattern_start(given))
        else:
            collected.missing.append(os.path.abspath(given))
    return collected
