"""How many workers and OpenCV threads a batch plans, from given core
counts, memory figures and network footprints (no big machine needed), and
the footprint it estimates from the networks' files."""

import os

import pytest

from talvaro_inspect.errors import CannotFit
from talvaro_inspect.machine import GiB, Machine
from talvaro_inspect.module import NETWORKS
from talvaro_inspect.running import footprint
from talvaro_inspect.running.footprint import Footprint
from talvaro_inspect.running.planning import asked_too_much, plan_workers, workers_that_fit

# Full-size YOLOv4 networks, roughly: 3 GiB once, 0.6 GiB a worker, 0.1 GiB
# for the photograph of a run in one process.
YOLOV4 = Footprint(shared=3 * GiB, per_worker=int(0.6 * GiB), photograph=int(0.1 * GiB))
MEMORY = " (about 3.0 GiB for the networks, 0.6 GiB more a worker, within 80%% of the %.1f GiB available)"

# cores, GiB available, photographs, --workers, --threads -> workers, threads, reason
PLANS = [
    (15, 22, 120, None, None, 15, 1,
     "one per core this process may use (15); memory for 24 workers" + MEMORY % 22),
    (2, 22, 120, None, None, 2, 1, "one per core this process may use (2); memory for 24 workers" + MEMORY % 22),
    (1, 22, 120, None, None, 1, 1, "one per core this process may use (1); memory for 24 workers" + MEMORY % 22),
    (15, 22, 4, None, None, 4, 3,
     "one per photograph to inspect, the 15 cores shared among them; memory for 24 workers" + MEMORY % 22),
    (15, 22, 1, None, None, 1, 15, "one per photograph to inspect; memory for 24 workers" + MEMORY % 22),
    # 80% of 6 GiB: the networks and 3 workers
    (15, 6, 120, None, None, 3, 5, "as many as fit in memory" + MEMORY % 6 + ", the 15 cores shared among them"),
    # 80% of 4.2 GiB holds the networks with a photograph, but not two workers
    (15, 4.2, 120, None, None, 1, 15, "as many as fit in memory" + MEMORY % 4.2),
    (15, None, 120, None, None, 15, 1, "one per core this process may use (15); memory available unknown"),
    (15, 22, 120, None, 3, 5, 3, "one per 3 cores (--threads 3); memory for 24 workers" + MEMORY % 22),
    (15, 22, 120, None, 20, 1, 15, "one per 15 cores (--threads 20); memory for 24 workers" + MEMORY % 22
     + "; --threads 20 cut to the 15 cores this process may use"),
    (2, 22, 120, 2, 4, 2, 2, "as asked (--workers 2); --threads 4 cut to the 2 cores this process may use"),
    (15, 22, 120, 2, None, 2, 7, "as asked (--workers 2), the 15 cores shared among them"),
    (15, 22, 120, 2, 1, 2, 1, "as asked (--workers 2)"),
    (15, 22, 3, 8, None, 3, 5, "as asked (--workers 8), one per photograph to inspect, the 15 cores shared among them"),
    (15, 22, 120, 30, None, 30, 1, "as asked (--workers 30)"),        # beyond 80%, within what is available
    (15, 3.6, 120, 1, None, 1, 15, "as asked (--workers 1)"),         # the default would not plan it
    (15, None, 120, 64, None, 64, 1, "as asked (--workers 64)"),
]


@pytest.mark.parametrize("cores, available, photographs, workers, threads, planned, per_worker, reason", PLANS)
def test_the_plan_and_why(cores, available, photographs, workers, threads, planned, per_worker, reason):
    machine = Machine(cores, None if available is None else int(available * GiB))
    plan = plan_workers(machine, YOLOV4, photographs, workers, threads)
    assert (plan.workers, plan.threads, plan.reason) == (planned, per_worker, reason)


@pytest.mark.parametrize("workers, threads, description", [
    (15, 1, "15 worker processes x 1 OpenCV thread"),
    (3, 5, "3 worker processes x 5 OpenCV threads"),
    (1, 15, "this process with 15 OpenCV threads"),
])
def test_the_plan_in_words(workers, threads, description):
    machine = Machine(workers * threads, 22 * GiB)
    assert plan_workers(machine, YOLOV4, 100, workers, threads).description() == description


# GiB available, --workers -> the message, and whether the command line asked for it
REFUSALS = [
    (22, 40, "--workers 40 needs about 27.0 GiB of memory (about 3.0 GiB for the networks, 0.6 GiB more a worker), "
             "but 22.0 GiB are available: at most 31 fit", True),
    (3.6, None, "the networks need about 3.1 GiB of memory to inspect, more than 80% of the 3.6 GiB available; "
                "--workers 1 lets them use all of it", False),
    (2, None, "the networks need about 3.1 GiB of memory to inspect, but 2.0 GiB are available", False),
    (2, 1, "--workers 1 needs about 3.1 GiB of memory (about 3.0 GiB for the networks, 0.6 GiB more a worker), "
           "but 2.0 GiB are available: not even one worker fits", True),
]


@pytest.mark.parametrize("available, workers, message, asked", REFUSALS)
def test_a_set_up_that_cannot_fit_is_refused(available, workers, message, asked):
    with pytest.raises(CannotFit) as refused:
        plan_workers(Machine(15, int(available * GiB)), YOLOV4, 120, workers)
    assert (str(refused.value), refused.value.asked) == (message, asked)


@pytest.mark.parametrize("memory, fit", [(3.0, 0), (3.1, 1), (4.19, 1), (4.2, 2), (4.79, 2), (22, 31)])
def test_workers_that_fit(memory, fit):
    # one worker is this process (the networks and a photograph); more are
    # forked from it, each adding its own share
    assert workers_that_fit(YOLOV4, int(memory * GiB) + 1) == fit


@pytest.mark.parametrize("memory, fit", [(2.0, 0), (3.1, 0), (3.59, 0), (3.6, 1), (4.2, 2), (22, 31)])
def test_workers_that_fit_when_every_one_is_forked(memory, fit):
    # a Dask machine forks even its one worker: it holds a worker's share
    # besides the networks, not just a photograph
    assert workers_that_fit(YOLOV4, int(memory * GiB) + 1, forked=True) == fit


def test_a_machine_that_forks_its_one_worker_is_refused_for_a_worker_s_share():
    refused = asked_too_much(Machine(15, int(3.5 * GiB)), YOLOV4, 1, "--nworkers", forked=True)
    assert str(refused) == ("--nworkers 1 needs about 3.6 GiB of memory (about 3.0 GiB for the networks, 0.6 GiB "
                            "more a worker), but 3.5 GiB are available: not even one worker fits")


# A configuration of every kind of layer whose output the walk sizes, for a
# 416 x 416 input: (channels, width, height) of each layer's output.
LAYERS = """
[net]
channels=3
[convolutional]
filters=2
size=3
pad=1
[convolutional]
filters=8
size=3
stride=2
pad=1
[maxpool]
size=2
stride=2
[convolutional]
filters=4
size=1
[upsample]
stride=2
[route]
layers=-1,-4
[shortcut]
from=-5
[maxpool]
size=5
stride=1
[reorg]
stride=2
[avgpool]
[yolo]
"""
SHAPES = [(2, 416, 416), (8, 208, 208), (8, 104, 104), (4, 104, 104), (4, 208, 208), (12, 208, 208), (12, 208, 208),
          (12, 208, 208), (48, 104, 104), (48, 1, 1), (48, 1, 1)]


def test_the_layer_outputs_a_configuration_gives():
    assert footprint.output_bytes(LAYERS) == 4 * sum(c * w * h for c, w, h in SHAPES)
    assert footprint.output_bytes(LAYERS, (32, 32)) == 4 * (2 * 32 * 32 + 8 * 16 * 16 + 8 * 8 * 8 + 4 * 8 * 8 + 4 * 16 * 16
                                                            + 3 * 12 * 16 * 16 + 48 * 8 * 8 + 2 * 48)


def write_networks(directory, cfg_text, weights_size):
    os.makedirs(directory, exist_ok=True)
    for network in NETWORKS:
        with open(os.path.join(directory, network.cfg), "w") as cfg:
            cfg.write(cfg_text)
        with open(os.path.join(directory, network.weights), "wb") as weights:
            weights.truncate(weights_size)  # a sparse file: only its size counts


@pytest.mark.parametrize("cfg_text, outputs", [
    (LAYERS, footprint.output_bytes(LAYERS)),
    ("[net]\n[connected]\noutput=4\n", 10 ** 6),     # a layer it cannot follow: taken as big as the weights
])
def test_the_footprint_of_network_files(tmp_path, cfg_text, outputs):
    write_networks(tmp_path, cfg_text, 10 ** 6)
    buffers = len(NETWORKS) * int(footprint.BUFFER_SHARE * outputs)
    assert footprint.estimate(str(tmp_path)) == Footprint(
        shared=footprint.PROCESS_BASE + 2 * len(NETWORKS) * 10 ** 6 + buffers,
        per_worker=footprint.WORKER_BASE + buffers + footprint.PHOTOGRAPH)
