"""Runs the benchmarks: the frame overhead on every CPython present, then the
inspection against its detector calls on Debian's python3 (the one with the
real binding). Prints each benchmark's "name value unit" lines."""

import os
import subprocess
import sys

from talvaro_dev.build import BUILD, DEBIAN_PYTHON, ROOT, build, pyenv_interpreters


def main(argv):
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
                              os.path.join(BUILD, "debian"), *argv]).returncode
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
