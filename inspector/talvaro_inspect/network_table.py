"""The module's networks, one row each: all that the tool knows of the
network set.

A row holds the network's name (the module global `<name>_net`), the two
Darknet files the module reads it from and its place in the order the
module reads them, the procedure that detects with it, its labels by class
index (each with the colour its boxes are drawn in and the entry of the
module's palette `colorList` that holds that colour), the stage of the
inspection that finds them as the tool names it, and the confidence
threshold above which the module keeps a detection.

Everything else the package, the tools and the tests know of the networks
is made from this table: the procedures, network files and thresholds
(`module`), the labels, their colours and the palette (`labels`), the
stage of each label (`results.detections`), the sentences that count the
network files. The module states the same facts in its listing
(module/Talvaro.py) and its native tables; tests/frame/test_network_table.py
holds this table to the listing. A network the module gains is one row
here.

The rows stand in the order the tool lists the labels (the summary's
columns, the exports' categories, the review's keys): for these five, the
order in which the module writes its log.

Standard library only: the test suites and the tools use it on every
CPython the module builds for.
"""

from __future__ import annotations

from typing import NamedTuple

# A colour as OpenCV takes it: blue, green, red.
Colour = tuple[int, int, int]

# The stage of the network that webcam_detect runs over the whole image
# first; each other network's stage is named after it.
FIRST_STAGE = "first stage"


class Label(NamedTuple):
    """A label word as the module writes it into its log, the colour of its
    boxes, and the entry of colorList that holds that colour. The module
    draws a label's boxes with colorList[palette_entry], read at each call;
    one not `from_palette` (the junctions) in its colour itself, whatever
    colorList holds."""

    word: str
    colour: Colour
    palette_entry: int
    from_palette: bool = True


class Network(NamedTuple):
    """One network of the module and what it finds."""

    name: str             # the module global <name>_net
    cfg: str              # the Darknet files the module reads it from
    weights: str
    loaded: int           # its place in the order the module reads them, from 0
    procedure: str        # the procedure that detects with it
    labels: tuple[Label, ...]  # by class index
    stage: str            # of the inspection, as the tool names it
    threshold: float      # a detection is kept when its score is above it


# The four second-stage networks share one configuration.
SINGLE_CFG = "yolov4-single.cfg"

NETWORK_TABLE = (
    Network("breaker", "yolov4-breaker.cfg", "yolov4-breaker_10000.weights", 0, "webcam_detect",
            (Label("breaker", (0, 255, 0), 0), Label("mc", (0, 0, 255), 1)), FIRST_STAGE, 0.6),
    Network("junction", SINGLE_CFG, "yolov4-junction_10000.weights", 1, "junction_model",
            (Label("junction", (255, 0, 0), 2, from_palette=False),), "junction", 0.5),
    Network("busway", SINGLE_CFG, "yolov4-busway_10000.weights", 3, "busway_model",
            (Label("busway", (255, 255, 0), 4),), "busway", 0.9),
    Network("transformer", SINGLE_CFG, "yolov4-transformer_10000.weights", 2, "transformer_model",
            (Label("transformer", (0, 255, 255), 3),), "transformer", 0.9),
    Network("fan", SINGLE_CFG, "yolov4-fan_10000.weights", 4, "fan_model",
            (Label("fan", (200, 190, 60), 5),), "fan", 0.9),
)
