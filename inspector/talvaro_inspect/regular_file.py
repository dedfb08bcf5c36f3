"""Opening a file the tool did not write without blocking on it."""

from __future__ import annotations

import errno
import os
import stat
from typing import BinaryIO


class NotRegularFile(OSError):
    """A path that leads to something other than a regular file."""


def open_regular(path: str) -> BinaryIO:
    """The regular file at `path`, opened for reading in binary; a FIFO,
    device or folder is refused (NotRegularFile) without blocking."""
    descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC | os.O_NOCTTY)
    try:
        mode = os.fstat(descriptor).st_mode
        if not stat.S_ISREG(mode):
            raise NotRegularFile(errno.EINVAL, "not a regular file", path)
    except BaseException:
        os.close(descriptor)
        raise
    return os.fdopen(descriptor, "rb")
