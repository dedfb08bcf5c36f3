"""Against the detector: webcam_detect on YOLOv4-sized networks (the usual
162-layer configuration at 416x416, one and two classes, deterministic
pseudo-random weights) and a real photograph, against the same detector
calls made directly through cv2 in the same process; and the import against
five bare readNetFromDarknet calls.

    /usr/bin/python3 bench/detector.py BUILD_DIR [--rounds N]

Prints lines "name value unit" and ends with the ratios. Goal: an
inspection costs at most 1.02 times the detector calls it makes.
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time
import types

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tools"))

import cv2  # noqa: E402

from talvaro_dev import darknet  # noqa: E402
from talvaro_inspect.module import NETWORKS, import_from, result_names  # noqa: E402
from talvaro_inspect.results.detections import read_records  # noqa: E402

PHOTO = os.path.join(ROOT, "tests", "fixtures", "photos", "grace_hopper.jpg")
# (cfg, weights, classes, seed) of each network: the first stage tells
# breaker from mc, the others find one class.
FILES = [(network.cfg, network.weights, 2 if network.name == "breaker" else 1, seed)
         for seed, network in enumerate(NETWORKS, 1)]


def write_networks(directory):
    """The five YOLOv4-sized networks, written once and kept for later runs."""
    done = os.path.join(directory, "complete")
    if os.path.exists(done):
        return
    os.makedirs(directory, exist_ok=True)
    for cfg, weights, classes, seed in FILES:
        darknet.yolov4(classes, seed=seed).write(os.path.join(directory, cfg), os.path.join(directory, weights))
    open(done, "w").close()


def detector_calls(nets, frame, copy):
    """The detector calls an inspection makes when the first stage finds
    nothing: breaker on the copy, then busway, transformer and fan on the
    image, each through a new detection model."""
    found = 0
    for net, image, threshold in ((nets[0], copy, 0.6), (nets[3], frame, 0.9), (nets[2], frame, 0.9),
                                  (nets[4], frame, 0.9)):
        model = cv2.dnn_DetectionModel(net)
        model.setInputParams(scale=1 / 255, size=(416, 416), swapRB=True)
        found += len(model.detect(image, confThreshold=threshold, nmsThreshold=0.4)[2])
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--rounds", type=int, default=8)
    parser.add_argument("--networks", default=os.path.join(ROOT, "build", "bench", "yolov4"))
    args = parser.parse_args()
    sys.path.insert(0, os.path.abspath(args.build))

    started = time.perf_counter()
    write_networks(args.networks)
    print("networks.written %.1f s" % (time.perf_counter() - started))
    print("cpu.count %d cores" % os.cpu_count())

    def bare_reads():
        started = time.perf_counter()
        nets = [cv2.dnn.readNetFromDarknet(os.path.join(args.networks, cfg), os.path.join(args.networks, weights))
                for cfg, weights, _, _ in FILES]
        seconds = time.perf_counter() - started
        del nets
        return seconds
    bare_reads()  # the files come from the page cache for both
    bare_seconds = min(bare_reads() for _ in range(2))
    started = time.perf_counter()
    talvaro = import_from(args.networks)
    import_seconds = time.perf_counter() - started
    print("import.readNetFromDarknet_x5 %.3f s" % bare_seconds)
    print("import.Talvaro %.3f s" % import_seconds)

    work = tempfile.mkdtemp(prefix="talvaro-bench-")
    photo = os.path.join(work, "photo.jpg")
    shutil.copy(PHOTO, photo)
    frame = cv2.imread(photo)
    nets = [talvaro.breaker_net, talvaro.junction_net, talvaro.transformer_net, talvaro.busway_net,
            talvaro.fan_net]

    # The inspection's own detector calls, timed where they happen: the
    # module's binding is the real one but for a detection model whose
    # detect notes how long the real detect took. The machine's speed drifts
    # from one detection to the next (other load, clocks), so the ratio of
    # an inspection to its own detector calls is the steady figure; the
    # same calls made directly through cv2, in turns with the inspection,
    # are printed beside it.
    detect_seconds = []
    real_model = cv2.dnn_DetectionModel

    class TimedModel:
        def __init__(self, net):
            self.model = real_model(net)

        def setInputParams(self, **kwargs):
            self.model.setInputParams(**kwargs)

        def detect(self, image, **kwargs):
            started = time.perf_counter()
            result = self.model.detect(image, **kwargs)
            detect_seconds.append(time.perf_counter() - started)
            return result

    timed = types.ModuleType("cv2")
    timed.__dict__.update({k: getattr(cv2, k) for k in dir(cv2) if not k.startswith("__")})
    timed.dnn_DetectionModel = TimedModel
    talvaro.cv2 = timed

    talvaro.webcam_detect(photo)  # the first forward pass of a network sets it up
    detector_calls(nets, frame, frame.copy())
    own, inspection, direct = [], [], []

    def time_inspection():
        detect_seconds.clear()
        started = time.perf_counter()
        talvaro.webcam_detect(photo)
        inspection.append(time.perf_counter() - started)
        own.append(inspection[-1] / sum(detect_seconds))

    def time_direct():
        copy = frame.copy()
        started = time.perf_counter()
        detector_calls(nets, frame, copy)
        direct.append(time.perf_counter() - started)

    for round_ in range(args.rounds):
        for measure in ((time_inspection, time_direct) if round_ % 2 == 0 else (time_direct, time_inspection)):
            measure()
    records = len(read_records(result_names(photo).log))
    shutil.rmtree(work)
    print("inspection.records %d records" % records)
    print("inspection.webcam_detect %.4f s (median of %d)" % (statistics.median(inspection), args.rounds))
    print("inspection.direct_detector_calls %.4f s (median of %d)" % (statistics.median(direct), args.rounds))
    print("ratio.import %.3f Talvaro/readNetFromDarknet_x5" % (import_seconds / bare_seconds))
    print("ratio.inspection_vs_direct %.4f webcam_detect/direct_detector_calls" % (
        statistics.median(inspection) / statistics.median(direct)))
    print("ratio.inspection %.4f webcam_detect/its_detector_calls" % statistics.median(own))
    return 0


if __name__ == "__main__":
    sys.exit(main())
