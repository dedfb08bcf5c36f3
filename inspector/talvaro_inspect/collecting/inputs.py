"""--from FILE: more photographs, videos, folders or patterns, one a line."""

from __future__ import annotations

import errno
import os
import sys

STANDARD_INPUT = "-"


def source_name(source: str) -> str:
    """How the source of --from is named in a message."""
    return "standard input" if source == STANDARD_INPUT else source


def read_paths(source: str) -> list[str]:
    """The lines of the file `source` ("-": standard input). A line's end
    ("\\n" or "\\r\\n") is cut and empty lines are passed over; every other
    character is part of the name, and bytes that are not UTF-8 stay as
    the file system spells them (os.fsdecode). OSError when it cannot be
    read, standard input closed too."""
    if source == STANDARD_INPUT:
        if sys.stdin is None:  # the process was started with its descriptor 0 closed
            raise OSError(errno.EBADF, "it is closed")
        data = sys.stdin.buffer.read()
    else:
        with open(source, "rb") as lines:
            data = lines.read()
    paths = []
    for line in data.split(b"\n"):
        if line.endswith(b"\r"):
            line = line[:-1]
        if line:
            paths.append(os.fsdecode(line))
    return paths
