"""OpenCV's binding cv2, when this interpreter has it (Debian's python3
does, and so does a venv of it made with --system-site-packages). Without it
`cv2` is None and `unavailable` says, in one sentence, what to install: the
tool says it at its start, a worker when it cannot load the networks."""

import sys

try:
    import cv2
except ImportError as exc:
    cv2 = None
    _missing = isinstance(exc, ModuleNotFoundError) and exc.name == "cv2"
    unavailable = ("OpenCV's Python binding cv2 %s this Python (%s): install Debian's python3-opencv and use "
                   "Debian's python3 or a venv of it made with --system-site-packages, or install the "
                   "extra talvaro[opencv] from a package index"
                   % ("is not installed for" if _missing else "cannot be imported (%s) by" % exc, sys.executable))
else:
    unavailable = None

LOG_LEVEL_ERROR = 2  # OpenCV's cv::utils::logging::LOG_LEVEL_ERROR
