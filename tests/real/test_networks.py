"""The hand-made networks on Debian's real OpenCV: what each detector finds,
with exact boxes and scores, as talvaro_dev.demo_networks documents it.

Only cv2 is used here (not the module), the way the module calls it:
DetectionModel, input 416x416, scale 1/255, swapRB, NMS 0.4.
"""

import hashlib
import os
import random
import re
import struct
import subprocess
import sys

import pytest

from support import paths

cv2 = pytest.importorskip("cv2")
np = pytest.importorskip("numpy")

import make_sample  # noqa: E402
from talvaro_dev import darknet, demo_networks, painting  # noqa: E402

KINDS = tuple(demo_networks.COLOURS)  # breaker, mc, junction, busway, ...
NETWORKS = tuple(demo_networks.WEIGHTS)  # breaker, junction, transformer, ...
SAMPLE = os.path.join(paths.REPO, "demo", "sample", "site7.jpg")
SAMPLE_README = os.path.join(paths.REPO, "demo", "sample", "README.md")
PHOTO = os.path.join(paths.TESTS, "fixtures", "photos", "grace_hopper.jpg")

NEUTRALS = {"grey": (128, 128, 128), "white": (255, 255, 255), "black": (0, 0, 0),
            "dark grey": (40, 40, 40), "light grey": (220, 220, 220)}


@pytest.fixture(scope="session")
def models(networks):
    """One DetectionModel per network, set up as the module does."""
    out = {}
    for name in NETWORKS:
        net = cv2.dnn.readNetFromDarknet(str(networks / demo_networks.CFG[name]),
                                         str(networks / demo_networks.WEIGHTS[name]))
        m = cv2.dnn_DetectionModel(net)
        m.setInputParams(scale=1 / 255, size=(416, 416), swapRB=True)
        out[name] = m
    return out


def detect(models, network, img, threshold=None):
    """[(class id, (left, top, w, h), str(score))] in the order returned."""
    if threshold is None:
        threshold = demo_networks.THRESHOLDS[network]
    c, s, b = models[network].detect(img, confThreshold=threshold, nmsThreshold=0.4)
    return [(int(ci), tuple(int(v) for v in bi), str(si)) for ci, si, bi in zip(c, s, b)]


def owner(kind):
    return demo_networks.NETWORK_OF[kind]


def one(kind, row, col, w=416, h=416):
    net, cid = owner(kind)
    return [(cid, demo_networks.expected_box(kind, row, col, w, h), demo_networks.EXPECTED[kind])]


def jpeg(img, quality):
    ok, buf = cv2.imencode(".jpg", img, [cv2.IMWRITE_JPEG_QUALITY, quality])
    assert ok
    return cv2.imdecode(buf, cv2.IMREAD_COLOR)


# -- the weights/cfg writer -------------------------------------------------

def test_weights_header_is_darknets():
    # major 0, minor 2, revision 5, then a 64-bit "seen"
    assert darknet.weights_header(640000) == struct.pack("<iiiQ", 0, 2, 5, 640000)
    net = darknet.Network(8, 8)
    net.conv(1, 1, 1, "linear", biases=[0.5], weights=[1, 2, 3])
    major, minor, rev, seen, floats = darknet.read_weights(net.weights_bytes(seen=123))
    assert (major, minor, rev, seen, floats) == (0, 2, 5, 123, (0.5, 1.0, 2.0, 3.0))


@pytest.mark.parametrize("batch_normalize, order", [
    (False, ["biases", "weights"]),
    (True, ["biases", "scales", "rolling_mean", "rolling_variance", "weights"]),
])
def test_conv_parameter_order(batch_normalize, order):
    net = darknet.Network(4, 4, 2)
    extra = {}
    if batch_normalize:
        extra = dict(scales=[10, 11], rolling_mean=[20, 21], rolling_variance=[30, 31])
    net.conv(2, 1, 1, "relu", batch_normalize=batch_normalize,
             biases=[1, 2], weights=[40, 41, 42, 43], **extra)
    values = {"biases": [1, 2], "scales": [10, 11], "rolling_mean": [20, 21],
              "rolling_variance": [30, 31], "weights": [40, 41, 42, 43]}
    want = tuple(float(v) for name in order for v in values[name])
    assert darknet.read_weights(net.weights_bytes())[4] == want
    assert ("batch_normalize=1" in net.cfg_text()) == batch_normalize


@pytest.mark.parametrize("build, message", [
    (lambda n: n.conv(2, 3, 1, weights=[0.0] * 53), "expected 54 floats"),
    (lambda n: n.conv(2, 1, 1, biases=[0.0]), "expected 2 floats"),
    (lambda n: n.conv(2, 1, 1, scales=[1, 1]), "without batch_normalize"),
    (lambda n: n.conv(2, 1, 1, "elu"), "unknown activation"),
    (lambda n: n.conv(4, 1, 1, groups=2), "divisible"),
    (lambda n: (n.conv(5), n.yolo([0], [(10, 10)], 1)), "yolo needs 6"),
    (lambda n: (n.conv(6), n.yolo([1], [(10, 10)], 1)), "mask index"),
    (lambda n: (n.conv(2), n.conv(2, 3, 2), n.route(-1, -2)), "different sizes"),
    (lambda n: (n.conv(2), n.conv(4), n.shortcut(-2)), "shortcut shapes"),
    (lambda n: n.route(-1), "out of range"),
])
def test_writer_rejects_inconsistent_layers(build, message):
    with pytest.raises(ValueError, match=message):
        build(darknet.Network(16, 16, 3))


@pytest.mark.parametrize("layer, shape", [
    (lambda n: n.conv(5, 3, 1), (16, 16, 5)),
    (lambda n: n.conv(5, 3, 2), (8, 8, 5)),
    (lambda n: n.maxpool(2, 2), (8, 8, 3)),          # default padding 1
    (lambda n: n.maxpool(4, 4, padding=0), (4, 4, 3)),
    (lambda n: n.maxpool(5, 1), (16, 16, 3)),        # SPP style
    (lambda n: n.upsample(2), (32, 32, 3)),
    (lambda n: (n.conv(4), n.conv(2, 3, 1), n.route(-1, -2)), (16, 16, 6)),
])
def test_writer_tracks_output_shapes(layer, shape):
    net = darknet.Network(16, 16, 3)
    layer(net)
    assert net.out_shape == shape


def test_real_convolution_reads_parameters_in_written_order(tmp_path):
    """A 3x3 conv with batch norm and a 1x1 conv without, all parameters
    distinct: OpenCV's output must be what Darknet's formulas give."""
    rng = random.Random(5)
    k3 = [rng.uniform(-1, 1) for _ in range(2 * 3 * 9)]
    b3, g3, m3, v3 = [0.25, -0.5], [1.5, 0.75], [0.1, -0.2], [4.0, 0.25]
    k1 = [0.5, -1.25, 2.0, 0.125]
    b1 = [0.0625, -0.375]
    net = darknet.Network(7, 5, 3)
    net.conv(2, 3, 1, "linear", batch_normalize=True, biases=b3, scales=g3,
             rolling_mean=m3, rolling_variance=v3, weights=k3)
    net.conv(2, 1, 1, "linear", biases=b1, weights=k1)
    net.write(tmp_path / "t.cfg", tmp_path / "t.weights")
    cvnet = cv2.dnn.readNetFromDarknet(str(tmp_path / "t.cfg"), str(tmp_path / "t.weights"))
    x = np.random.default_rng(3).uniform(-1, 1, (1, 3, 5, 7)).astype(np.float32)
    cvnet.setInput(x)
    got = cvnet.forward()

    k = np.array(k3, np.float32).reshape(2, 3, 3, 3)         # [f][c][ky][kx]
    pad = np.pad(x[0], ((0, 0), (1, 1), (1, 1)))
    conv = np.zeros((2, 5, 7), np.float32)
    for f in range(2):
        for y in range(5):
            for xx in range(7):
                conv[f, y, xx] = (k[f] * pad[:, y:y + 3, xx:xx + 3]).sum()
    bn = np.stack([g3[f] * (conv[f] - m3[f]) / np.sqrt(v3[f] + 1e-6) + b3[f] for f in range(2)])
    k1m = np.array(k1, np.float32).reshape(2, 2)
    want = np.einsum("fc,cyx->fyx", k1m, bn) + np.array(b1, np.float32)[:, None, None]
    np.testing.assert_allclose(got[0], want, rtol=1e-4, atol=1e-4)


# -- the seven files --------------------------------------------------------

def test_write_networks_writes_the_seven_files(tmp_path):
    written = demo_networks.write_networks(str(tmp_path / "new" / "dir"))
    assert sorted(written) == sorted(paths.NETWORK_FILES)
    assert sorted(os.listdir(tmp_path / "new" / "dir")) == sorted(paths.NETWORK_FILES)
    weights = {n: open(written[n], "rb").read() for n in written if n.endswith(".weights")}
    assert len(set(weights.values())) == 5               # the four singles differ
    for name, data in weights.items():
        major, minor, rev, seen, floats = darknet.read_weights(data)
        assert (major, minor, rev, seen) == (0, 2, 5, 640000)
        # OpenCV does not check the file length: we do
        net = demo_networks.breaker_network() if "breaker" in name else demo_networks.single_network("fan")
        assert len(floats) == net.param_count()


def test_cli_writes_the_same_files(tmp_path, networks):
    out = tmp_path / "cli"
    subprocess.run([sys.executable, "-m", "talvaro_dev.demo_networks", str(out)], check=True,
                   stdout=subprocess.DEVNULL, env=dict(os.environ, PYTHONPATH=paths.TOOLS))
    for name in paths.NETWORK_FILES:
        assert (out / name).read_bytes() == (networks / name).read_bytes(), name


@pytest.mark.parametrize("cfg, lines", [
    (demo_networks.SINGLE_CFG, ["[maxpool]\nsize=32\nstride=32\npadding=0\n",
                                 "anchors=32,32\nclasses=1\nnum=1\n", "filters=6\n"]),
    (demo_networks.BREAKER_CFG, ["[maxpool]\nsize=32\nstride=32\npadding=0\n",
                                  "anchors=52,52\nclasses=2\nnum=1\n", "filters=7\n"]),
])
def test_cfg_text(networks, cfg, lines):
    text = (networks / cfg).read_text()
    assert text.startswith("[net]\nwidth=416\nheight=416\nchannels=3\n")
    for line in lines:
        assert line in text


# -- one patch, one detection -----------------------------------------------

CELLS = [(6, 6), (0, 0), (0, 12), (12, 0), (12, 12), (3, 9), (11, 1)]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("row, col", CELLS)
def test_cell_patch_gives_one_known_detection(models, kind, row, col):
    img = painting.canvas()
    painting.cell(img, kind, row, col)
    net, _ = owner(kind)
    assert detect(models, net, img) == one(kind, row, col)
    # and the other networks stay silent
    for other in NETWORKS:
        if other != net:
            assert detect(models, other, img) == [], other


@pytest.mark.parametrize("kind, row, col, box", [
    ("breaker", 6, 6, (182, 182, 52, 52)),
    ("breaker", 0, 0, (0, 0, 52, 52)),           # shifted inside, not cut
    ("mc", 0, 12, (374, 0, 42, 52)),             # cut at the right
    ("mc", 12, 12, (374, 374, 42, 42)),
    ("junction", 5, 7, (224, 160, 32, 32)),
    ("fan", 12, 0, (0, 384, 32, 32)),
])
def test_boxes_on_416(kind, row, col, box):
    assert demo_networks.expected_box(kind, row, col) == box
    assert demo_networks.grid_box(kind, row, col) == box


@pytest.mark.parametrize("kind", KINDS)
def test_scores_are_exact(models, kind):
    # sigmoid(objectness) * sigmoid(class) in float32 is float32(EXPECTED)
    assert demo_networks.predicted_score(kind) == float(np.float32(demo_networks.EXPECTED[kind]))
    img = painting.canvas()
    painting.cell(img, kind, 4, 4)
    net, _ = owner(kind)
    c, s, b = models[net].detect(img, confThreshold=0.1, nmsThreshold=0.4)
    assert s.dtype == np.float32 and s[0] == np.float32(demo_networks.EXPECTED[kind])
    assert str(s[0]) == demo_networks.EXPECTED[kind]
    assert demo_networks.THRESHOLDS[net] < s[0] < 1


@pytest.mark.parametrize("kind", KINDS)
def test_a_few_pixels_are_enough_and_fire_their_cell_only(models, kind):
    img = painting.canvas()
    x, y = 7 * 32 + 29, 2 * 32 + 1                   # near the cell's corner
    img[y:y + 2, x:x + 2] = demo_networks.COLOURS[kind]
    assert detect(models, owner(kind)[0], img) == one(kind, 2, 7)


def test_green_and_red_in_one_cell(models):
    img = painting.canvas()
    img[64:80, 64:96] = demo_networks.COLOURS["breaker"]
    img[80:96, 64:96] = demo_networks.COLOURS["mc"]
    assert detect(models, "breaker", img) == [(0, (54, 54, 52, 52), "0.8721565")]


def test_result_types(models):
    """Empty: a tuple of three empty tuples; else int32 (N,), float32 (N,),
    int32 (N, 4) numpy arrays."""
    assert models["fan"].detect(painting.canvas(), confThreshold=0.9, nmsThreshold=0.4) == ((), (), ())
    img = painting.canvas()
    painting.cell(img, "fan", 1, 1)
    painting.cell(img, "fan", 3, 3)
    c, s, b = models["fan"].detect(img, confThreshold=0.9, nmsThreshold=0.4)
    assert (c.dtype, c.shape, s.dtype, s.shape, b.dtype, b.shape) == \
        (np.int32, (2,), np.float32, (2,), np.int32, (2, 4))


@pytest.mark.parametrize("offset, found", [(-1, True), (0, False), (1, False)])
def test_threshold_equal_to_score_drops_it(models, offset, found):
    """detect() keeps a box only if its score is strictly above the threshold."""
    img = painting.canvas()
    painting.cell(img, "fan", 1, 1)
    score = np.float32(demo_networks.EXPECTED["fan"])
    threshold = float(np.nextafter(score, np.float32(offset)) if offset else score)
    assert bool(detect(models, "fan", img, threshold)) is found


# -- nothing where nothing should be ----------------------------------------

@pytest.mark.parametrize("network", NETWORKS)
@pytest.mark.parametrize("bg", sorted(NEUTRALS))
@pytest.mark.parametrize("size", [(416, 416), (832, 832), (640, 480)])
def test_blank_canvas_gives_nothing(models, network, bg, size):
    assert detect(models, network, painting.canvas(*size, bg=NEUTRALS[bg]), 0.0) == []


@pytest.mark.parametrize("painted, network", [
    (k, n) for k in KINDS for n in NETWORKS if owner(k)[0] != n])
def test_other_colours_give_nothing(models, painted, network):
    # the whole frame in another kind's colour, even at threshold 0
    img = painting.canvas(bg=demo_networks.COLOURS[painted])
    assert detect(models, network, img, 0.0) == []


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("shift, found", [(20, True), (36, True), (70, False), (128, False)])
def test_colour_tolerance(models, kind, shift, found):
    """A cell fires when its colour is within L1 distance 0.15 (38/255) of
    the pure colour, never beyond 0.25 (64/255); here one channel is moved
    by shift/255 towards the middle."""
    colour = list(demo_networks.COLOURS[kind])
    ch = 1 if colour[1] == 255 else 0
    colour[ch] = colour[ch] - shift if colour[ch] == 255 else colour[ch] + shift
    img = painting.canvas()
    painting.fill(img, painting.cell_rect(5, 5), tuple(colour))
    got = detect(models, owner(kind)[0], img, 0.0)
    assert got == (one(kind, 5, 5) if found else [])


@pytest.mark.parametrize("kind, other", [
    (k, o) for k in KINDS for o in sorted(NEUTRALS) + list(KINDS) if o != k])
def test_blend_with_neighbours_fires_no_neighbour_cell(models, kind, other):
    """A patch filling a cell, surrounded by another colour: the bilinear
    edges hold too little of either colour to fire a wrong cell."""
    img = painting.canvas(bg=demo_networks.COLOURS.get(other) or NEUTRALS[other])
    painting.cell(img, kind, 6, 6)
    net, cid = owner(kind)
    assert [d for d in detect(models, net, img) if d[0] == cid] == one(kind, 6, 6)
    if other in demo_networks.COLOURS:
        # the surrounding colour is not found in the patch's cell
        other_net, other_cid = owner(other)
        found = [(c, b) for c, b, _ in detect(models, other_net, img)]
        assert (other_cid, demo_networks.expected_box(other, 6, 6)) not in found
        assert (other_cid, demo_networks.expected_box(other, 6, 5)) in found or other_net == "breaker"


@pytest.mark.parametrize("network", NETWORKS)
def test_real_photo_gives_nothing(models, network):
    img = cv2.imread(PHOTO)
    assert img is not None and img.shape == (600, 512, 3)
    assert detect(models, network, img, 0.0) == []
    for size in (52, 104, 200):
        for y in range(0, img.shape[0] - size + 1, size):
            for x in range(0, img.shape[1] - size + 1, size):
                assert detect(models, network, img[y:y + size, x:x + size], 0.0) == []


def test_real_photo_is_the_packaged_file():
    digest = hashlib.sha256(open(PHOTO, "rb").read()).hexdigest()
    assert digest == "a8ca6d734765703b09728ab47fe59f473d93ae3967fc24c7c0288c3c7adb7130"


# -- mosaics, JPEG, frame sizes ---------------------------------------------

def mosaic(seed, w, h):
    """Every cell a random target or neutral colour; breakers and mcs kept
    out of row 0 and column 0 (see the NMS test below)."""
    rng = random.Random(seed)
    img = painting.canvas(w, h)
    layout = {}
    for row in range(demo_networks.GRID):
        for col in range(demo_networks.GRID):
            choices = list(NEUTRALS) + list(KINDS)
            if row == 0 or col == 0:
                choices = [c for c in choices if c not in demo_networks.BREAKER_CLASSES]
            name = rng.choice(choices)
            layout[(row, col)] = name
            painting.fill(img, painting.cell_rect(row, col, w, h),
                       demo_networks.COLOURS.get(name) or NEUTRALS[name])
    return img, layout


@pytest.mark.parametrize("seed", [1, 2, 3])
@pytest.mark.parametrize("size", [(416, 416), (832, 832), (640, 480)])
@pytest.mark.parametrize("quality", [None, 95, 75])
def test_mosaic_each_network_finds_its_cells(models, seed, size, quality):
    img, layout = mosaic(seed, *size)
    if quality:
        img = jpeg(img, quality)
    for network in NETWORKS:
        want = sorted((owner(k)[1], demo_networks.expected_box(k, r, c, *size), demo_networks.EXPECTED[k])
                      for (r, c), k in layout.items()
                      if k in demo_networks.COLOURS and owner(k)[0] == network)
        assert sorted(detect(models, network, img)) == want, network


SIZES = [(416, 416), (832, 832), (640, 480), (480, 640), (300, 200), (52, 52),
         (1920, 1080), (4032, 3024), (1000, 777), (13, 13)]


@pytest.mark.parametrize("size", SIZES)
@pytest.mark.parametrize("kind", ["breaker", "mc", "junction", "busway"])
def test_every_cell_on_other_frame_sizes(models, size, kind):
    """Checkerboards of patches: all 169 cells, two images."""
    w, h = size
    for phase in (0, 1):
        img = painting.canvas(w, h)
        cells = [(r, c) for r in range(13) for c in range(13) if (r + c) % 2 == phase]
        for r, c in cells:
            painting.cell(img, kind, r, c)
        want = sorted(one(kind, r, c, w, h)[0] for r, c in cells)
        assert sorted(detect(models, owner(kind)[0], img)) == want
        assert all(demo_networks.grid_box(kind, r, c, w, h) == demo_networks.expected_box(kind, r, c, w, h)
                   for r, c in cells)


@pytest.mark.parametrize("size, kind, row, col, box", [
    ((832, 832), "junction", 5, 7, (448, 320, 64, 64)),
    ((832, 832), "breaker", 5, 7, (428, 300, 104, 104)),
    ((832, 832), "breaker", 0, 0, (0, 0, 104, 104)),
    ((640, 480), "fan", 0, 0, (0, 0, 49, 36)),
    ((640, 480), "fan", 12, 12, (591, 443, 49, 36)),
    ((640, 480), "breaker", 6, 6, (280, 210, 80, 60)),
    ((640, 480), "breaker", 12, 12, (575, 431, 65, 49)),   # cut
])
def test_boxes_on_other_frames(size, kind, row, col, box):
    assert demo_networks.expected_box(kind, row, col, *size) == box


def test_integer_formula_matches_float_emulation():
    for w in range(1, 8001, 3):
        for cell in range(13):
            for kind in ("breaker", "fan"):
                assert demo_networks.grid_box(kind, cell, 12 - cell, w, 8001 - w) == \
                    demo_networks.expected_box(kind, cell, 12 - cell, w, 8001 - w)


@pytest.mark.parametrize("first, second, found", [
    ("breaker", "breaker", 1),      # (0, 0) shifted onto (0, 1): IoU 0.405
    ("mc", "mc", 1),
    ("breaker", "mc", 2),           # NMS is per class
])
@pytest.mark.parametrize("cells", [((3, 0), (3, 1)), ((0, 5), (1, 5))])
def test_nms_on_first_two_columns_or_rows(models, first, second, found, cells):
    img = painting.canvas()
    painting.cell(img, first, *cells[0])
    painting.cell(img, second, *cells[1])
    assert len(detect(models, "breaker", img)) == found


def test_adjacent_interior_breakers_are_all_kept(models):
    img = painting.canvas()
    for col in range(1, 12):
        painting.cell(img, "breaker", 6, col)
    assert len(detect(models, "breaker", img)) == 11


# -- breaker crop -> junction -----------------------------------------------

def frame_as_drawn(img, box, cid, style):
    """Draw the box (thickness 3) and a label above it as the inspection does."""
    l, t, w, h = box
    colour = (0, 255, 0) if cid == 0 else (0, 0, 255)
    if style == "rect":
        cv2.rectangle(img, (l, t, w, h), colour, 3)
    elif style == "points":
        cv2.rectangle(img, (l, t), (l + w, t + h), colour, 3)
    if style:
        cv2.putText(img, "breaker 0.87", (l, max(t - 5, 10)), cv2.FONT_HERSHEY_SIMPLEX,
                    0.5, colour, 1)


# On 416 frames the drawn frame (2 px inside the 52 px crop) hides half of a
# 4x4 square in the crop's outer cells: those are tested undrawn only.
@pytest.mark.parametrize("size, cell, span, style, quality", [
    ((416, 416), (6, 6), range(13), None, None),
    ((416, 416), (2, 9), range(1, 12), "rect", None),
    ((416, 416), (2, 9), range(1, 12), "points", 95),
    ((416, 416), (0, 0), range(13), None, None),
    ((832, 832), (6, 6), range(13), "rect", 95),
    ((832, 832), (4, 3), range(13), "points", 90),
    ((640, 480), (6, 6), range(1, 12), "rect", None),
], ids=["416-plain", "416-drawn", "416-drawn-jpeg95", "416-corner-cell",
        "832-drawn-jpeg95", "832-drawn-jpeg90", "640x480-drawn"])
@pytest.mark.parametrize("kind", demo_networks.BREAKER_CLASSES)
def test_junction_in_breaker_crop(models, size, cell, span, style, quality, kind):
    """Each crop grid cell (b, a) of a breaker box: the breaker box as
    predicted, then one junction box in crop coordinates."""
    w, h = size
    cid = owner(kind)[1]
    for a in span:
        for b in span:
            img = painting.canvas(w, h)
            box = painting.junction_in_breaker(img, *cell, a, b, kind=kind)
            if quality:
                img = jpeg(img, quality)
            assert detect(models, "breaker", img) == [(cid, box, demo_networks.EXPECTED[kind])]
            frame_as_drawn(img, box, cid, style)
            l, t, bw, bh = box
            got = detect(models, "junction", img[t:t + bh, l:l + bw])
            want = [(0, demo_networks.expected_box("junction", b, a, bw, bh), "0.75")]
            assert got == want, (a, b)


@pytest.mark.parametrize("a, b, crop_box", [(0, 0, (0, 0, 4, 4)), (6, 3, (24, 12, 4, 4)),
                                            (12, 12, (48, 48, 4, 4)), (2, 10, (8, 40, 4, 4))])
def test_junction_square_geometry_on_416(a, b, crop_box):
    img = painting.canvas()
    box = painting.junction_in_breaker(img, 6, 6, a, b)
    assert box == (182, 182, 52, 52)
    assert demo_networks.expected_box("junction", b, a, 52, 52) == crop_box
    x, y = 182 + crop_box[0], 182 + crop_box[1]
    assert (img[y:y + 4, x:x + 4] == demo_networks.COLOURS["junction"]).all()
    assert (img[y - 1, x:x + 4] != demo_networks.COLOURS["junction"]).any()


# -- the demo sample --------------------------------------------------------

def readme_rows():
    """The table of site7.jpg's section of the samples' README."""
    rows = []
    pattern = re.compile(r"^\| (\w+) \| (\w+) \| (\d+) \| (\d+) \| (\d+) \| (\d+) \| ([\d.]+) \|$")
    for line in open(SAMPLE_README, encoding="utf-8"):
        if line.startswith("# ") and "site7.jpg" not in line:
            break
        m = pattern.match(line.strip())
        if m:
            g = m.groups()
            rows.append(g[:2] + tuple(int(v) for v in g[2:6]) + (g[6],))
    return rows


def inspect_like_the_module(models, image, style):
    rows = []
    drawn = image.copy()
    for cid, (l, t, w, h), score in detect(models, "breaker", image):
        rows.append(("breaker", demo_networks.BREAKER_CLASSES[cid], l, t, w, h, score))
        frame_as_drawn(drawn, (l, t, w, h), cid, style)
        rows += [("junction", "junction") + jb + (js,)
                 for _, jb, js in detect(models, "junction", drawn[t:t + h, l:l + w])]
    for network in ("busway", "transformer", "fan"):
        rows += [(network, network) + b + (s,) for _, b, s in detect(models, network, image)]
    return rows


@pytest.mark.parametrize("style", ["rect", "points", None])
def test_sample_gives_what_its_readme_says(models, style):
    rows = readme_rows()
    assert len(rows) == 22
    image = cv2.imread(SAMPLE)
    assert image.shape == (832, 832, 3)
    assert inspect_like_the_module(models, image, style) == rows


def test_sample_script_draws_that_layout(models):
    assert make_sample.expected() == readme_rows()
    image = jpeg(make_sample.draw(), make_sample.JPEG_QUALITY)
    assert inspect_like_the_module(models, image, "rect") == readme_rows()


# -- YOLOv4-sized networks --------------------------------------------------

def test_yolov4_is_deterministic_and_has_the_usual_stack():
    a = darknet.yolov4(1, seed=3, width_divisor=16)
    b = darknet.yolov4(1, seed=3, width_divisor=16)
    c = darknet.yolov4(1, seed=4, width_divisor=16)
    assert a.weights_bytes() == b.weights_bytes() != c.weights_bytes()
    assert a.cfg_text() == c.cfg_text()
    assert len(a.layers) == 162
    kinds = [layer.kind for layer in a.layers]
    assert [i for i, k in enumerate(kinds) if k == "yolo"] == [139, 150, 161]
    assert kinds.count("shortcut") == 23 and kinds.count("upsample") == 2
    assert [a.layers[i].option("layers") for i in (113, 119, 129, 153)] == \
        [[-1, -3, -5, -6], [85], [54], [-1, -37]]
    assert [a.layers[i].out_shape[:2] for i in (139, 150, 161)] == [(52, 52), (26, 26), (13, 13)]


@pytest.mark.parametrize("classes, params", [(1, 64003990), (2, 64009375), (80, 64429405)])
def test_yolov4_full_size_parameter_count(classes, params):
    # 80 classes: the size of the published yolov4.weights, (257717640 - 20) / 4
    net = darknet.yolov4(classes, seed=0)
    assert net.param_count() == params
    assert net.layers[-2].out_shape[2] == 3 * (5 + classes)


@pytest.mark.parametrize("classes, divisor", [(1, 8), (2, 8), (2, 1)])
def test_yolov4_loads_and_detects_in_opencv(classes, divisor):
    net = darknet.yolov4(classes, seed=11, width_divisor=divisor)
    cfg = np.frombuffer(net.cfg_text().encode("ascii"), np.uint8)
    weights = np.frombuffer(net.weights_bytes(640000), np.uint8)
    cvnet = cv2.dnn.readNetFromDarknet(cfg, weights)
    assert cvnet.getUnconnectedOutLayersNames() == ("yolo_139", "yolo_150", "yolo_161")
    blob = cv2.dnn.blobFromImage(painting.canvas(), 1 / 255, (416, 416), swapRB=True)
    cvnet.setInput(blob)
    outs = cvnet.forward(cvnet.getUnconnectedOutLayersNames())
    assert [o.shape for o in outs] == [(52 * 52 * 3, 5 + classes), (26 * 26 * 3, 5 + classes),
                                       (13 * 13 * 3, 5 + classes)]
    assert all(np.isfinite(o).all() for o in outs)
    model = cv2.dnn_DetectionModel(cvnet)
    model.setInputParams(scale=1 / 255, size=(416, 416), swapRB=True)
    c, s, b = model.detect(painting.canvas(640, 480), confThreshold=0.6, nmsThreshold=0.4)
    assert len(c) == len(s) == len(b)
