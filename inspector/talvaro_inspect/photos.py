"""Which files a batch inspects: files, folders and glob patterns."""

from __future__ import annotations

import glob
import os
import stat
from dataclasses import dataclass, field

from talvaro_inspect.module import result_names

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


def real_log(photograph: str) -> str | None:
    """The detection log of a photograph as the file system finds it: its
    folder through every link, so that two photographs that would write one
    log give one name (None for a name without ".")."""
    names = result_names(photograph)
    if names is None:
        return None
    folder, name = os.path.split(names[1])
    return os.path.join(os.path.realpath(folder), name)


def is_done(photograph: str) -> bool:
    """True when both result files exist and are newer than the photograph."""
    names = result_names(photograph)
    if names is None:
        return False
    try:
        taken = os.stat(photograph).st_mtime_ns
        return all(os.stat(name).st_mtime_ns > taken for name in names)
    except OSError:
        return False


# What a file that is not a regular one is, by the kind in its mode.
KINDS = ((stat.S_ISFIFO, "a FIFO"), (stat.S_ISSOCK, "a socket"), (stat.S_ISCHR, "a character device"),
         (stat.S_ISBLK, "a block device"), (stat.S_ISDIR, "a folder"))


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
    return next((kind for test, kind in KINDS if test(mode)), "not a file")


@dataclass(frozen=True)
class NotRegular:
    """A file that is not a regular file, and what it is."""

    path: str
    kind: str


@dataclass
class Collected:
    """What a command line names: the photographs, as absolute paths, each
    once, in the order given (folders and patterns sorted); the paths that
    do not exist; the patterns without a match; the files named directly
    that are not regular files; and those that folders and patterns left out
    for that reason."""

    photographs: list[str] = field(default_factory=list)
    missing: list[str] = field(default_factory=list)
    unmatched: list[str] = field(default_factory=list)
    not_regular: list[NotRegular] = field(default_factory=list)
    left_out: list[NotRegular] = field(default_factory=list)


def collect(inputs: list[str], recursive: bool = False) -> Collected:
    """The photographs `inputs` (files, folders, glob patterns) name. Files
    named directly are taken as they are, if they are regular files;
    folders and patterns give only regular image files that are not results
    of an earlier inspection."""
    collected = Collected()
    seen = set()

    def take(path):
        path = os.path.abspath(path)
        key = os.path.realpath(path)
        if key not in seen:
            seen.add(key)
            collected.photographs.append(path)

    def pick(path):
        """A file a folder or a pattern gives."""
        if is_image_name(path) and not is_result_file(path):
            kind = irregularity(path)
            if kind is None:
                take(path)
            else:
                collected.left_out.append(NotRegular(os.path.abspath(path), kind))

    def folder(directory):
        for root, dirs, files in os.walk(directory):
            dirs.sort()
            if not recursive:
                dirs.clear()
            for name in sorted(files):
                pick(os.path.join(root, name))

    for given in inputs:
        if os.path.isdir(given):
            folder(given)
        elif os.path.lexists(given):
            kind = irregularity(given)
            if kind is None:
                take(given)
            else:
                collected.not_regular.append(NotRegular(os.path.abspath(given), kind))
        elif GLOB_CHARACTERS & set(given):
            matches = sorted(glob.glob(given, recursive=True))
            if not matches:
                collected.unmatched.append(given)
            for match in matches:
                if os.path.isdir(match):
                    folder(match)
                else:
                    pick(match)
        else:
            collected.missing.append(os.path.abspath(given))
    return collected
