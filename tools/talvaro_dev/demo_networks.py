"""Hand-made Darknet networks for tests and the demo.

    PYTHONPATH=tools python3 -m talvaro_dev.demo_networks DIR

writes into DIR (created if needed) the files the module loads:

    yolov4-breaker.cfg           yolov4-breaker_10000.weights
    yolov4-single.cfg            yolov4-junction_10000.weights
                                 yolov4-transformer_10000.weights
                                 yolov4-busway_10000.weights
                                 yolov4-fan_10000.weights

Each network fires on one pure colour and nothing else.  A patch of its
colour filling one cell of the 13x13 grid (32x32 px on a 416x416 image)
gives exactly one detection, with a known box (expected_box) and a known
score (EXPECTED).  Colours are in COLOURS (BGR, as painted):

    breaker (class 0)  green   (0, 255, 0)      score 0.87  box 52x52
    mc (class 1)       red     (0, 0, 255)      score 0.8   box 52x52
    junction           blue    (255, 0, 0)      score 0.75  box 32x32
    transformer        magenta (255, 0, 255)    score 0.93  box 32x32
    busway             yellow  (0, 255, 255)    score 0.95  box 32x32
    fan                cyan    (255, 255, 0)    score 0.97  box 32x32

(box sizes on a 416x416 frame).  Scores are exact: str() of the float32
the detector returns is the EXPECTED string.

How the networks work (input: the 416x416 RGB blob in [0, 1]):

1. 1x1 conv, relu: per colour, h = relu(K * (M - d)) where d is the L1
   distance of the pixel to the pure colour (linear in R, G, B because
   the pure colour's channels are 0 or 1).  K = 10, M = 0.25: h > 0 only
   within distance 0.25 and h >= 1 within 0.15.  Every other target
   colour, white, black and grey are at distance >= 1; a bilinear blend
   at a patch edge is at distance < 0.25 only where it holds more than
   75 % of the colour.  Vivid photographs rarely come that close (the
   bundled real photo's reddest pixel is at 0.275).
2. 32x32 maxpool, stride 32, padding 0: one value per grid cell.  Darknet's
   default maxpool padding (size - 1, split 15 before / 16 after) would
   shift the windows by 15 px and make one patch fire in up to 4 cells.
3. 1x1 conv, relu: q = relu(1 - h).  q is exactly 0 in a cell holding at
   least one pixel within 0.15 of the colour, exactly 1 in a cell with no
   pixel within 0.25; so scores do not depend on JPEG noise.
4. 1x1 linear conv into a [yolo] layer with one anchor: tx = ty = 2^-12,
   tw = th = 2^-14 everywhere; objectness and class logits as in
   OBJECTNESS_LOGIT / CLASS_LOGITS where q = 0 and 32 lower where q = 1.

Box geometry.  OpenCV's region layer gives centre ((col + sigmoid(tx)) / 13,
(row + sigmoid(ty)) / 13) and size anchor * exp(tw) / 416 (relative), and
DetectionModel turns that into pixels of the frame given to detect()
(W x H, any size: the frame is resized to 416x416 without letterboxing):

    cx = int(rel_cx * W)            cy = int(rel_cy * H)     (truncation)
    w  = int(rel_w * W)             h  = int(rel_h * H)
    left = clamp(cx - w // 2, 0, W - 1)    top = clamp(cy - h // 2, 0, H - 1)
    w = clamp(w, 1, W - left)              h = clamp(h, 1, H - top)

Note the clamping: a box sticking out on the left/top is shifted inside
(its size is kept), one sticking out on the right/bottom is cut.  The tiny
tx, tw nudges keep float rounding from ever truncating an exact 16.0 to
15; they are too small to change anything else up to 8000 px a side,
where this is exactly (integers, // = floor division, a = anchor: 52 or 32):

    cx = W * (2 * col + 1) // 26          w = W * a // 416
    cy = H * (2 * row + 1) // 26          h = H * a // 416

grid_box() computes this, expected_box() emulates OpenCV's float32
arithmetic step by step; both agree with the real detector.

On a 416x416 frame: a component box is (32 col, 32 row, 32, 32); a breaker
box is (32 col - 10, 32 row - 10, 52, 52) in the interior, (0, y, 52, 52)
in column 0 (shifted, not cut) and (374, y, 42, h) in column 12 (cut).
Its crop, resized to 416, is scaled by exactly 8: crop grid cell (b, a)
is the 4x4 px square at crop offset (4a, 4b), and a junction patch there
gives the junction box (4a, 4b, 4, 4) in crop coordinates.  On an 832x832
frame everything doubles (breaker box 104x104, junction squares 8x8).

Two same-class breaker boxes in columns 0 and 1 of one row (or rows 0 and
1 of one column) overlap by IoU 0.405 because of the left/top shift: NMS at 0.4 keeps
only one of them.

Score = sigmoid(class logit) * sigmoid(objectness logit), in float32, as
OpenCV's region layer computes it (predicted_score()).  A detection is
kept only if its score is strictly above the threshold given to detect().
A cell holding both green and red pixels gives a single class-0 detection
scoring 0.8721565 (the objectness saturates): keep them in separate cells.
"""

import argparse
import math
import os
import sys

from talvaro_dev import darknet
from talvaro_dev.darknet import f32
from talvaro_inspect import module
from talvaro_inspect.module import NETWORK_FILES, NETWORKS
from talvaro_inspect.network_table import FIRST_STAGE, SINGLE_CFG

GRID = 13
INPUT = 416
CELL = INPUT // GRID          # 32 px on the network input

# BGR as painted on an image.
COLOURS = {
    "breaker": (0, 255, 0),        # first stage, class 0
    "mc": (0, 0, 255),             # first stage, class 1
    "junction": (255, 0, 0),
    "busway": (0, 255, 255),
    "transformer": (255, 0, 255),
    "fan": (255, 255, 0),
}

# The networks as the module knows them: the first stage's classes, the
# second-stage networks (one class each), and which network finds which
# kind, with which class id.
FIRST_STAGE_NETWORK, = (network for network in NETWORKS if network.stage == FIRST_STAGE)
BREAKER_CLASSES = tuple(label.word for label in FIRST_STAGE_NETWORK.labels)
COMPONENTS = tuple(network.name for network in NETWORKS if network is not FIRST_STAGE_NETWORK)
NETWORK_OF = {label.word: (network.name, class_id) for network in NETWORKS
              for class_id, label in enumerate(network.labels)}

# The files of each network, as the module reads them (NETWORK_FILES: all
# of them, in the order it reads them).
CFG = {network.name: network.cfg for network in NETWORKS}
WEIGHTS = {network.name: network.weights for network in NETWORKS}
BREAKER_CFG = CFG[FIRST_STAGE_NETWORK.name]
assert set(NETWORK_FILES) == set(CFG.values()) | set(WEIGHTS.values())

# Anchor (box size on the 416x416 input).  52 = 32 + 2 * 10: a breaker box
# is centred on its cell and sticks out 10 px on every side, so its crop
# resized to 416 is scaled by exactly 8 and one junction grid cell is a
# 4x4 px square of the crop.
ANCHOR = {"breaker": 52, "junction": 32, "transformer": 32, "busway": 32, "fan": 32}

# The detection thresholds the module uses, as talvaro_inspect.module states
# them (the tests and the demo read them here).
THRESHOLDS = module.THRESHOLDS
NMS_THRESHOLD = module.NMS_THRESHOLD

FEATURE_GAIN = 10.0           # K
FEATURE_MARGIN = 0.25         # M
LOGIT_DROP = 32.0             # logit change between q = 0 and q = 1
XY_NUDGE = 2.0 ** -12         # tx, ty
WH_NUDGE = 2.0 ** -14         # tw, th
SEEN = 10000 * 64             # 10000 iterations of 64 images

# Scores the real detector (OpenCV 4.6) returns: str() of the numpy float32.
EXPECTED = {"breaker": "0.87", "mc": "0.8", "junction": "0.75",
            "transformer": "0.93", "busway": "0.95", "fan": "0.97"}

# Logits (float32 values) per network / per kind.  They were picked among
# the float32 neighbours of logit(score / sigmoid(objectness)) so that the
# region layer's float arithmetic, sigmoid(x) = 1 / (1 + expf(-x)) and
# score = sigmoid(objectness) * sigmoid(class), lands exactly on
# float32(EXPECTED): see predicted_score().
OBJECTNESS_LOGIT = {"breaker": 6.0, "junction": 6.0, "transformer": 6.0,
                    "busway": 6.5, "fan": 6.5}
CLASS_LOGITS = {
    "breaker": 1.9201622009277344,
    "mc": 1.3987345695495605,
    "junction": 1.1085517406463623,
    "transformer": 2.6226508617401123,
    "busway": 2.9749226570129395,
    "fan": 3.527435302734375,
}


def _rgb_of(kind):
    b, g, r = COLOURS[kind]
    return (r // 255, g // 255, b // 255)


def _feature(kind):
    """conv weights (over R, G, B) and bias of the colour measure of kind."""
    t = _rgb_of(kind)
    w = [FEATURE_GAIN if on else -FEATURE_GAIN for on in t]
    bias = FEATURE_GAIN * (FEATURE_MARGIN - sum(t))
    return w, bias


def _colour_stack(net, kinds):
    n = len(kinds)
    weights, biases = [], []
    for k in kinds:
        w, b = _feature(k)
        weights += w
        biases.append(b)
    net.conv(n, 1, 1, "relu", biases=biases, weights=weights)
    net.maxpool(CELL, CELL, padding=0)
    eye = [(-1.0 if i == j else 0.0) for i in range(n) for j in range(n)]
    net.conv(n, 1, 1, "relu", biases=[1.0] * n, weights=eye)


def _net():
    return darknet.Network(INPUT, INPUT, 3, batch=1, subdivisions=1)


def breaker_network():
    """Two classes: green = breaker (0), red = mc (1); anchor 52x52."""
    net = _net()
    _colour_stack(net, BREAKER_CLASSES)
    d = LOGIT_DROP
    # q_breaker, q_mc: exactly one of them is 0 in a matching cell.
    biases = [XY_NUDGE, XY_NUDGE, WH_NUDGE, WH_NUDGE, OBJECTNESS_LOGIT["breaker"] + d,
              CLASS_LOGITS["breaker"], CLASS_LOGITS["mc"]]
    weights = [0.0, 0.0,
               0.0, 0.0,
               0.0, 0.0,
               0.0, 0.0,
               -d, -d,
               -d, 0.0,
               0.0, -d]
    net.conv(7, 1, 1, "linear", biases=biases, weights=weights)
    net.yolo([0], [(ANCHOR["breaker"], ANCHOR["breaker"])], 2)
    return net


def single_network(kind):
    """One class firing on COLOURS[kind]; all four share one cfg."""
    net = _net()
    _colour_stack(net, (kind,))
    d = LOGIT_DROP
    biases = [XY_NUDGE, XY_NUDGE, WH_NUDGE, WH_NUDGE, OBJECTNESS_LOGIT[kind],
              CLASS_LOGITS[kind]]
    weights = [0.0, 0.0, 0.0, 0.0, -d, -d]
    net.conv(6, 1, 1, "linear", biases=biases, weights=weights)
    net.yolo([0], [(ANCHOR[kind], ANCHOR[kind])], 1)
    return net


def write_networks(directory):
    """Write the network files into directory; return their paths."""
    os.makedirs(directory, exist_ok=True)
    paths = {}
    nets = {"breaker": breaker_network()}
    nets.update((k, single_network(k)) for k in COMPONENTS)
    single_text = nets["junction"].cfg_text()
    for kind, net in nets.items():
        # the shared cfg must really be shared
        if kind in COMPONENTS and net.cfg_text() != single_text:
            raise AssertionError("component cfgs differ")
        cfg = os.path.join(directory, CFG[kind])
        weights = os.path.join(directory, WEIGHTS[kind])
        net.write(cfg, weights, seen=SEEN)
        paths[CFG[kind]] = cfg
        paths[WEIGHTS[kind]] = weights
    return paths


# -- predicted detections ----------------------------------------------------

def _f32_sigmoid(x):
    x = f32(x)
    return f32(1.0 / f32(1.0 + f32(math.exp(-x))))


def predicted_score(kind):
    """Score of a detection of kind, computed in float32 the way OpenCV's
    region layer does (glibc's expf being correctly rounded here)."""
    network, _ = NETWORK_OF[kind]
    return f32(_f32_sigmoid(OBJECTNESS_LOGIT[network]) * _f32_sigmoid(CLASS_LOGITS[kind]))


def grid_box(kind, cell_row, cell_col, frame_w=INPUT, frame_h=INPUT):
    """The integer form of expected_box(), exact for frames up to 8000 px a side."""
    a = ANCHOR[NETWORK_OF[kind][0]]
    cx = frame_w * (2 * cell_col + 1) // (2 * GRID)
    cy = frame_h * (2 * cell_row + 1) // (2 * GRID)
    w = frame_w * a // INPUT
    h = frame_h * a // INPUT
    left = max(0, min(cx - w // 2, frame_w - 1))
    top = max(0, min(cy - h // 2, frame_h - 1))
    return (left, top, max(1, min(w, frame_w - left)), max(1, min(h, frame_h - top)))


def expected_box(kind, cell_row, cell_col, frame_w=INPUT, frame_h=INPUT):
    """Box (left, top, width, height) that detect() returns for a patch of
    kind filling grid cell (cell_row, cell_col) of a frame_w x frame_h image.
    """
    network, _ = NETWORK_OF[kind]
    anchor = ANCHOR[network]
    x_off = f32(f32(_f32_sigmoid(XY_NUDGE) - 0.5) + 0.5)       # scale_x_y = 1
    size = f32(f32(math.exp(f32(WH_NUDGE))) * anchor)
    cx = f32(f32(cell_col + x_off) / GRID)
    cy = f32(f32(cell_row + x_off) / GRID)
    w = f32(size / INPUT)
    h = f32(size / INPUT)
    return _to_frame(cx, cy, w, h, frame_w, frame_h)


def _to_frame(cx, cy, w, h, frame_w, frame_h):
    """Relative centre/size -> pixel box, as DetectionModel does it."""
    center_x = int(f32(cx * frame_w))
    center_y = int(f32(cy * frame_h))
    width = int(f32(w * frame_w))
    height = int(f32(h * frame_h))
    left = max(0, min(center_x - width // 2, frame_w - 1))
    top = max(0, min(center_y - height // 2, frame_h - 1))
    width = max(1, min(width, frame_w - left))
    height = max(1, min(height, frame_h - top))
    return (left, top, width, height)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("directory", help="output directory (created if needed)")
    args = parser.parse_args(argv)
    for name, path in sorted(write_networks(args.directory).items()):
        print("%-36s %8d bytes" % (name, os.path.getsize(path)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
