"""Put first on PYTHONPATH of a batch run (or of a Dask worker), this runs
at the start of every process of it: the inspection of a photograph whose
name begins with "pause" waits, before the module runs on it (TALVARO_PAUSE
"before"), once it has (TALVARO_PAUSE "after"), or in the batch process
before its results are read back (TALVARO_PAUSE "reading"), until the file
"go" appears in the folder TALVARO_PAUSE_DIR; on reaching that point it
writes the file "reached-PID" there, and "ran-PID" once the module has run
on it. With TALVARO_PAUSE "collecting", "checking", "planning",
"sampling" or "thumbnails", the batch waits so in that step instead, on
the file (the video, for "sampling"; the annotated image whose thumbnail
the report needs, for "thumbnails") whose name begins with "pause"; with
"closing", the batch waits as it closes its local workers, after the
last inspection. Every other photograph, and everything else, runs as
usual."""

import os
import time

from talvaro_inspect.collecting import damage, photos, video
from talvaro_inspect.results import thumbnails
from talvaro_inspect.running import jobs, runners, worker

FOLDER = os.environ["TALVARO_PAUSE_DIR"]
WHEN = os.environ.get("TALVARO_PAUSE", "before")
HOLD_SECONDS = 600  # a test that never says "go" leaves no process waiting for ever

_load = worker.load


def wait_here():
    with open(os.path.join(FOLDER, "reached-%d" % os.getpid()), "w"):
        pass
    deadline = time.monotonic() + HOLD_SECONDS
    while not os.path.exists(os.path.join(FOLDER, "go")) and time.monotonic() < deadline:
        time.sleep(0.02)


def pausing(webcam_detect):
    def webcam_detect_paused(filename):
        pause = os.path.basename(filename).startswith("pause")
        if pause and WHEN == "before":
            wait_here()
        try:
            webcam_detect(filename)
        finally:
            if pause:
                with open(os.path.join(FOLDER, "ran-%d" % os.getpid()), "w"):
                    pass
        if pause and WHEN == "after":
            wait_here()

    return webcam_detect_paused


def load(networks):
    module = _load(networks)
    if not getattr(module.webcam_detect, "paused", False):
        module.webcam_detect = pausing(module.webcam_detect)
        module.webcam_detect.paused = True
    return module


def finish(inspection, job, batch):
    if os.path.basename(job.photograph).startswith("pause"):
        wait_here()
    return _finish(inspection, job, batch)


def paused_on_a_path(function, path_of):
    """`function` waiting first when the path it is given is a pause*."""
    def paused(*args, **kwargs):
        if os.path.basename(str(path_of(*args))).startswith("pause"):
            wait_here()
        return function(*args, **kwargs)

    return paused


_finish = jobs.finish
worker.load = load
if WHEN == "reading":
    jobs.finish = finish
elif WHEN == "collecting":
    photos.irregularity = paused_on_a_path(photos.irregularity, lambda path: path)
elif WHEN == "checking":
    damage._first_look = paused_on_a_path(damage._first_look, lambda path, *rest: path)
elif WHEN == "planning":
    jobs.earlier_results = paused_on_a_path(jobs.earlier_results, lambda job, batch: job.photograph)
elif WHEN == "sampling":
    video.sample = paused_on_a_path(video.sample, lambda path, *rest: path)
elif WHEN == "thumbnails":
    thumbnails.from_file = paused_on_a_path(thumbnails.from_file, lambda path, *rest: path)
elif WHEN == "closing":
    runners.LocalPool.close = paused_on_a_path(runners.LocalPool.close, lambda pool: "pause")
