"""Put first on PYTHONPATH of a batch run, this runs at the start of every
process of it and appends a JSON line to the file named by TALVARO_JOURNAL
for each inspection (the process, its parent and OpenCV's threads at that
moment) and for each thumbnail made (the process, from an image in memory
or from a file); everything else runs as usual."""

import json
import os

from talvaro_inspect.results import thumbnails
from talvaro_inspect.running import worker

JOURNAL = os.environ["TALVARO_JOURNAL"]


def note(**entry):
    entry.update(pid=os.getpid(), ppid=os.getppid())
    with open(JOURNAL, "a") as journal:  # one write of one line: lines of processes do not mix
        journal.write(json.dumps(entry) + "\n")


def noting(kind, function, describe):
    def noted(argument, *args, **kwargs):
        note(kind=kind, what=describe(argument))
        return function(argument, *args, **kwargs)

    return noted


def threads(task):
    from talvaro_inspect.opencv import cv2

    return {"path": task.given, "threads": cv2.getNumThreads()}


worker.inspect = noting("inspection", worker.inspect, threads)
thumbnails.from_image = noting("thumbnail from image", thumbnails.from_image, lambda image: list(image.shape))
thumbnails.from_file = noting("thumbnail from file", thumbnails.from_file, str)
