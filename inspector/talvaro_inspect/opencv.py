"""OpenCV's binding cv2, when this interpreter has it (Debian's python3
does, and so does a venv of it made with --system-site-packages). Without it
`cv2` is None and `unavailable` says, in one sentence, what to install: a
worker then reports that it cannot load the networks instead of failing on
import."""

from __future__ import annotations

from talvaro_inspect.binding import what_to_install

__all__ = ["LOG_LEVEL_ERROR", "cv2", "unavailable"]

unavailable: str | None
try:
    import cv2
except ImportError as exc:
    cv2 = None
    unavailable = what_to_install(exc)
else:
    unavailable = None

LOG_LEVEL_ERROR = 2  # OpenCV's cv::utils::logging::LOG_LEVEL_ERROR
