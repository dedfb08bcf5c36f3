"""The module inside a worker: imported once per process from a network
folder, then `webcam_detect` per photograph.

Everything a task returns is a record of talvaro_inspect.results.records,
so that it crosses process and machine boundaries unchanged. What a
process holds once it has imported the module is in `this_process`.
"""

from __future__ import annotations

import contextlib
import os
import re
import signal
import socket
import threading
import time
from dataclasses import dataclass, field
from multiprocessing.connection import Connection
from types import ModuleType
from typing import Any

from talvaro_inspect import __version__, module
from talvaro_inspect.collecting import damage
from talvaro_inspect.errors import FailureKind, NetworksError, NotARegularFile, Refused
from talvaro_inspect.regular_file import cannot_open, open_regular
from talvaro_inspect.results import commit, metadata, provenance, thumbnails
from talvaro_inspect.results.records import Failure, Inspection, NoModule, Task, describe
from talvaro_inspect.running import weights


@dataclass
class ThisProcess:
    """What this process holds for its inspections: the module once
    imported, the network files it was loaded from, the catcher of the
    annotated images it writes (catch_annotated_images); on a Dask machine,
    the network folder of the worker's own start-up (daskworker) and why it
    could not load, the OpenCV threads the nanny planned for the worker
    processes it forks, and whether the nanny's start-up has run
    (dasknanny). A process forked from this one starts with a copy."""

    module: ModuleType | None = None
    networks: provenance.NetworkSet | None = None
    catcher: thumbnails.ImageCatcher | None = None
    worker_networks: str | None = None
    worker_failure: str | None = None
    planned_threads: int | None = None
    nanny_started: bool = False
    load_lock: threading.Lock = field(default_factory=threading.Lock)
    run_lock: threading.Lock = field(default_factory=threading.Lock)  # one inspection at a time in a process


this_process = ThisProcess()


def _quiet_opencv(opencv: ModuleType) -> None:
    """OpenCV's warnings would break into the progress bar: above all the
    one its DNN module logs at the first run of each network the module has
    put on the CUDA back end when OpenCV has none ("DNN module was not built
    with CUDA backend; switching to CPU", from Net::Impl::setUpNet, three to
    five times a process), and those of files imread cannot open. The tool
    says the first once itself (cpu_fallback) and reports failures; OpenCV's
    errors are still printed. A script that imports the module itself keeps
    OpenCV's own level: only a process that loads the networks here is
    changed."""
    if hasattr(opencv.cv2, "setLogLevel"):
        opencv.cv2.setLogLevel(opencv.LOG_LEVEL_ERROR)


# Why the networks run on the CPU, although the module puts them on
# OpenCV's CUDA back end.
NO_CUDA_BACK_END = "running on the CPU: this OpenCV has no CUDA back end"
NO_CUDA_DEVICE = "running on the CPU: OpenCV finds no CUDA device"


def cpu_fallback() -> str | None:
    """Why the networks of this machine run on the CPU (NO_CUDA_BACK_END,
    NO_CUDA_DEVICE), or None when OpenCV's DNN module has CUDA targets (or
    cannot say)."""
    from talvaro_inspect import opencv

    dnn = getattr(opencv.cv2, "dnn", None)
    if dnn is None or not hasattr(dnn, "getAvailableTargets") or dnn.getAvailableTargets(dnn.DNN_BACKEND_CUDA):
        return None
    built = re.search(r"NVIDIA CUDA:\s*YES", opencv.cv2.getBuildInformation())
    return NO_CUDA_DEVICE if built else NO_CUDA_BACK_END


def load(networks: str) -> ModuleType:
    """Imports the module with `networks` as the current directory (once per
    process) and returns it, once the size of each weights file is what its
    configuration needs (the module takes any size). Its own import errors
    come first: they say more about a configuration that does not load."""
    with this_process.load_lock:
        if this_process.module is not None:
            return this_process.module
        # cv2 takes a third of a second to import: only a process that inspects pays for it
        from talvaro_inspect import opencv

        if opencv.cv2 is None:
            raise NetworksError(opencv.unavailable)
        _quiet_opencv(opencv)
        missing = module.missing_networks(networks)
        if missing:
            raise NetworksError("no network files %s in %s" % (", ".join(missing), networks))
        try:
            imported = module.import_from(networks)
        except ModuleNotFoundError as exc:
            if exc.name != module.MODULE_NAME:
                raise NetworksError("cannot import the module: %s" % exc) from exc
            raise NetworksError("the Talvaro module is not on the Python path (PYTHONPATH)") from exc
        except Exception as exc:
            failure = describe(exc)
            raise NetworksError("cannot load the networks from %s: %s (%s line %s, in %s)"
                                % (networks, failure.exception_text(), failure.file, failure.line,
                                   failure.function)) from exc
        wrong_sizes = weights.size_errors(networks)
        if wrong_sizes:
            raise NetworksError("; ".join(wrong_sizes))
        try:
            this_process.networks = provenance.network_set(networks)
        except OSError as exc:
            raise NetworksError("cannot read the network files in %s: %s" % (networks, exc)) from exc
        this_process.module = imported
        return imported


def loaded() -> ModuleType:
    """The module this process has imported (load)."""
    if this_process.module is None:
        raise NetworksError("the module is not loaded in this process")
    return this_process.module


def set_threads(count: int) -> None:
    """The threads OpenCV spreads its work over in this process."""
    from talvaro_inspect import opencv

    if hasattr(opencv.cv2, "setNumThreads"):
        opencv.cv2.setNumThreads(count)


def warm_up() -> None:
    """Runs each of the module's networks once, at the input size the module
    gives them, and OpenCV's image codecs once. A network's first detection
    sets it up (its weights fused, buffers for its layers): a process forked
    afterwards finds that done and shares that memory until it writes it,
    which it only does in the buffers. OpenCV's one-time set-ups are not
    safe to fork in the middle of, so they are done here, before any fork.
    The networks run side by side, each on a thread of its own; OpenCV's
    threads should be set to one first (set_threads), so that no thread of
    OpenCV's own is left behind for a child that has not got it.

    Nothing here is needed for the results: what fails is left out (a
    detector that fails fails again, on the photographs, where the batch
    reports it as a run in one process does)."""

    import numpy
    from talvaro_inspect.opencv import cv2

    image = numpy.zeros((64, 64, 3), numpy.uint8)
    imported = loaded()

    def codecs() -> None:
        for extension in (".jpg", ".png"):
            cv2.imdecode(cv2.imencode(extension, image)[1], cv2.IMREAD_COLOR)

    def detect_once(network: module.Network) -> None:
        model = cv2.dnn_DetectionModel(getattr(imported, network.name + "_net"))
        model.setInputParams(scale=module.DETECTOR_SCALE, size=module.DETECTOR_INPUT, swapRB=True)
        model.detect(image, confThreshold=1.0, nmsThreshold=module.NMS_THRESHOLD)

    def attempt(step: Any, *args: Any) -> None:
        with contextlib.suppress(Exception):
            step(*args)

    attempt(codecs)
    threads = [threading.Thread(target=attempt, args=(detect_once, network), name="talvaro-inspect warm-up")
               for network in module.NETWORKS]
    for thread in threads:
        thread.start()
    for thread in threads:
        join_fully(thread)


GONE_TIMEOUT = 10.0  # seconds for a joined thread to be gone from the system


def join_fully(thread: threading.Thread) -> None:
    """Joins `thread`, then waits (GONE_TIMEOUT at most) until it is gone
    from the system too. Python is done with a thread before the thread has
    run the destructors of its native thread-local data, and OpenCV's take
    a lock of its own: a process forked in that moment inherits the lock
    held by nobody, and its first call into OpenCV waits for ever."""
    thread.join()
    native = thread.native_id  # None for a thread never started
    deadline = time.monotonic() + GONE_TIMEOUT
    while native is not None and os.path.exists("/proc/self/task/%d" % native) and time.monotonic() < deadline:
        time.sleep(0.001)


def catch_annotated_images() -> thumbnails.ImageCatcher:
    """From now on the annotated image of each inspection in this process is
    caught as the module writes it (see thumbnails.ImageCatcher): its size
    goes into the record, and its thumbnail is made from it."""
    with this_process.load_lock:
        if this_process.catcher is None:
            imported = loaded()
            this_process.catcher = thumbnails.ImageCatcher(imported.cv2)
            setattr(imported, "cv2", this_process.catcher.stand_in)
        return this_process.catcher


def identity() -> str:
    return "%s:%d" % (socket.gethostname(), os.getpid())


def inspect(task: Task, thumbnail: bool = False) -> Inspection:
    """Inspects one photograph (see commit.py): the photograph opened and
    read once into memory while it is hashed (commit.Snapshot),
    `webcam_detect` run on a link to those bytes in a stage
    beside the results, the photograph's EXIF kept in the annotated image
    there (here, in the worker, so that the batch only reads the results
    back), and the results committed with their record. With `thumbnail`,
    the inspection carries the thumbnail of the annotated image it
    committed."""
    with this_process.run_lock:
        started = time.perf_counter()
        record: commit.Record | None
        image: Any
        failure: Failure | None
        try:
            record, image = _inspected(task)
            failure = None
        except Refused as exc:
            record, image, failure = None, None, Failure(exc.kind, exc.message)
        except Exception as exc:
            record, image, failure = None, None, describe(exc)
        seconds = time.perf_counter() - started
    made = thumbnails.from_image(image) if thumbnail and record is not None and image is not None else None
    return Inspection(task.given, seconds, failure, made, record)


def _inspected(task: Task) -> tuple[commit.Record | None, Any]:
    """(the record of the results committed, or None when results of the
    same batch were there first; the annotated image as the module wrote
    it); the exception of what failed."""
    catcher = catch_annotated_images()
    catcher.take()  # nothing left over from an inspection that failed
    name, folder = os.path.basename(task.given), os.path.dirname(task.given) or "."
    try:
        opened = open_regular(task.photograph)
    except OSError as exc:  # a FIFO in its place, gone, not for this user, ...
        why = cannot_open(task.photograph, exc)
        if why is None:
            raise
        raise Refused(*why) from None
    with opened, commit.Snapshot(task.photograph, opened) as snapshot:
        photograph = snapshot.identity
        beyond = damage.too_large(snapshot.memory)  # what OpenCV would refuse with a bare assertion
        if beyond:
            raise Refused(beyond.kind, beyond.reason)
        try:
            stage = commit.Stage(folder)
        except OSError as exc:
            raise Refused(FailureKind.OS_ERROR, "results cannot be written in the folder %s: %s"
                          % (folder, exc.strerror)) from None
        with stage:
            staged = stage.link(name, snapshot)
            loaded().webcam_detect(staged)
            image = catcher.take()
            names = module.result_names(staged)
            assert names is not None, "the module has failed on a name it names no results after"
            metadata.keep_exif(staged, names.annotated)
            if not commit.unchanged_since(opened, photograph):
                raise Refused(FailureKind.PHOTOGRAPH_CHANGED, "the photograph was written to while it was inspected")
            height, width = image.shape[:2] if image is not None else (None, None)
            networks = this_process.networks
            record = commit.Record(
                version=__version__, networks_sha256=networks.sha256 if networks else None, run=task.run,
                photograph=photograph, log_sha256=commit.file_sha256(names.log),
                image_sha256=commit.file_sha256(names.annotated), width=width, height=height,
                damaged=task.damaged, video=task.video, time=task.time,
                networks=networks.by_name() if networks else {})
            try:
                committed = commit.commit(stage, staged, task.given, record)
            except NotARegularFile as exc:  # a result name held by what the tool did not write
                raise Refused(FailureKind.NOT_A_REGULAR_FILE, str(exc)) from None
            return (record if committed else None), image


# -- local worker processes ---------------------------------------------------

def serve(connection: Connection, networks: str, threads: int | None = None, thumbnails: bool = False,
          inherited: tuple[int, ...] = ()) -> None:
    """A local worker process: imports the module (a process forked from
    one that has it already has it) and says so (None, or a NoModule when it
    cannot), then inspects each photograph the batch sends over `connection`
    (records.Task) until the batch sends None or goes away; with
    `thumbnails`, each inspection carries the thumbnail of its annotated
    image. `threads` are OpenCV's threads in this process. Ctrl-C reaches
    the whole process group: the batch decides, so a worker ignores it. It
    was blocked while the process started (see runners.WorkerProcess).
    `inherited` are the file descriptors a forked worker got from the
    batch, of its other workers' pipes: they are closed, so that a worker
    sees its pipe close when the batch goes away."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})
    for descriptor in inherited:
        with contextlib.suppress(OSError):
            os.close(descriptor)
    try:
        load(networks)
    except NetworksError as exc:
        connection.send(NoModule(str(exc)))
        return
    if threads:
        set_threads(threads)
    connection.send(None)
    while True:
        try:
            task = connection.recv()
        except EOFError:  # the batch has gone
            return
        if task is None:
            return
        connection.send(inspect(task, thumbnails))


# -- Dask workers ----------------------------------------------------------

def plan_threads(threads: int) -> None:
    """OpenCV's threads for the worker processes forked from this one."""
    this_process.planned_threads = threads


def planned_threads() -> int | None:
    return this_process.planned_threads


def set_worker_networks(networks: str, failure: str | None = None) -> None:
    """The network folder of this Dask worker's start-up, and why the
    module did not load from it (None when it did)."""
    this_process.worker_networks, this_process.worker_failure = networks, failure


def dask_inspect(task: Task, networks: str, thumbnails: bool = False) -> Inspection | NoModule:
    """A task on a Dask worker: the worker's own network folder if it was
    started with one, else the folder the batch names; with `thumbnails`,
    the inspection carries the thumbnail of its annotated image."""
    if this_process.worker_failure:
        return NoModule("%s: %s" % (identity(), this_process.worker_failure))
    try:
        load(this_process.worker_networks or networks)
    except NetworksError as exc:
        return NoModule("%s: %s" % (identity(), exc))
    return inspect(task, thumbnails)
