"""--from FILE: more photographs, videos, folders or patterns, one a line."""

from __future__ import annotations

import os
import sys


def read_paths(source: str) -> list[str]:
    """The lines of the file `source` ("-": standard input). A line's end
    ("\\n" or "\\r\\n") is cut and empty lines are passed over; every other
    character is part of the name, and bytes that are not UTF-8 stay as
    the file system spells them (os.fsdecode)."""
    if source == "-":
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
