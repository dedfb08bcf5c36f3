"""The size a Darknet weights file must have, read from its network's
configuration: OpenCV's importer reads as many numbers as the layers ask for
and accepts a file that is too short or too long without a word.

A weights file, as Darknet writes it (little endian): a header of three
int32 (major, minor, revision) and the number of images seen in training,
an int64 from version 0.2 on and an int32 before; then float32 numbers for
each [convolutional] layer, in the order of the configuration: `filters`
biases; with batch_normalize=1 also `filters` scales, rolling means and
rolling variances; then filters * (channels / groups) * size * size
weights, `channels` being those of the layer's input. Other layers carry
no numbers, but change the channels that the next layers see.

Standard library only: it runs wherever the tool does.
"""

from __future__ import annotations

import os
import struct
from dataclasses import dataclass

from talvaro_inspect.errors import UnknownLayout
from talvaro_inspect.module import DETECTOR_INPUT, NETWORKS

VERSION = struct.Struct("<iii")  # major, minor, revision
FLOAT_BYTES = 4
# Layers that hand their input's channels on unchanged.
SAME_CHANNELS = frozenset({"shortcut", "maxpool", "avgpool", "upsample", "yolo", "region", "dropout", "softmax",
                           "scale_channels", "sam"})


def read_sections(text: str) -> list[tuple[str, dict[str, str]]]:
    """The sections of a configuration in order: (kind, {option: value}),
    blanks removed as Darknet removes them; comments (# and ;) left out."""
    sections: list[tuple[str, dict[str, str]]] = []
    for line in text.splitlines():
        line = "".join(line.split())
        if not line or line[0] in "#;":
            continue
        if line.startswith("["):
            sections.append((line.strip("[]"), {}))
        elif "=" in line and sections:
            key, value = line.split("=", 1)
            sections[-1][1][key] = value
    return sections


def _number(options: dict[str, str], key: str, default: int) -> int:
    try:
        return int(options.get(key, default))
    except ValueError:
        raise UnknownLayout("%s=%s" % (key, options[key])) from None


@dataclass(frozen=True)
class Layer:
    """One layer of a configuration after [net]: its kind and options, the
    channels of its input, and the shape of its output (channels, width,
    height) for the input size the walk began with."""

    kind: str
    options: dict[str, str]
    channels_in: int
    output: tuple[int, int, int]

    @property
    def output_values(self) -> int:
        channels, width, height = self.output
        return channels * width * height


def _convolved(size: int, options: dict[str, str], kernel: int) -> int:
    """A width or height after a convolution of `kernel`, as Darknet sizes it."""
    padding = kernel // 2 if _number(options, "pad", 0) else _number(options, "padding", 0)
    return max(1, (size + 2 * padding - kernel) // max(1, _number(options, "stride", 1)) + 1)


def _pooled(size: int, options: dict[str, str]) -> int:
    """A width or height after a [maxpool] layer, as Darknet sizes it."""
    stride = max(1, _number(options, "stride", 1))
    kernel = _number(options, "size", stride)
    return max(1, (size + _number(options, "padding", kernel - 1) - kernel) // stride + 1)


def walk_layers(sections: list[tuple[str, dict[str, str]]], width: int = DETECTOR_INPUT[0],
                height: int = DETECTOR_INPUT[1]) -> list[Layer]:
    """The layers of a configuration in order, each with its input's
    channels and its output's shape, for an input of width x height (the
    first section is [net], which gives the input's channels)."""
    if not sections:
        raise UnknownLayout("no sections")
    shape = (_number(sections[0][1], "channels", 3), width, height)
    layers: list[Layer] = []
    for kind, options in sections[1:]:
        channels, w, h = shape
        if kind in ("convolutional", "conv"):
            kernel = _number(options, "size", 1)
            shape = (_number(options, "filters", 1), _convolved(w, options, kernel), _convolved(h, options, kernel))
        elif kind == "route":
            try:
                sources = [layers[int(s) if int(s) >= 0 else len(layers) + int(s)].output
                           for s in options["layers"].split(",")]
            except (KeyError, ValueError, IndexError):
                raise UnknownLayout("route layers=%s" % options.get("layers")) from None
            shape = (sum(source[0] for source in sources) // _number(options, "groups", 1),) + sources[0][1:]
        elif kind == "reorg":
            stride = _number(options, "stride", 2)
            shape = (channels * stride ** 2, max(1, w // stride), max(1, h // stride))
        elif kind == "maxpool":
            shape = (channels, _pooled(w, options), _pooled(h, options))
        elif kind == "avgpool":
            shape = (channels, 1, 1)
        elif kind == "upsample":
            stride = max(1, _number(options, "stride", 2))
            shape = (channels, w * stride, h * stride)
        elif kind not in SAME_CHANNELS:
            raise UnknownLayout("a [%s] layer" % kind)
        layers.append(Layer(kind, options, channels, shape))
    return layers


def parameter_count(sections: list[tuple[str, dict[str, str]]]) -> int:
    """How many float32 numbers the layers of a configuration read (the
    first section is [net], which gives the input's channels)."""
    count = 0
    for layer in walk_layers(sections):
        if layer.kind in ("convolutional", "conv"):
            filters = layer.output[0]
            size = _number(layer.options, "size", 1)
            groups = _number(layer.options, "groups", 1)
            normalized = _number(layer.options, "batch_normalize", 0)
            count += filters * (4 if normalized else 1) + filters * (layer.channels_in // groups) * size * size
    return count


def header_size(start: bytes) -> int:
    """The bytes of the header that begins with `start` (its first 12
    bytes; a shorter file is taken to be of the current version)."""
    if len(start) < VERSION.size:
        return VERSION.size + 8
    major, minor, _ = VERSION.unpack(start[:VERSION.size])
    wide = major * 10 + minor >= 2 and major < 1000 and minor < 1000
    return VERSION.size + (8 if wide else 4)


def needed_size(cfg_text: str, weights_start: bytes) -> int:
    """The size in bytes that a weights file beginning with
    `weights_start` must have for the configuration `cfg_text`."""
    return header_size(weights_start) + FLOAT_BYTES * parameter_count(read_sections(cfg_text))


def size_errors(directory: str) -> list[str]:
    """For each weights file of the module's networks in `directory` whose
    size is not what its configuration needs: '<path> holds 40 bytes, but
    the layers of yolov4-single.cfg need 92'. A configuration this reader
    cannot follow is not checked."""
    errors = []
    for network in NETWORKS:
        weights = os.path.join(directory, network.weights)
        try:
            with open(os.path.join(directory, network.cfg), encoding="utf-8", errors="replace") as cfg:
                text = cfg.read()
            with open(weights, "rb") as data:
                start = data.read(VERSION.size)
                size = os.fstat(data.fileno()).st_size
            needed = needed_size(text, start)
        except (OSError, UnknownLayout):
            continue
        if size != needed:
            errors.append("%s holds %d bytes, but the layers of %s need %d" % (weights, size, network.cfg, needed))
    return errors
