"""OpenCV's binding cv2, when this interpreter has it (Debian's python3
does). Without it `cv2` is None and `unavailable` says why: a worker then
reports that it cannot load the networks instead of failing on import."""

try:
    import cv2
except ImportError as exc:
    cv2 = None
    unavailable = "OpenCV's cv2 cannot be imported (%s): run with Debian's python3" % exc
else:
    unavailable = None

LOG_LEVEL_ERROR = 2  # OpenCV's cv::utils::logging::LOG_LEVEL_ERROR
