"""Weights files of the wrong size: the module loads them without a word,
so the tool checks each one against what its configuration's layers need
and stops the batch before any inspection."""

import os
import shutil
import struct

import pytest

from talvaro_dev import darknet
from talvaro_inspect.module import NETWORKS
from talvaro_inspect.running import weights

from support.batch import result_files, run_tool, write_picture

HEADER = struct.pack("<iiiQ", 0, 2, 5, 0)


def test_the_hand_made_networks_fit(networks):
    for network in NETWORKS:
        data = (networks / network.weights).read_bytes()
        assert weights.needed_size((networks / network.cfg).read_text(), data[:12]) == len(data), network
    assert weights.size_errors(str(networks)) == []


def test_a_yolov4_network_needs_what_its_writer_writes():
    """CSP stages (routes, shortcuts), SPP (maxpools), upsampling and three
    yolo heads, as the tools' Darknet writer makes them."""
    network = darknet.yolov4(classes=3, width_divisor=16)
    data = network.weights_bytes()
    assert weights.needed_size(network.cfg_text(), data[:12]) == len(data)


# A hand-written configuration with what the writer does not make: route
# groups, grouped convolutions, reorg, comments and blanks.
LAYERS = """
[net]
# input
channels = 3
[convolutional]
batch_normalize=1
filters=8
size=3
activation=leaky
[route]
layers = -1
groups=2
group_id=1
[convolutional]
filters=4
size=1
groups=2
; 4 biases, 4 x 2 weights
[reorg]
stride=2
[convolutional]
filters=2
size=1
[yolo]
"""
# 8 x 4 + 8 x 3 x 3 x 3 = 248; 4 + 4 x 2 = 12; 2 + 2 x 16 = 34
LAYER_FLOATS = 248 + 12 + 34


@pytest.mark.parametrize("header, size", [
    (HEADER, 20 + 4 * LAYER_FLOATS),
    (struct.pack("<iiii", 0, 1, 0, 0), 16 + 4 * LAYER_FLOATS),   # before 0.2 "seen" is an int32
    (b"", 20 + 4 * LAYER_FLOATS),                               # an empty file: the current header
])
def test_needed_size(header, size):
    assert weights.needed_size(LAYERS, header) == size


@pytest.mark.parametrize("cfg", ["[net]\n[convolutional]\nfilters=2\n[connected]\noutput=4\n",
                                 "[net]\n[route]\nlayers=-3\n",
                                 "[net]\n[convolutional]\nfilters=many\n"])
def test_a_configuration_it_cannot_follow(cfg):
    with pytest.raises(weights.UnknownLayout):
        weights.needed_size(cfg, HEADER)


@pytest.mark.parametrize("options", [[], ["--workers", "2"]])
@pytest.mark.parametrize("size", [40, 96], ids=["short", "long"])
def test_a_weights_file_of_the_wrong_size_stops_the_batch(networks, tmp_path, options, size):
    broken = tmp_path / "networks"
    shutil.copytree(networks, broken)
    fan = broken / "yolov4-fan_10000.weights"
    data = fan.read_bytes()
    assert len(data) == 92
    fan.write_bytes((data + bytes(4))[:size])
    photographs = [write_picture(tmp_path / name, "yard") for name in ("a.jpg", "b.jpg")]
    done = run_tool("--networks", broken, *options, *photographs)
    assert done.returncode == 3, done.stderr
    assert done.stderr.endswith("talvaro-inspect: %s holds %d bytes, but the layers of yolov4-single.cfg need 92\n"
                                % (fan, size))
    assert not any(os.path.exists(result_files(p)[1]) for p in photographs)
