"""Batch throughput: talvaro-inspect over painted photographs with 1, 2 and 4
worker processes on this machine.

    /usr/bin/python3 bench/batch_throughput.py [BUILD_DIR] [--count N] [--size WxH]
                                               [--workers 1,2,4] [--networks DIR]

BUILD_DIR holds the built module (default: $TALVARO_BUILD, else build/debian).
Each configuration is one run of the tool over the same photographs (their
results are overwritten); the tool measures the batch itself, from the
moment every worker has loaded the networks to the last photograph. Prints
lines "name value unit": the machine's cores and OpenCV's threads, the
workload, per worker count the start-up time and the throughput, then the
throughput ratios against one worker.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
LAUNCHER = os.path.join(ROOT, "inspector", "talvaro-inspect")
sys.path.insert(0, os.path.join(ROOT, "tools"))

import cv2  # noqa: E402
import numpy as np  # noqa: E402

from talvaro_dev import demo_networks, painting  # noqa: E402


def photograph(width, height, seed):
    """A grainy photograph with a breaker (and junction), an mc and a busway."""
    image = painting.canvas(width, height)
    painting.junction_in_breaker(image, 2 + seed % 3, 3, 1, 1)
    painting.cell(image, "mc", 6, 6 + seed % 4)
    painting.cell(image, "busway", 10, 2)
    grain = np.zeros(image.shape, np.int16)
    cv2.randn(grain, 0, 10)
    return np.clip(image.astype(np.int16) + grain, 0, 255).astype(np.uint8)


def run(build, networks, folder, workers, summary):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [build, os.environ.get("PYTHONPATH")])),
               PYTHONDONTWRITEBYTECODE="1")
    done = subprocess.run([LAUNCHER, "--networks", networks, "--workers", str(workers), "--no-progress",
                           "--summary", summary, folder], env=env, capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit("talvaro-inspect failed (%d):\n%s%s" % (done.returncode, done.stdout, done.stderr))
    with open(os.path.join(summary, "summary.json")) as f:
        return json.load(f)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build", nargs="?", default=os.environ.get("TALVARO_BUILD")
                        or os.path.join(ROOT, "build", "debian"))
    parser.add_argument("--count", type=int, default=96, help="photographs (default 96)")
    parser.add_argument("--size", default="1600x1200", help="photograph size WxH (default 1600x1200)")
    parser.add_argument("--workers", default="1,2,4", help="worker counts (default 1,2,4)")
    parser.add_argument("--networks", help="network folder (default: the hand-made test networks)")
    args = parser.parse_args()
    width, height = map(int, args.size.split("x"))
    counts = [int(n) for n in args.workers.split(",")]

    with tempfile.TemporaryDirectory() as scratch:
        networks = args.networks or os.path.join(scratch, "networks")
        if not args.networks:
            demo_networks.write_networks(networks)
        folder = os.path.join(scratch, "photographs")
        os.makedirs(folder)
        for i in range(args.count):
            cv2.imwrite(os.path.join(folder, "p%04d.jpg" % i), photograph(width, height, i))

        print("cores %d count" % len(os.sched_getaffinity(0)))
        print("opencv_threads %d count" % cv2.getNumThreads())
        print("photographs %d count" % args.count)
        print("photograph_pixels %d px" % (width * height))
        rates = {}
        for n in counts:
            result = run(args.build, networks, folder, n, os.path.join(scratch, "summary%d" % n))
            assert result["inspected"] == args.count, result
            rates[n] = result["photographs_per_second"]
            print("workers_%d_startup %.3f s" % (n, result["startup_seconds"]))
            print("workers_%d_batch %.3f s" % (n, result["batch_seconds"]))
            print("workers_%d_throughput %.2f photographs/s" % (n, rates[n]))
        base = counts[0]
        for n in counts[1:]:
            print("ratio_%d_to_%d %.2f x" % (n, base, rates[n] / rates[base]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
