"""Whether this Python has OpenCV's binding cv2, found without importing it
(an import takes a third of a second), and the one sentence that says what
to install when it has not.

Standard library only."""

from __future__ import annotations

import importlib.util
import sys


def what_to_install(exc: ImportError | None = None) -> str:
    """The sentence for a Python without cv2, or (with the ImportError) one
    whose cv2 does not import."""
    problem = ("is not installed for" if exc is None or (isinstance(exc, ModuleNotFoundError) and exc.name == "cv2")
               else "cannot be imported (%s) by" % exc)
    return ("OpenCV's Python binding cv2 %s this Python (%s): install Debian's python3-opencv and use Debian's "
            "python3 or a venv of it made with --system-site-packages, or install the extra talvaro[opencv] "
            "from a package index" % (problem, sys.executable))


def missing_binding() -> str | None:
    """What to install, when this Python finds no cv2 on its path."""
    return None if importlib.util.find_spec("cv2") else what_to_install()
