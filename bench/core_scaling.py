"""What the machine itself allows: one YOLOv4-sized detection at 416 on one
OpenCV thread, alone, against the same detection run at once by a forked
process on every core (the networks loaded and run once before the fork, as
the batch's workers are). No Talvaro code runs here: the ratio is the
ceiling that any batch of single-thread detections meets on this machine.

    /usr/bin/python3 bench/core_scaling.py [--networks DIR] [--seconds S]

Prints lines "name value unit" and ends with the ratio of the parallel rate
to (processes x the single rate).
"""

import argparse
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import cv2  # noqa: E402
import numpy  # noqa: E402

from detector import FILES, write_networks  # noqa: E402
from talvaro_inspect import machine  # noqa: E402
from talvaro_inspect.module import DETECTOR_INPUT, DETECTOR_SCALE, NMS_THRESHOLD, THRESHOLDS  # noqa: E402


def detections_per_second(model, frame, seconds) -> float:
    """Detections done one after another for about `seconds`, a second
    counted from the first one's end."""
    model.detect(frame, confThreshold=THRESHOLDS["breaker"], nmsThreshold=NMS_THRESHOLD)
    count, start = 0, time.perf_counter()
    while time.perf_counter() - start < seconds:
        model.detect(frame, confThreshold=THRESHOLDS["breaker"], nmsThreshold=NMS_THRESHOLD)
        count += 1
    return count / (time.perf_counter() - start)


def parallel_rate(model, frame, processes, seconds, cores=None) -> float:
    """The summed rate of `processes` forked children detecting at once,
    each pinned to a core of its own when `cores` are given."""
    pipes = []
    for index in range(processes):
        read_end, write_end = os.pipe()
        if os.fork() == 0:
            try:
                os.close(read_end)
                if cores:
                    os.sched_setaffinity(0, {cores[index]})
                os.write(write_end, repr(detections_per_second(model, frame, seconds)).encode())
            finally:
                os._exit(0)
        os.close(write_end)
        pipes.append(read_end)
    rates = []
    for read_end in pipes:
        with os.fdopen(read_end) as reading:
            rates.append(float(reading.read()))
    while True:
        try:
            os.wait()
        except ChildProcessError:
            break
    return sum(rates)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--networks", default=os.path.join(os.path.dirname(HERE), "build", "bench", "yolov4"))
    parser.add_argument("--seconds", type=float, default=20.0)
    parser.add_argument("--no-pinned", action="store_true", help="leave out the run pinned to a core each")
    args = parser.parse_args()
    write_networks(args.networks)
    cfg, weights = FILES[0][:2]
    cv2.setNumThreads(1)
    net = cv2.dnn.readNetFromDarknet(os.path.join(args.networks, cfg), os.path.join(args.networks, weights))
    model = cv2.dnn_DetectionModel(net)
    model.setInputParams(scale=DETECTOR_SCALE, size=DETECTOR_INPUT, swapRB=True)
    frame = numpy.random.default_rng(1).integers(0, 256, (1200, 1600, 3), dtype=numpy.uint8)
    cores = machine.usable_cores()
    singles = [parallel_rate(model, frame, 1, args.seconds) for _ in range(3)]
    single = statistics.median(singles)
    parallel = parallel_rate(model, frame, cores, args.seconds)
    print("machine.cores %d cores" % cores)
    print("single.rate %.3f detections/s (one process, one OpenCV thread; %s)"
          % (single, ", ".join("%.3f" % rate for rate in singles)))
    print("parallel.rate %.3f detections/s (%d forked processes at once, one thread each)" % (parallel, cores))
    print("ratio.core_scaling %.3f parallel/(cores x single)" % (parallel / (cores * single)), flush=True)
    if not args.no_pinned:
        pinned = parallel_rate(model, frame, cores, args.seconds, sorted(os.sched_getaffinity(0)))
        print("pinned.rate %.3f detections/s (the same, each process pinned to a core of its own)" % pinned)
        print("ratio.core_scaling_pinned %.3f pinned/(cores x single)" % (pinned / (cores * single)))


if __name__ == "__main__":
    main()
