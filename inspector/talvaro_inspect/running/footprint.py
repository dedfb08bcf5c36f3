"""The memory the networks take, estimated from their files before anything
is loaded: what the process that holds them needs once, and what each
worker process forked from it adds.

OpenCV keeps a network's weights twice once it has run (as read, and fused
with the batch normalisation for inference) and, for the input the module
gives it (416 x 416), buffers for the layers' outputs, reused from layer to
layer. A worker forked after each network has run once shares the weights
with the process it was forked from (copy-on-write: they are only read)
and writes only into the buffers, its own copy of them.

The figures below were measured on Debian 12's OpenCV 4.6 with YOLOv4
networks at full, half and quarter width (bench/site_throughput.py prints
the measured proportional set sizes next to these estimates): the buffers
of a network that has run hold 0.30 of the sum of its layers' outputs.

Standard library only.
"""

from __future__ import annotations

import os
from dataclasses import dataclass

from talvaro_inspect.errors import UnknownLayout
from talvaro_inspect.machine import GiB
from talvaro_inspect.module import DETECTOR_INPUT, NETWORKS
from talvaro_inspect.regular_file import open_regular
from talvaro_inspect.running import weights

FLOAT_BYTES = 4
BUFFER_SHARE = 0.32              # of the sum of a network's layer outputs (measured: 0.30)
PROCESS_BASE = int(0.15 * GiB)   # Python with cv2, numpy and this package imported
WORKER_BASE = int(0.03 * GiB)    # what a forked worker writes besides the networks' buffers
PHOTOGRAPH = int(0.1 * GiB)      # a 12-megapixel photograph, its annotated copy and their files
# A network whose configuration cannot be followed: its outputs taken to
# sum to as many bytes as its weights (YOLOv4's sum to 1.24 times as many).
OUTPUTS_PER_WEIGHTS_BYTE = 1.0


@dataclass(frozen=True)
class Footprint:
    """Bytes of memory: `shared`, the process holding the networks once they
    have run (the one worker of a run in this process, or the process the
    workers are forked from); `per_worker`, what each forked worker adds;
    `photograph`, what the one process of a run without workers adds while
    it inspects."""

    shared: int
    per_worker: int
    photograph: int = PHOTOGRAPH

    def needed(self, workers: int, forked: bool = False) -> int:
        """The bytes a batch with this many workers needs: one worker runs
        in this process, more are forked from it; with `forked` (a Dask
        machine), every worker is forked, a single one too."""
        if workers <= 1 and not forked:
            return self.shared + self.photograph
        return self.shared + workers * self.per_worker


def output_bytes(cfg_text: str, input_size: tuple[int, int] = DETECTOR_INPUT) -> int:
    """The bytes of all layer outputs of a configuration for one input of
    `input_size` (width, height)."""
    layers = weights.walk_layers(weights.read_sections(cfg_text), *input_size)
    return FLOAT_BYTES * sum(layer.output_values for layer in layers)


def _network_output_bytes(directory: str, cfg: str, weights_bytes: int) -> int:
    try:
        with open_regular(os.path.join(directory, cfg)) as f:
            return output_bytes(f.read().decode("utf-8", errors="replace"))
    except (OSError, UnknownLayout):
        return int(weights_bytes * OUTPUTS_PER_WEIGHTS_BYTE)


def estimate(directory: str) -> Footprint:
    """The footprint of the five networks in `directory`, from their files."""
    weights_total = buffers = 0
    for network in NETWORKS:
        try:
            size = os.path.getsize(os.path.join(directory, network.weights))
        except OSError:
            size = 0
        weights_total += size
        buffers += int(BUFFER_SHARE * _network_output_bytes(directory, network.cfg, size))
    return Footprint(shared=PROCESS_BASE + 2 * weights_total + buffers, per_worker=WORKER_BASE + buffers + PHOTOGRAPH)
