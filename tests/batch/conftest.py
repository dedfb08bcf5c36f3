"""Batch tests: the talvaro-inspect tool around the module built from the
current sources (TALVARO_BUILD, default build/debian) and the hand-made
networks of tools/make_networks.py.

The tool runs as a command (its launcher), as a user runs it; the module
imports once per process, so every run is a fresh process.
"""

import os
import subprocess
import sys

import numpy as np
import pytest

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, TESTS)

from support import paths  # noqa: E402

REPO = paths.REPO
INSPECTOR = os.path.join(REPO, "inspector")
LAUNCHER = os.path.join(INSPECTOR, "talvaro-inspect")
sys.path[:0] = [INSPECTOR, os.path.join(REPO, "tools")]

import cv2  # noqa: E402  Debian's binding (the tests run with /usr/bin/python3)
import make_networks  # noqa: E402
import paint  # noqa: E402

# What each painted photograph holds: the cells painted, and the counts per
# label its detection log must give.
PICTURES = {
    "switchboard": {"cells": [("junction_in_breaker", 2, 3, 1, 1), ("mc", 6, 6), ("busway", 10, 2)],
                    "counts": {"breaker": 1, "mc": 1, "junction": 1, "busway": 1}},
    "yard": {"cells": [("transformer", 3, 3), ("fan", 8, 8), ("busway", 1, 10)],
             "counts": {"busway": 1, "transformer": 1, "fan": 1}},
    "wall": {"cells": [], "counts": {}},
    "panel": {"cells": [("breaker", 5, 5), ("junction_in_breaker", 9, 2, 3, 2)],
              "counts": {"breaker": 2, "junction": 1}},
}


def picture(name, size=(make_networks.INPUT, make_networks.INPUT), noise=0):
    """The BGR image of PICTURES[name], at `size` (width, height), with
    grain of that standard deviation (the detections stay the same)."""
    image = paint.canvas(*size)
    for cell in PICTURES[name]["cells"]:
        if cell[0] == "junction_in_breaker":
            paint.junction_in_breaker(image, *cell[1:])
        else:
            paint.cell(image, *cell)
    if noise:
        grain = np.zeros(image.shape, np.int16)
        cv2.randn(grain, 0, noise)
        image = np.clip(image.astype(np.int16) + grain, 0, 255).astype(np.uint8)
    return image


def write_picture(path, name, size=(make_networks.INPUT, make_networks.INPUT), noise=0):
    path = str(path)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    # an explicit encoder: the file name may lack a usable extension
    ok, data = cv2.imencode(".png" if path.endswith(".png") else ".jpg", picture(name, size, noise))
    assert ok
    with open(path, "wb") as out:
        out.write(data.tobytes())
    return path


def result_files(photograph):
    """(annotated image, detection log) next to a photograph."""
    directory, base = os.path.split(str(photograph))
    stem, _, extension = base.rpartition(".")
    return (os.path.join(directory, stem + "_ai." + extension), os.path.join(directory, stem + "_ai.txt"))


def log_counts(photograph):
    counts = {}
    with open(result_files(photograph)[1]) as log:
        for line in log.read().splitlines():
            label = line.split("\t")[0]
            counts[label] = counts.get(label, 0) + 1
    return counts


def tool_env(**extra):
    path = [paths.BUILD] + [p for p in [os.environ.get("PYTHONPATH")] if p]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(path), PYTHONDONTWRITEBYTECODE="1")
    env.update(extra)
    return env


def run_tool(*args, cwd=None, timeout=300):
    """Runs talvaro-inspect; returns the completed process (text output)."""
    return subprocess.run([LAUNCHER, *map(str, args)], cwd=cwd and str(cwd), env=tool_env(),
                          capture_output=True, text=True, timeout=timeout)


@pytest.fixture(scope="session")
def networks(tmp_path_factory):
    """A folder holding the seven hand-made network files."""
    directory = tmp_path_factory.mktemp("networks")
    make_networks.write_networks(str(directory))
    return directory


@pytest.fixture()
def site(tmp_path):
    """A site folder: three photographs at the top, one in a sub-folder."""
    root = tmp_path / "site"
    for relative, name in (("switchboard.jpg", "switchboard"), ("yard.png", "yard"),
                           ("wall.jpg", "wall"), ("room 2/panel.jpg", "panel")):
        write_picture(root / relative, name)
    return root


EXPECTED = {"switchboard.jpg": PICTURES["switchboard"]["counts"], "yard.png": PICTURES["yard"]["counts"],
            "wall.jpg": {}, "room 2/panel.jpg": PICTURES["panel"]["counts"]}
