"""Importing the module on the real binding and the hand-made networks."""

import os
import shutil

import pytest

import cv2
from support import paths
from support.listed import entry
from support.python import run_result


def test_the_import_loads_the_five_networks(talvaro):
    nets = [talvaro.breaker_net, talvaro.junction_net, talvaro.transformer_net,
            talvaro.busway_net, talvaro.fan_net]
    assert all(isinstance(n, cv2.dnn.Net) for n in nets)
    assert len({id(n) for n in nets}) == 5
    assert talvaro.cv2 is cv2
    # Each network is a real detector: its output layer is the yolo layer.
    for net in nets:
        assert net.getUnconnectedOutLayersNames() and not net.empty()


# (file to spoil, how, the statement of the module body that fails)
SPOILED = [
    ("yolov4-breaker.cfg", "remove", "breaker_net ="),
    ("yolov4-single.cfg", "remove", "junction_net ="),
    ("yolov4-fan_10000.weights", "remove", "fan_net ="),
    ("yolov4-single.cfg", "garble", "junction_net ="),
    ("yolov4-transformer_10000.weights", "empty", "transformer_net ="),
]


def spoil(path, how):
    if how == "remove":
        os.remove(path)
    elif how == "garble":
        with open(path, "w") as f:
            f.write("[nonsense]\n")
    else:
        with open(path, "r+b") as f:
            f.truncate(0)


@pytest.mark.parametrize("name, how, statement", SPOILED)
def test_a_spoiled_network_file_fails_the_import_at_its_line(networks, tmp_path, name, how, statement):
    for f in os.listdir(networks):
        shutil.copy(os.path.join(networks, f), tmp_path)
    spoil(os.path.join(tmp_path, name), how)
    outcome = run_result("""
        from support.python import describe, result
        try:
            import Talvaro
        except Exception as exc:
            result(describe(exc))
        else:
            result(None)
    """, cwd=tmp_path, standin=False)
    assert outcome is not None, "the import succeeded"
    assert outcome["type"] == "error"
    assert outcome["entries"] == [entry(None, statement)]


def test_networks_next_to_the_module_but_not_in_the_current_directory_fail_at_the_first_network(networks, tmp_path):
    build = tmp_path / "build"
    shutil.copytree(os.path.dirname(paths.module_file()), build)
    for f in os.listdir(networks):
        shutil.copy(os.path.join(networks, f), build)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    outcome = run_result("""
        from support.python import describe, result
        try:
            import Talvaro
        except Exception as exc:
            result(describe(exc))
    """, cwd=elsewhere, build=str(build), standin=False)
    assert outcome["type"] == "error" and "yolov4-breaker.cfg" in outcome["message"]
    assert outcome["entries"] == [entry(None, "breaker_net =")]
