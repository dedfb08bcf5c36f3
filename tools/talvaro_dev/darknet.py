"""Writer of Darknet network files (.cfg text and .weights binary).

Pure Python (struct only), so it runs on any CPython 3.9+ without numpy.

A network is described layer by layer with :class:`Network`; the writer
tracks every layer's output shape, so it knows how many weights each
convolution needs and can reject inconsistent descriptions before anything
is written.

Weights file layout (as Darknet's ``save_weights`` writes it, little endian):

* header: int32 major = 0, int32 minor = 2, int32 revision = 5, then
  uint64 ``seen`` (images seen in training).  Readers switch to a 64-bit
  ``seen`` when ``major * 10 + minor >= 2``, so the three go together.
* then, for each ``[convolutional]`` layer in cfg order, float32 arrays:
  ``biases[filters]``; if ``batch_normalize=1``: ``scales[filters]``,
  ``rolling_mean[filters]``, ``rolling_variance[filters]``; and finally
  ``weights[filters][channels / groups][size][size]``.

Other layer types carry no parameters.

:func:`yolov4` builds the usual 416x416 YOLOv4 layer stack (CSPDarknet53
backbone, SPP, PAN neck, three ``[yolo]`` heads) with deterministic
pseudo-random parameters, for load and speed measurements.

What OpenCV 4.6's Darknet importer (Debian 12) makes of these files:

* activations: linear, relu, leaky, logistic, mish, swish and tanh load;
  anything else (elu, relu6, hardswish, ...) fails to parse.
* the weights file length is not checked: a truncated or overlong file
  loads without error (missing floats stay unset), so check sizes here
  (:meth:`Network.param_count`).  An empty file fails with a misleading
  "Transpose the weights ... is not implemented" (garbage header).
* ``[yolo]`` becomes a "Region" layer: its output rows are
  ``[cx, cy, w, h, objectness, objectness * sigmoid(class)...]`` relative
  to the input, class values not above 0.2 set to 0.
* a full-size :func:`yolov4` network (256 MB of weights) loads in about
  0.1-0.5 s and DetectionModel.detect takes about 0.4 s with 15 threads,
  1.3 s with 2, 2.6 s with 1 (measured on this project's machine).
"""

import math
import random
import struct

WEIGHTS_MAJOR = 0
WEIGHTS_MINOR = 2
WEIGHTS_REVISION = 5

ACTIVATIONS = ("linear", "relu", "leaky", "logistic", "mish", "swish", "tanh")

_F32 = struct.Struct("<f")


def f32(x):
    """Round a Python float to the nearest float32 value."""
    return _F32.unpack(_F32.pack(x))[0]


def pack_floats(values):
    """Pack a sequence of numbers as little-endian float32 bytes.

    A bytes-like value is taken as already packed and returned unchanged.
    """
    if isinstance(values, (bytes, bytearray, memoryview)):
        return bytes(values)
    values = list(values)
    return struct.pack("<%df" % len(values), *values)


def _fmt(value):
    if isinstance(value, bool):
        return "1" if value else "0"
    if isinstance(value, float):
        return repr(value)
    if isinstance(value, (list, tuple)):
        return ",".join(_fmt(v) for v in value)
    return str(value)


class Layer:
    """One cfg section, with its output shape and (for convolutions) params."""

    def __init__(self, kind, options, out_shape, params=None):
        self.kind = kind
        self.options = options          # list of (key, value), cfg order
        self.out_shape = out_shape      # (width, height, channels)
        self.params = params or []      # list of (name, packed bytes)

    def option(self, key, default=None):
        for k, v in self.options:
            if k == key:
                return v
        return default

    def cfg_text(self):
        lines = ["[%s]" % self.kind]
        lines.extend("%s=%s" % (k, _fmt(v)) for k, v in self.options)
        return "\n".join(lines) + "\n"


class Network:
    """A Darknet network under construction.

    Every method adding a layer returns that layer's index (as Darknet
    counts them: the first layer after ``[net]`` is 0).  Layer references
    in :meth:`route` and :meth:`shortcut` may be relative (negative) or
    absolute, as in cfg files.
    """

    def __init__(self, width=416, height=416, channels=3, **net_options):
        self.width = width
        self.height = height
        self.channels = channels
        self.net_options = dict(net_options)
        self.layers = []

    # -- shape helpers ----------------------------------------------------

    @property
    def out_shape(self):
        """Output shape (width, height, channels) of the last layer."""
        if self.layers:
            return self.layers[-1].out_shape
        return (self.width, self.height, self.channels)

    def _abs_index(self, ref):
        n = len(self.layers)
        idx = n + ref if ref < 0 else ref
        if not 0 <= idx < n:
            raise ValueError("layer reference %d out of range (have %d layers)" % (ref, n))
        return idx

    def _add(self, layer):
        self.layers.append(layer)
        return len(self.layers) - 1

    # -- layers -----------------------------------------------------------

    def conv(self, filters, size=1, stride=1, activation="linear",
             batch_normalize=False, groups=1, biases=None, weights=None,
             scales=None, rolling_mean=None, rolling_variance=None):
        """Add a ``[convolutional]`` layer with ``pad=1`` (padding size//2).

        Parameter arrays are sequences of numbers or packed float32 bytes;
        missing ones default to zeros (``scales`` and ``rolling_variance``
        to ones).  Weights are in Darknet order
        ``[filter][input channel][ky][kx]``.
        """
        if activation not in ACTIVATIONS:
            raise ValueError("unknown activation %r" % activation)
        w, h, c = self.out_shape
        if c % groups or filters % groups:
            raise ValueError("channels %d / filters %d not divisible by groups %d"
                             % (c, filters, groups))
        pad = size // 2
        out_w = (w + 2 * pad - size) // stride + 1
        out_h = (h + 2 * pad - size) // stride + 1
        n_weights = filters * (c // groups) * size * size

        def arr(name, values, count, fill):
            if values is None:
                return pack_floats([fill] * count)
            data = pack_floats(values)
            if len(data) != 4 * count:
                raise ValueError("%s: expected %d floats, got %d"
                                 % (name, count, len(data) // 4))
            return data

        params = [("biases", arr("biases", biases, filters, 0.0))]
        if batch_normalize:
            params.append(("scales", arr("scales", scales, filters, 1.0)))
            params.append(("rolling_mean", arr("rolling_mean", rolling_mean, filters, 0.0)))
            params.append(("rolling_variance",
                           arr("rolling_variance", rolling_variance, filters, 1.0)))
        elif scales is not None or rolling_mean is not None or rolling_variance is not None:
            raise ValueError("batch-norm parameters given without batch_normalize")
        params.append(("weights", arr("weights", weights, n_weights, 0.0)))

        options = []
        if batch_normalize:
            options.append(("batch_normalize", 1))
        options += [("filters", filters), ("size", size), ("stride", stride), ("pad", 1)]
        if groups != 1:
            options.append(("groups", groups))
        options.append(("activation", activation))
        return self._add(Layer("convolutional", options, (out_w, out_h, filters), params))

    def maxpool(self, size, stride, padding=None):
        """Add a ``[maxpool]``.  Darknet's default padding is ``size - 1``
        (split floor/ceil before/after), which shifts the pooling windows;
        pass ``padding=0`` for windows aligned on multiples of ``stride``."""
        w, h, c = self.out_shape
        pad = size - 1 if padding is None else padding
        out_w = (w + pad - size) // stride + 1
        out_h = (h + pad - size) // stride + 1
        options = [("size", size), ("stride", stride)]
        if padding is not None:
            options.append(("padding", padding))
        return self._add(Layer("maxpool", options, (out_w, out_h, c)))

    def route(self, *refs):
        """Add a ``[route]`` concatenating the given layers' outputs."""
        if not refs:
            raise ValueError("route needs at least one layer")
        shapes = [self.layers[self._abs_index(r)].out_shape for r in refs]
        w, h, _ = shapes[0]
        for sw, sh, _ in shapes[1:]:
            if (sw, sh) != (w, h):
                raise ValueError("route of layers with different sizes: %r" % (shapes,))
        c = sum(s[2] for s in shapes)
        return self._add(Layer("route", [("layers", list(refs))], (w, h, c)))

    def shortcut(self, from_, activation="linear"):
        """Add a ``[shortcut]`` (element-wise sum with layer ``from_``)."""
        src = self.layers[self._abs_index(from_)].out_shape
        if src != self.out_shape:
            raise ValueError("shortcut shapes differ: %r vs %r" % (src, self.out_shape))
        return self._add(Layer("shortcut", [("from", from_), ("activation", activation)],
                               self.out_shape))

    def upsample(self, stride=2):
        w, h, c = self.out_shape
        return self._add(Layer("upsample", [("stride", stride)], (w * stride, h * stride, c)))

    def yolo(self, mask, anchors, classes, **options):
        """Add a ``[yolo]`` head.  ``anchors`` is a list of (w, h) pairs in
        network-input pixels; ``mask`` selects the ones this head uses.  The
        previous layer must have ``len(mask) * (5 + classes)`` channels."""
        w, h, c = self.out_shape
        if c != len(mask) * (5 + classes):
            raise ValueError("yolo needs %d input channels, previous layer has %d"
                             % (len(mask) * (5 + classes), c))
        for m in mask:
            if not 0 <= m < len(anchors):
                raise ValueError("mask index %d out of range" % m)
        flat = [v for pair in anchors for v in pair]
        opts = [("mask", list(mask)), ("anchors", flat), ("classes", classes),
                ("num", len(anchors))]
        opts += list(options.items())
        return self._add(Layer("yolo", opts, self.out_shape))

    # -- output -----------------------------------------------------------

    def cfg_text(self):
        net = [("width", self.width), ("height", self.height), ("channels", self.channels)]
        net += list(self.net_options.items())
        parts = [Layer("net", net, None).cfg_text()]
        parts += [layer.cfg_text() for layer in self.layers]
        return "\n".join(parts)

    def param_count(self):
        return sum(len(data) // 4 for layer in self.layers for _, data in layer.params)

    def iter_weights_chunks(self, seen=0):
        yield weights_header(seen)
        for layer in self.layers:
            for _, data in layer.params:
                yield data

    def weights_bytes(self, seen=0):
        return b"".join(self.iter_weights_chunks(seen))

    def write(self, cfg_path=None, weights_path=None, seen=0):
        """Write the cfg and/or the weights file (either may be None)."""
        if cfg_path is not None:
            with open(cfg_path, "w", encoding="ascii", newline="\n") as f:
                f.write(self.cfg_text())
        if weights_path is not None:
            with open(weights_path, "wb") as f:
                for chunk in self.iter_weights_chunks(seen):
                    f.write(chunk)


def weights_header(seen=0):
    return struct.pack("<iiiQ", WEIGHTS_MAJOR, WEIGHTS_MINOR, WEIGHTS_REVISION, seen)


def read_weights(data):
    """Split a weights file into (major, minor, revision, seen, floats).

    ``floats`` is the flat tuple of every float32 after the header.  Handles
    both header forms (32-bit ``seen`` for versions before 0.2).
    """
    major, minor, revision = struct.unpack_from("<iii", data, 0)
    if major * 10 + minor >= 2:
        (seen,) = struct.unpack_from("<Q", data, 12)
        off = 20
    else:
        (seen,) = struct.unpack_from("<i", data, 12)
        off = 16
    body = data[off:]
    if len(body) % 4:
        raise ValueError("weights body is not a whole number of floats")
    return major, minor, revision, seen, struct.unpack("<%df" % (len(body) // 4), body)


# -- YOLOv4-sized networks for benchmarks ----------------------------------

YOLOV4_ANCHORS = [(12, 16), (19, 36), (40, 28), (36, 75), (76, 55), (72, 146),
                  (142, 110), (192, 243), (459, 401)]

_POOL_FLOATS = 1 << 20


class _ParamSource:
    """Deterministic pseudo-random float32 data from one seed.

    A pool of uniform(-1, 1) values is made once; large arrays are slices
    of it taken at seeded offsets (wrapping around), which keeps writing a
    quarter-gigabyte network fast in pure Python.  Per-filter scaling is
    done through batch-norm parameters, so pooled values need no rescaling.
    """

    def __init__(self, seed):
        self.rng = random.Random(seed)
        rnd = self.rng.random
        pool = pack_floats([2.0 * rnd() - 1.0 for _ in range(_POOL_FLOATS)])
        self.pool = pool + pool          # so any slice of <= pool size is contiguous

    def pooled(self, count):
        out = []
        n = _POOL_FLOATS
        while count > 0:
            take = min(count, n)
            start = int(self.rng.random() * n)
            out.append(self.pool[4 * start:4 * (start + take)])
            count -= take
        return b"".join(out)

    def uniform(self, count, lo, hi):
        rnd = self.rng.random
        return pack_floats([lo + (hi - lo) * rnd() for _ in range(count)])


def yolov4(classes, seed=0, width=416, height=416, width_divisor=1):
    """The usual YOLOv4 network (162 layers) with pseudo-random parameters.

    ``classes`` sets the heads' class count (filters = 3 * (5 + classes)).
    ``width_divisor`` divides every hidden filter count (1 = the real
    size, about 64 million parameters); larger values give the same layer
    stack with far fewer parameters.  Same arguments, same bytes.
    """
    if classes < 1:
        raise ValueError("classes must be >= 1")
    src = _ParamSource(seed)
    net = Network(width, height, 3, batch=64, subdivisions=8, momentum=0.949,
                  decay=0.0005, learning_rate=0.0013, burn_in=1000,
                  max_batches=10000, policy="steps", steps=[8000, 9000],
                  scales=[0.1, 0.1], mosaic=1)

    def f(n):
        return max(1, n // width_divisor)

    def conv(filters, size=1, stride=1, activation="mish"):
        cin = net.out_shape[2]
        fan_in = cin * size * size
        # Pool values have variance 1/3: normalise each output to ~unit
        # variance so that activations stay finite through 110 layers.
        var = fan_in / 3.0
        return net.conv(filters, size, stride, activation, batch_normalize=True,
                        biases=src.uniform(filters, -0.1, 0.1),
                        scales=src.uniform(filters, 0.5, 1.0),
                        rolling_mean=pack_floats([0.0] * filters),
                        rolling_variance=pack_floats([var] * filters),
                        weights=src.pooled(filters * fan_in))

    def head(mask, scale_x_y):
        n_out = len(mask) * (5 + classes)
        cin = net.out_shape[2]
        bound = 0.5 / math.sqrt(cin)
        # objectness biased low: random logits rarely pass a detection
        # threshold, so postprocessing does not dominate the timing.
        biases = []
        for _ in mask:
            biases += [0.0, 0.0, 0.0, 0.0, -6.0] + [-2.0] * classes
        net.conv(n_out, 1, 1, "linear", biases=biases,
                 weights=src.uniform(n_out * cin, -bound, bound))
        net.yolo(mask, YOLOV4_ANCHORS, classes, jitter=0.3, ignore_thresh=0.7,
                 truth_thresh=1, scale_x_y=scale_x_y, iou_thresh=0.213,
                 cls_normalizer=1.0, iou_normalizer=0.07, iou_loss="ciou",
                 nms_kind="greedynms", beta_nms=0.6, max_delta=5)

    def csp_stage(filters, blocks, first):
        # downsample, split, residual blocks, merge
        conv(f(filters), 3, 2)
        half = filters if first else filters // 2
        conv(f(half))
        net.route(-2)
        conv(f(half))
        start = len(net.layers)
        for _ in range(blocks):
            conv(f(filters // 2) if first else f(half))
            conv(f(half), 3)
            net.shortcut(-3)
        conv(f(half))
        net.route(-1, -(len(net.layers) - start + 3))
        conv(f(filters))

    conv(f(32), 3)                       # 0
    csp_stage(64, 1, True)               # 1-10
    csp_stage(128, 2, False)             # 11-23
    csp_stage(256, 8, False)             # 24-54
    csp_stage(512, 8, False)             # 55-85
    csp_stage(1024, 4, False)            # 86-104

    conv(f(512), 1, 1, "leaky")          # 105
    conv(f(1024), 3, 1, "leaky")
    conv(f(512), 1, 1, "leaky")
    net.maxpool(5, 1)                    # 108: SPP
    net.route(-2)
    net.maxpool(9, 1)
    net.route(-4)
    net.maxpool(13, 1)
    net.route(-1, -3, -5, -6)            # 113
    conv(f(512), 1, 1, "leaky")
    conv(f(1024), 3, 1, "leaky")
    conv(f(512), 1, 1, "leaky")          # 116
    conv(f(256), 1, 1, "leaky")
    net.upsample(2)
    net.route(85)                        # 119
    conv(f(256), 1, 1, "leaky")
    net.route(-1, -3)
    for n in (256, 512, 256, 512, 256):  # 122-126
        conv(f(n), 3 if n == 512 else 1, 1, "leaky")
    conv(f(128), 1, 1, "leaky")
    net.upsample(2)
    net.route(54)                        # 129
    conv(f(128), 1, 1, "leaky")
    net.route(-1, -3)
    for n in (128, 256, 128, 256, 128):  # 132-136
        conv(f(n), 3 if n == 256 else 1, 1, "leaky")

    conv(f(256), 3, 1, "leaky")          # 137
    head([0, 1, 2], 1.2)                 # 138-139
    net.route(-4)                        # 140
    conv(f(256), 3, 2, "leaky")
    net.route(-1, -16)                   # 142
    for n in (256, 512, 256, 512, 256, 512):
        conv(f(n), 3 if n == 512 else 1, 1, "leaky")
    head([3, 4, 5], 1.1)                 # 149-150
    net.route(-4)                        # 151
    conv(f(512), 3, 2, "leaky")
    net.route(-1, -37)                   # 153
    for n in (512, 1024, 512, 1024, 512, 1024):
        conv(f(n), 3 if n == 1024 else 1, 1, "leaky")
    head([6, 7, 8], 1.05)                # 160-161
    return net
