"""The module inside a worker: imported once per process from a network
folder, then `webcam_detect` per photograph.

Everything a task returns is plain data (dicts, lists, str, numbers), so
that it crosses process and machine boundaries unchanged.
"""

from __future__ import annotations

import os
import signal
import socket
import threading
import time
import traceback

# The seven files the module reads from the current directory at import.
NETWORK_FILES = (
    "yolov4-breaker.cfg",
    "yolov4-breaker_10000.weights",
    "yolov4-single.cfg",
    "yolov4-junction_10000.weights",
    "yolov4-transformer_10000.weights",
    "yolov4-busway_10000.weights",
    "yolov4-fan_10000.weights",
)
LOG_LEVEL_ERROR = 2  # OpenCV's cv::utils::logging::LOG_LEVEL_ERROR
MODULE_FILE = "Talvaro.py"  # the file name the module's traceback entries carry


class NetworksError(Exception):
    """The module could not be imported: the whole batch stops."""


_module = None
_networks = None            # the folder the module was imported in
_load_lock = threading.Lock()
_run_lock = threading.Lock()  # one inspection at a time in a process
_load_error = None            # kept by a pool worker whose import failed
_ready = None                 # the start-up barrier of a pool worker


def missing_networks(directory: str) -> list[str]:
    return [name for name in NETWORK_FILES if not os.path.isfile(os.path.join(directory, name))]


def describe(exc: BaseException) -> dict:
    """An exception as plain data: its type, its text and where it arose.
    `entries` are the module's own traceback entries, outermost first
    ([file, line, function]); `line` and `function` are those of the
    innermost one. An exception that did not pass through the module has
    its innermost traceback entry instead."""
    cls = type(exc)
    name = cls.__qualname__ if cls.__module__ == "builtins" else cls.__module__ + "." + cls.__qualname__
    entries = [[f.filename, f.lineno, f.name] for f in traceback.extract_tb(exc.__traceback__)]
    own = [e for e in entries if e[0] == MODULE_FILE] or entries[-1:]
    where = own[-1] if own else [None, None, None]
    return {"type": name, "message": " ".join(str(exc).split()),
            "file": where[0], "line": where[1], "function": where[2], "entries": own}


def _quiet_opencv():
    """OpenCV's warnings (the CUDA fallback, files imread cannot open) would
    break into the progress bar; failures are reported by the tool."""
    import cv2

    if hasattr(cv2, "setLogLevel"):
        cv2.setLogLevel(LOG_LEVEL_ERROR)


def load(networks: str):
    """Imports the module with `networks` as the current directory (once per
    process) and returns it."""
    global _module, _networks
    with _load_lock:
        if _module is not None:
            return _module
        try:
            _quiet_opencv()
        except ImportError as exc:
            raise NetworksError("OpenCV's cv2 cannot be imported (%s): run with Debian's python3" % exc) from exc
        missing = missing_networks(networks)
        if missing:
            raise NetworksError("no network files %s in %s" % (", ".join(missing), networks))
        here = os.getcwd()
        os.chdir(networks)
        try:
            import Talvaro
        except ModuleNotFoundError as exc:
            if exc.name != "Talvaro":
                raise NetworksError("cannot import the module: %s" % exc) from exc
            raise NetworksError("the Talvaro module is not on the Python path (PYTHONPATH)") from exc
        except Exception as exc:
            d = describe(exc)
            raise NetworksError("cannot load the networks from %s: %s: %s (%s line %s, in %s)"
                                % (networks, d["type"], d["message"], d["file"], d["line"], d["function"])) from exc
        finally:
            os.chdir(here)
        _module, _networks = Talvaro, networks
        return Talvaro


def identity() -> str:
    return "%s:%d" % (socket.gethostname(), os.getpid())


def inspect(path: str) -> dict:
    """Runs `webcam_detect` on one photograph (an absolute path)."""
    with _run_lock:
        started = time.perf_counter()
        try:
            _module.webcam_detect(path)
            error = None
        except Exception as exc:
            error = describe(exc)
        seconds = time.perf_counter() - started
    return {"path": path, "error": error, "seconds": seconds, "worker": identity()}


# -- local worker processes ---------------------------------------------------

def pool_start(networks: str, ready) -> None:
    """Initializer of a local worker process. Ctrl-C reaches the whole
    process group: a worker lets the batch decide and finishes its
    photograph."""
    global _load_error, _ready
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    _ready = ready
    try:
        load(networks)
    except NetworksError as exc:
        _load_error = str(exc)


def pool_ready(timeout: float) -> dict:
    """Returns once every worker has imported the module (each worker holds
    one of these tasks at the barrier)."""
    _ready.wait(timeout)
    return {"fatal": _load_error} if _load_error else {"worker": identity()}


def pool_inspect(path: str) -> dict:
    if _load_error:
        return {"path": path, "fatal": _load_error}
    return inspect(path)


# -- Dask workers ----------------------------------------------------------

_worker_networks = None  # set by the worker's own start-up (talvaro_inspect.daskworker)
_worker_failure = None   # why that start-up could not import the module


def set_worker_networks(networks: str, failure: str | None = None) -> None:
    global _worker_networks, _worker_failure
    _worker_networks, _worker_failure = networks, failure


def dask_inspect(path: str, networks: str) -> dict:
    """A task on a Dask worker: the worker's own network folder if it was
    started with one, else the folder the batch names."""
    if _worker_failure:
        return {"path": path, "fatal": "%s: %s" % (identity(), _worker_failure)}
    try:
        load(_worker_networks or networks)
    except NetworksError as exc:
        return {"path": path, "fatal": "%s: %s" % (identity(), exc)}
    return inspect(path)
