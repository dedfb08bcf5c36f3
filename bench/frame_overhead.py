"""Frame overhead: each procedure in a tight loop on a minimal stand-in
binding, native against the same statements as plain Python (the module's
listing module/Talvaro.py, run as a module) on the same stand-in, in one
process and one run.

    python bench/frame_overhead.py BUILD_DIR

Prints lines "name value unit": the time per call of each case, natively and
in Python, then the ratios native/python. Goals: at most 0.4 for the four
component procedures with no detection, 0.6 with three detections, 0.5 for
a binding failure, and 0.8 for webcam_detect.
"""

import gc
import os
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path[:0] = [HERE, os.path.join(ROOT, "tools"), os.path.join(ROOT, "inspector")]

from talvaro_dev import listing  # noqa: E402
from talvaro_inspect import module  # noqa: E402

NONE = ((), (), ())
THREE = ((0, 1, 0), (0.97, 0.93, 0.91), ((10, 20, 100, 50), (200, 40, 30, 30), (5, 300, 60, 60)))


def load_module(build_dir):
    """The module of `build_dir` and the binding it is imported on: the
    minimal stand-in, which needs no network files."""
    sys.path.insert(0, os.path.abspath(build_dir))
    import minimal_cv2  # the build directory holds its constant callable

    binding = minimal_cv2.make()
    sys.modules["cv2"] = binding
    return module.import_from(tempfile.mkdtemp()), binding


def cases(binding):
    """Each case as (procedure, tag, detections, failing, arguments): the
    four component procedures and webcam_detect with no detection and with
    three, and a binding failure."""
    work = tempfile.mkdtemp(prefix="talvaro-bench-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    photo = os.path.join(work, "site7.jpg")
    image = binding.image
    found = []
    for detections, tag in ((NONE, "0"), (THREE, "3")):
        for name in ("fan_model", "busway_model", "transformer_model"):
            found.append((name, tag, detections, False, (image, image)))
        found.append(("junction_model", tag, detections, False, (image, image, 100, 200)))
        found.append(("webcam_detect", tag, detections, False, (photo,)))
    found.append(("fan_model", "binding_failure", NONE, True, (image,)))
    return found


def make_loop(function, args, failing=False):
    """A loop of n calls of function(*args), written out so that the loop
    itself costs as little as a loop can: the arguments are locals and the
    call is a plain call."""
    names = ", ".join("a%d" % i for i in range(len(args)))
    body = "f(%s)" % names
    if failing:
        body = "try:\n            %s\n        except TypeError:\n            pass" % body
    source = "def run(n, f, %s):\n    for _ in range(n):\n        %s\n" % (names, body)
    scope = {}
    exec(source, scope)
    run = scope["run"]
    return lambda n: run(n, function, *args)


def calibrate(run, budget=0.02):
    """A number of calls that takes about `budget` seconds."""
    n = 16
    while True:
        started = time.perf_counter()
        run(n)
        if time.perf_counter() - started > budget / 4:
            return n * 4
        n *= 2


def per_call(runs, repeats=9):
    """The fastest time per call, in nanoseconds, of each of several loops,
    measured in turns so that a disturbance of the machine hits them alike."""
    counts = [calibrate(run) for run in runs]
    best = [float("inf")] * len(runs)
    gc.disable()
    try:
        for _ in range(repeats):
            for i, (run, n) in enumerate(zip(runs, counts)):
                started = time.perf_counter_ns()
                run(n)
                best[i] = min(best[i], (time.perf_counter_ns() - started) / n)
    finally:
        gc.enable()
    return best


def main():
    native, binding = load_module(sys.argv[1])
    twin = listing.run_listing()

    print("python %s" % sys.version.split()[0])
    ratios = []
    for name, tag, detections, failing, args in cases(binding):
        binding.detect.value = detections
        native_ns, python_ns = per_call([make_loop(getattr(native, name), args, failing),
                                         make_loop(getattr(twin, name), args, failing)])
        times = {"native": native_ns, "python": python_ns}
        for side in ("native", "python"):
            print("frame.%s.%s.%s %.1f ns/call" % (name, tag, side, times[side]))
        ratios.append(("%s.%s" % (name, tag), times["native"] / times["python"]))
    for case, ratio in ratios:
        print("ratio.%s %.3f native/python" % (case, ratio))
    return 0


if __name__ == "__main__":
    sys.exit(main())
