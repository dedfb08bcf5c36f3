"""Where a file lies, as the file system tells it, never as a path's text
does: two paths name one place when their folders are one folder (the
same device and inode, whatever names lead there: a folder named twice, a
link to a folder, a bind mount) and their names are one name as that
folder compares names (a case-insensitive file system takes "Cab_ai.txt"
and "cab_ai.txt" for one file).

A path below a folder that is not there yet (a place in an output folder
still to be made) is placed by the nearest folder on its way that is
there, and the names below it. Each folder is looked at once in a
process, so that the places one batch takes compare alike whatever it
makes meanwhile.

Standard library only.
"""

from __future__ import annotations

import functools
import os
import stat

# A place: the device and inode of a folder, and the names below it (as
# that folder compares them) that lead to the file.
Place = tuple[int, int, tuple[str, ...]]

# The entries of a folder looked at, at most, for one whose name tells
# whether the folder compares names whatever their letter case.
CASE_PROBES = 64


def place_of(path: str) -> Place:
    """The place of `path` (see above); the root folder is always there."""
    folder, name = os.path.split(os.path.abspath(path))
    below = [name]
    while True:
        status = _folder_status(folder)
        if status is not None or folder == os.path.dirname(folder):
            break
        folder, part = os.path.split(folder)
        below.insert(0, part)
    if status is None:  # a root that cannot be looked at: placed by its path
        return (-1, -1, (folder, *below))
    folds = _folds_case(folder, status.st_dev, status.st_ino)
    return (status.st_dev, status.st_ino, tuple(part.casefold() if folds else part for part in below))


@functools.lru_cache(maxsize=None)
def _folder_status(folder: str) -> os.stat_result | None:
    """The status of `folder` (a link to a folder leads to it), or None
    when it is not a folder that can be looked at."""
    try:
        status = os.stat(folder)
    except (OSError, ValueError):
        return None
    return status if stat.S_ISDIR(status.st_mode) else None


@functools.lru_cache(maxsize=None)
def _folds_case(folder: str, device: int, inode: int) -> bool:
    """True when the folder (at `folder`, of that device and inode) takes a
    name in any letter case for the same entry: told by an entry of it
    whose name changes with its letter case, looked up in the other case.
    False when no entry tells (an empty folder is taken as most are)."""
    try:
        with os.scandir(folder) as entries:
            names = [entry.name for _, entry in zip(range(CASE_PROBES), entries)]
    except OSError:
        return False
    for name in names:
        other = name.swapcase()
        if other == name or other in names:
            continue
        try:
            return os.path.samestat(os.lstat(os.path.join(folder, name)), os.lstat(os.path.join(folder, other)))
        except OSError:
            return False
    return False

