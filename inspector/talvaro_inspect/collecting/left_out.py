"""What a batch leaves out of what its command line names, and why: said on
the terminal and kept in the summary, so that what was not inspected can be
accounted for.

Results of earlier runs, frames sampled from a video beside them and hidden
files that are no image are passed over in folders without a word: the
tool made them, or they are no one's photographs.

Standard library only.
"""

from __future__ import annotations

from dataclasses import dataclass

# Why a file or a folder is left out, in plain words.
NOT_AN_IMAGE = "not an image or a video that OpenCV reads"
RESULT = "a result of an earlier run"
LINKED_FOLDER = "a symbolic link to a folder, not followed (name it to look into it)"
THIS_BATCH = "this batch writes its results there"

# The file in every export folder the tool writes: a folder holding it is
# an earlier run's export (its links lead to the photographs), left out as
# a result, and one the tool may replace.
EXPORT_MARKER = ".talvaro-export"


def not_regular(kind: str) -> str:
    """Why a file that is not a regular one ("a FIFO", ...) is no photograph."""
    return "%s, not a regular file" % kind


def unreadable(error: OSError) -> str:
    """Why a file or folder that cannot be read is left out."""
    return "cannot be read: %s" % (error.strerror or error)


@dataclass(frozen=True)
class LeftOut:
    """A file or folder left out (an absolute path) and why; `origin` is the
    folder named, or the fixed start of the pattern, through which it was
    met (None: it was named directly)."""

    path: str
    reason: str
    origin: str | None = None
