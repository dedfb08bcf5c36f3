"""Reading a file the tool did not write without ever blocking on it.

A path that named a photograph when the batch was planned may name a FIFO,
a device or a socket by the time it is read: an ordinary open() of a FIFO
waits for a writer that may never come, and a device may never end.
open_regular opens without blocking, looks at what it opened (the open
file itself, so nothing can be swapped in between the look and the read)
and refuses anything but a regular file.

    from talvaro_inspect.errors import FailureKind, NotARegularFile
    from talvaro_inspect.regular_file import open_regular

    with open_regular(path) as data:   # a binary file object, as open(path, "rb")
        start = data.read(32)
    # OSError when it cannot be opened; NotARegularFile (an OSError) for a
    # FIFO, socket, device or folder: its strerror says what it is,
    # "a FIFO, not a regular file"

Standard library only.
"""

from __future__ import annotations

import errno
import os
import stat
from typing import BinaryIO

from talvaro_inspect.errors import FailureKind, NotARegularFile

# What a file that is not a regular one is, by the kind in its mode.
KINDS = ((stat.S_ISFIFO, "a FIFO"), (stat.S_ISSOCK, "a socket"), (stat.S_ISCHR, "a character device"),
         (stat.S_ISBLK, "a block device"), (stat.S_ISDIR, "a folder"), (stat.S_ISLNK, "a symbolic link"))
NOT_A_FILE = "not a file"

# O_NONBLOCK: opening a FIFO returns at once, with or without a writer.
# O_NOCTTY: opening a terminal does not make it this process's.
FLAGS = os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC | os.O_NOCTTY


# Why a file cannot be opened, as the failure of a photograph: (kind, words).
MISSING = (FailureKind.MISSING, "no such file or folder")
PERMISSION_DENIED = (FailureKind.PERMISSION_DENIED, "permission denied: this user may not read it")
FOLDER_NOT_ENTERED = "its folder %s cannot be entered: permission denied"
LINK_LOOP = (FailureKind.LINK_LOOP, "its name leads through a loop of symbolic links")
A_LINK_LOOP = "a loop of symbolic links"  # what such a name is, when it is left out of a folder


def cannot_open(path: str, error: OSError) -> tuple[FailureKind, str] | None:
    """Why the file at `path` cannot be opened, when `error` (what opening
    or looking at it raised) is one that tells: no such file, a loop of
    symbolic links, permission denied to it or to a folder on its way;
    None for any other error."""
    if isinstance(error, NotARegularFile):
        return FailureKind.NOT_A_REGULAR_FILE, error.strerror
    if error.errno == errno.ELOOP:
        return LINK_LOOP
    if error.errno in (errno.ENOENT, errno.ENOTDIR):
        return MISSING
    if error.errno in (errno.EACCES, errno.EPERM):
        closed = folder_not_entered(path)
        return (FailureKind.FOLDER_NOT_ENTERED, FOLDER_NOT_ENTERED % closed) if closed else PERMISSION_DENIED
    return None


def folder_not_entered(path: str) -> str | None:
    """The first folder on the way to `path` that this user may not enter
    (look a name up in), or None when each may be entered."""
    folder = os.sep
    for name in [part for part in os.path.abspath(path).split(os.sep) if part]:
        try:
            os.stat(os.path.join(folder, name))
        except PermissionError:
            return folder
        except OSError:
            return None
        folder = os.path.join(folder, name)
    return None


def kind_of(mode: int) -> str:
    """What a file of this mode (st_mode) is when it is not a regular file:
    "a FIFO", "a socket", ..."""
    return next((kind for test, kind in KINDS if test(mode)), NOT_A_FILE)


def in_the_way(path: str) -> NotARegularFile | None:
    """What stands at `path` itself (a link not followed) when it is there
    and is not a regular file: a result name held by something the tool
    did not write, which it never replaces."""
    try:
        mode = os.lstat(path).st_mode
    except OSError:
        return None
    return None if stat.S_ISREG(mode) else NotARegularFile(path, kind_of(mode))


def _kind_at(path: str | bytes | os.PathLike[str] | os.PathLike[bytes]) -> str | None:
    """What `path` is when it is not a regular file; None for a regular
    file or a path it cannot look at."""
    try:
        mode = os.stat(path).st_mode
    except OSError:
        return None
    return None if stat.S_ISREG(mode) else kind_of(mode)


def open_regular(path: str | bytes | os.PathLike[str] | os.PathLike[bytes]) -> BinaryIO:
    """The regular file at `path` (a str, bytes or path-like; a symbolic
    link to one is one), open for reading in binary mode as open(path,
    "rb") opens it, without ever blocking. NotARegularFile for anything
    else; OSError when it cannot be opened."""
    try:
        fd = os.open(path, FLAGS)
    except OSError as exc:
        kind = _kind_at(path) if exc.errno == errno.ENXIO else None  # ENXIO: what opening a socket gives
        if kind:
            raise NotARegularFile(path, kind) from None
        raise
    try:
        mode = os.fstat(fd).st_mode
        if not stat.S_ISREG(mode):
            raise NotARegularFile(path, kind_of(mode))
        os.set_blocking(fd, True)  # a regular file: reads as ordinary ones do
        return os.fdopen(fd, "rb")
    except BaseException:
        os.close(fd)
        raise
