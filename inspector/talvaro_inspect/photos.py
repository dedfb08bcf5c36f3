"""Which files a batch inspects: files, folders and glob patterns."""

from __future__ import annotations

import glob
import os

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


def _folder(directory: str, recursive: bool) -> list[str]:
    found = []
    for root, dirs, files in os.walk(directory):
        dirs.sort()
        if not recursive:
            dirs.clear()
        for name in sorted(files):
            path = os.path.join(root, name)
            if is_image_name(name) and not is_result_file(path):
                found.append(path)
    return found


def collect(inputs: list[str], recursive: bool = False) -> tuple[list[str], list[str], list[str]]:
    """Photographs named by `inputs` (files, folders, glob patterns), as
    absolute paths, each once, in the order given (folders and patterns
    sorted). Files named directly are taken as they are; folders and
    patterns give only image files that are not results of an earlier
    inspection. Returns (photographs, missing paths, patterns without match)."""
    photographs, missing, unmatched = [], [], []
    seen = set()

    def take(path):
        path = os.path.abspath(path)
        key = os.path.realpath(path)
        if key not in seen:
            seen.add(key)
            photographs.append(path)

    for given in inputs:
        if os.path.isdir(given):
            for path in _folder(given, recursive):
                take(path)
        elif os.path.lexists(given):
            take(given)
        elif GLOB_CHARACTERS & set(given):
            matches = sorted(glob.glob(given, recursive=True))
            if not matches:
                unmatched.append(given)
            for match in matches:
                if os.path.isdir(match):
                    for path in _folder(match, recursive):
                        take(path)
                elif is_image_name(match) and not is_result_file(match):
                    take(match)
        else:
            missing.append(os.path.abspath(given))
    return photographs, missing, unmatched
