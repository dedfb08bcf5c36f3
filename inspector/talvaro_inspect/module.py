"""What the tool knows of the Talvaro module: the network files it reads at
import, the input its detectors are given, the file name its traceback
entries carry, the names of the result files it writes, and how it is
imported from a network folder.

Standard library only: the test suites and the tools use it on every
CPython the module builds for.
"""

from __future__ import annotations

import importlib
import os
import re
from typing import NamedTuple

MODULE_NAME = "Talvaro"
MODULE_FILE = "Talvaro.py"  # the file name of the module's own traceback entries
# The module's procedures, in the order it binds them.
PROCEDURES = ("fan_model", "busway_model", "transformer_model", "junction_model", "webcam_detect")


class Network(NamedTuple):
    """One of the five networks: its name (the `<name>_net` global) and the
    Darknet files it is read from."""

    name: str
    cfg: str
    weights: str


# The networks the module reads from the current directory at import, in
# the order it reads them. The four second-stage networks share one cfg.
NETWORKS = (
    Network("breaker", "yolov4-breaker.cfg", "yolov4-breaker_10000.weights"),
    Network("junction", "yolov4-single.cfg", "yolov4-junction_10000.weights"),
    Network("transformer", "yolov4-single.cfg", "yolov4-transformer_10000.weights"),
    Network("busway", "yolov4-single.cfg", "yolov4-busway_10000.weights"),
    Network("fan", "yolov4-single.cfg", "yolov4-fan_10000.weights"),
)
# The input every detection model of the module is given: each image is
# scaled to this size (width, height) and by this factor.
DETECTOR_INPUT = (416, 416)
DETECTOR_SCALE = 1 / 255
# The seven files, in the order the module first opens them.
NETWORK_FILES = tuple(dict.fromkeys(name for network in NETWORKS for name in (network.cfg, network.weights)))

# What the module's detectors apply besides their input: each network's
# confidence threshold (a detection is kept when its score is above it) and
# the threshold of the non-maximum suppression.
THRESHOLDS = {"breaker": 0.6, "junction": 0.5, "transformer": 0.9, "busway": 0.9, "fan": 0.9}
NMS_THRESHOLD = 0.4


def missing_networks(directory: str) -> list[str]:
    """The network files that `directory` lacks."""
    return [name for name in NETWORK_FILES if not os.path.isfile(os.path.join(directory, name))]


def result_names(photograph: str) -> tuple[str, str] | None:
    """(annotated image, detection log) that `Talvaro.webcam_detect` writes
    for `photograph`, or None for a base name without "." (the module then
    fails). The base name is cut at its last ".": the text before is the
    stem, the text after it the extension."""
    directory, base = os.path.split(photograph)
    stem, dot, extension = base.rpartition(".")
    if not dot:
        return None
    return (os.path.join(directory, stem + "_ai." + extension),
            os.path.join(directory, stem + "_ai.txt"))


# The module writes each result file through a hidden temporary file beside
# it, ".talvaro-" and 16 hex digits of the system's random source, then the
# result's own suffix; it then replaces the result in one rename.
HIDDEN_TEMPORARY = re.compile(r"\.talvaro-[0-9a-f]{16}")


def is_hidden_temporary(path: str) -> bool:
    """True for the name of one of the module's hidden temporary files."""
    return HIDDEN_TEMPORARY.match(os.path.basename(path)) is not None


def import_from(networks: str):
    """Imports the module with the folder `networks` as the current
    directory, where it reads its network files, and returns it. The current
    directory is put back whatever happens; a module imported before is
    returned as it is."""
    here = os.getcwd()
    os.chdir(str(networks))
    try:
        return importlib.import_module(MODULE_NAME)
    finally:
        os.chdir(here)
