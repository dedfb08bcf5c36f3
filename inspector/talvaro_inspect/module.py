"""What the tool knows of the Talvaro module: its procedures, the network
files it reads at import and the thresholds of its detectors (made from the
table of the networks, network_table.py), the input its detectors are
given, the file name its traceback entries carry, the names of the result
files it writes (and of those the tool keeps beside them: the record, the
stage, a video's frames), and how it is imported from a network folder.

Standard library only: the test suites and the tools use it on every
CPython the module builds for.
"""

from __future__ import annotations

import importlib
import os
import re
import secrets
from types import ModuleType
from typing import NamedTuple

from talvaro_inspect.network_table import NETWORK_TABLE
from talvaro_inspect.network_table import Network as Network  # the rows of NETWORKS
from talvaro_inspect.wording import number_word

MODULE_NAME = "Talvaro"
MODULE_FILE = "Talvaro.py"  # the file name of the module's own traceback entries
# The module's procedures, one for each network (network_table.py).
PROCEDURES = tuple(network.procedure for network in NETWORK_TABLE)

# The networks the module reads from the current directory at import, in
# the order it reads them.
NETWORKS = tuple(sorted(NETWORK_TABLE, key=lambda network: network.loaded))
# The input every detection model of the module is given: each image is
# scaled to this size (width, height) and by this factor.
DETECTOR_INPUT = (416, 416)
DETECTOR_SCALE = 1 / 255
# The network files, in the order the module first opens them (networks
# share a cfg), and how the tool's sentences count them ("the seven
# network files").
NETWORK_FILES = tuple(dict.fromkeys(name for network in NETWORKS for name in (network.cfg, network.weights)))
NETWORK_FILES_COUNTED = "%s network files" % number_word(len(NETWORK_FILES))

# What the module's detectors apply besides their input: each network's
# confidence threshold (a detection is kept when its score is above it) and
# the threshold of the non-maximum suppression.
THRESHOLDS = {network.name: network.threshold for network in NETWORKS}
NMS_THRESHOLD = 0.4


def missing_networks(directory: str) -> list[str]:
    """The network files that `directory` lacks."""
    return [name for name in NETWORK_FILES if not os.path.isfile(os.path.join(directory, name))]


# -- the names of a photograph's results ---------------------------------------
#
# The module names its results after the path it is given, cut at the last
# "." of its base name: NAME.EXT gives the annotated image NAME_ai.EXT and
# the detection log NAME_ai.txt. Beside them the tool keeps its record,
# NAME_ai.json. Every name of a result, and every way back from one to its
# photograph, is made here.

RESULT_MARK = "_ai"
LOG_SUFFIX = ".txt"
RECORD_SUFFIX = ".json"


class ResultNames(NamedTuple):
    """The two files `Talvaro.webcam_detect` writes for a photograph."""

    annotated: str
    log: str


def _results_base(photograph: str) -> tuple[str, str] | None:
    """(the results' path without extension, NAME_ai; the photograph's
    extension), or None for a base name without "."."""
    directory, base = os.path.split(photograph)
    stem, dot, extension = base.rpartition(".")
    if not dot:
        return None
    return os.path.join(directory, stem + RESULT_MARK), extension


def result_names(photograph: str) -> ResultNames | None:
    """(annotated image, detection log) that `Talvaro.webcam_detect` writes
    for `photograph`, or None for a base name without "." (the module then
    fails). The base name is cut at its last ".": the text before is the
    stem, the text after it the extension."""
    named = _results_base(photograph)
    if named is None:
        return None
    base, extension = named
    return ResultNames(base + "." + extension, base + LOG_SUFFIX)


def record_path(photograph: str) -> str | None:
    """The record the tool keeps with the results of `photograph` (the
    path the module is given), or None for a base name without "."."""
    named = _results_base(photograph)
    return named[0] + RECORD_SUFFIX if named else None


def photograph_of(annotated: str) -> str | None:
    """The photograph whose annotated image `annotated` would be (NAME.EXT
    for NAME_ai.EXT); None for a name that is no annotated image's."""
    directory, base = os.path.split(annotated)
    stem, dot, extension = base.rpartition(".")
    if not dot or not stem.endswith(RESULT_MARK):
        return None
    return os.path.join(directory, stem[:-len(RESULT_MARK)] + "." + extension)


def is_log_or_record(path: str) -> bool:
    """True for the name of a detection log (NAME_ai.txt) or of a record
    (NAME_ai.json)."""
    stem, dot, extension = os.path.basename(path).rpartition(".")
    return bool(dot) and stem.endswith(RESULT_MARK) and "." + extension in (LOG_SUFFIX, RECORD_SUFFIX)


# A stage: the hidden folder in which a worker has the module write one
# photograph's results before they are put in place beside it,
# ".talvaro-inspect-" and 16 random hex digits.
STAGE_PREFIX = ".talvaro-inspect-"
_STAGE_TOKEN_BYTES = 8
_STAGE = re.escape(STAGE_PREFIX) + "[0-9a-f]{%d}" % (2 * _STAGE_TOKEN_BYTES)
STAGE_NAME = re.compile(_STAGE + r"\Z")
_STAGE_IN_A_PATH = re.compile("/" + _STAGE + "(?=/|\\Z)")


def new_stage_name() -> str:
    """The base name of a new stage, random."""
    return STAGE_PREFIX + secrets.token_hex(_STAGE_TOKEN_BYTES)


def outside_stage(text: str) -> str:
    """`text` (a path, or a message naming one) with every stage left out
    of its paths: the names the results take once they are committed."""
    return _STAGE_IN_A_PATH.sub("", text)


# A frame sampled from a video: the video's stem, "_t", the minutes (two
# digits or more) and the seconds of its time, and the fraction of the
# second when there is one, in as many digits as the sampling needs (three
# or more): walk_t01m05s.jpg, walk_t01m05s500.jpg, walk_t125m00s.jpg,
# walk_t00m00s00002.jpg.
FRAME_NAME = re.compile(r"(?P<stem>.*)_t(?P<time>\d{2,}m\d{2}s(?:\d{3,})?)\.jpg\Z", re.S)


def video_stem(video: str) -> str:
    """The base name of a video without its extension (cut at the last ".")."""
    base = os.path.basename(video)
    return base.rpartition(".")[0] or base


def frame_base_name(video: str, time: str) -> str:
    """The base name of the frame of `video` whose time is `time` as a
    frame's name gives it ("01m05s500")."""
    return "%s_t%s.jpg" % (video_stem(video), time)


# The module writes each result file through a hidden temporary file beside
# it, ".talvaro-" and 16 hex digits of the system's random source, then the
# result's own suffix; it then replaces the result in one rename.
HIDDEN_TEMPORARY = re.compile(r"\.talvaro-[0-9a-f]{16}")


def is_hidden_temporary(path: str) -> bool:
    """True for the name of one of the module's hidden temporary files."""
    return HIDDEN_TEMPORARY.match(os.path.basename(path)) is not None


def import_from(networks: str) -> ModuleType:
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
