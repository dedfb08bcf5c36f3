"""Runs the benchmarks: the frame overhead on every CPython present, then the
inspection against its detector calls and a whole site at the machine's
limit on Debian's python3 (the one with the real binding). Prints each
benchmark's "name value unit" lines."""

import argparse
import os
import subprocess
import sys

from talvaro_dev.build import BUILD, DEBIAN_PYTHON, ROOT, build, pyenv_interpreters


def parse_arguments(argv):
    parser = argparse.ArgumentParser(prog="tools/bench", description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", metavar="N", help="inspections per figure against the detector (default 8)")
    parser.add_argument("--networks", metavar="DIR",
                        help="folder of the YOLOv4-sized networks, written when missing (default build/bench/yolov4)")
    parser.add_argument("--site", action="store_true",
                        help="only the site at the machine's limit (bench/site_throughput.py): throughput, memory "
                             "per worker and the summary's cost; under taskset -c 0,1 on two cores")
    return parser.parse_args(argv)


def site(args):
    """The site at the machine's limit, on the YOLOv4-sized networks."""
    build_dir = build("debian", DEBIAN_PYTHON)
    print("== a site at the machine's limit, debian", flush=True)
    options = ["--networks", args.networks] if args.networks else []
    return subprocess.run([DEBIAN_PYTHON, os.path.join(ROOT, "bench", "site_throughput.py"), build_dir,
                           *options]).returncode


def main(argv):
    args = parse_arguments(argv)
    if args.site:
        return site(args)
    detector_options = [option for name in ("rounds", "networks") if getattr(args, name) is not None
                        for option in ("--" + name, getattr(args, name))]
    interpreters = [("debian", DEBIAN_PYTHON)]
    interpreters += [("py" + minor, exe) for minor, exe in sorted(pyenv_interpreters().items(),
                                                                  key=lambda kv: [int(x) for x in kv[0].split(".")])]
    status = 0
    for tag, python in interpreters:
        build_dir = build(tag, python)
        subprocess.run(["cmake", "--build", build_dir, "--target", "constant_callable"], check=True,
                       capture_output=True)
        print("== frame overhead, %s" % tag, flush=True)
        status |= subprocess.run([python, os.path.join(ROOT, "bench", "frame_overhead.py"),
                                  build_dir]).returncode
    print("== against the detector, debian", flush=True)
    status |= subprocess.run([DEBIAN_PYTHON, os.path.join(ROOT, "bench", "detector.py"),
                              os.path.join(BUILD, "debian"), *detector_options]).returncode
    status |= site(args)
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
