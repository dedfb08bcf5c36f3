"""Frame cost in instructions: each case of frame_overhead.py counted by
Valgrind's callgrind, for one build or several, so that two builds compare
exactly whatever else the machine is doing (callgrind counts instructions,
not time).

    python bench/frame_instructions.py BUILD_DIR [BUILD_DIR ...]

Each case runs in a process of its own under callgrind twice, with SHORT and
with LONG calls after a warm-up; the difference of the two totals divided by
LONG - SHORT is the case's cost per call, the loop and the stand-in's
constant callables included (alike for every build). Prints lines "name value
unit": the instructions per call of each case and build, then, for more than
one build, each later build's ratio to the first. Every build must be for
the interpreter that runs this script.
"""

import concurrent.futures
import os
import re
import subprocess
import sys
import tempfile

import frame_overhead

SHORT, LONG = 200, 2200
WARM_UP = 200
COLLECTED = re.compile(r"^==\d+== Collected : (\d+)$", re.M)


def count_in_child(build_dir, case, calls):
    """In this process: the module of `build_dir` on the minimal binding,
    WARM_UP calls of the case numbered `case`, then `calls` more."""
    native, binding = frame_overhead.load_module(build_dir)
    name, _, detections, failing, args = frame_overhead.cases(binding)[case]
    binding.detect.value = detections
    run = frame_overhead.make_loop(getattr(native, name), args, failing)
    run(WARM_UP)
    run(calls)


def collected(build_dir, case, calls):
    """The instructions a child process running the case executes in all."""
    with tempfile.TemporaryDirectory() as scratch:
        done = subprocess.run(
            ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + os.path.join(scratch, "out"),
             sys.executable, os.path.abspath(__file__), "--child", build_dir, str(case), str(calls)],
            capture_output=True, text=True, env=dict(os.environ, PYTHONHASHSEED="0"), check=False)
    found = COLLECTED.search(done.stderr)
    if done.returncode != 0 or not found:
        raise RuntimeError("callgrind run failed (%s, case %d):\n%s" % (build_dir, case, done.stderr[-2000:]))
    return int(found.group(1))


def per_call(build_dir, case):
    short, long = (collected(build_dir, case, calls) for calls in (SHORT, LONG))
    return (long - short) / (LONG - SHORT)


def main(builds):
    _, binding = frame_overhead.load_module(builds[0])
    names = ["%s.%s" % (name, tag) for name, tag, *_ in frame_overhead.cases(binding)]
    jobs = [(build, case) for case in range(len(names)) for build in builds]
    with concurrent.futures.ThreadPoolExecutor(max(1, min(8, (os.cpu_count() or 2) // 2))) as pool:
        counts = dict(zip(jobs, pool.map(lambda job: per_call(*job), jobs)))
    print("python %s" % sys.version.split()[0])
    for case, name in enumerate(names):
        for number, build in enumerate(builds):
            print("instructions.%s.build%d %.0f instructions/call" % (name, number, counts[build, case]))
    for number, build in enumerate(builds[1:], 1):
        for case, name in enumerate(names):
            print("ratio.%s.build%d %.4f build%d/build0" % (name, number, counts[build, case] / counts[builds[0], case],
                                                           number))
    return 0


if __name__ == "__main__":
    if sys.argv[1:2] == ["--child"]:
        count_in_child(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    elif len(sys.argv) < 2 or sys.argv[1] in ("-h", "--help"):
        print(__doc__.split("\n\n")[1].strip())
        sys.exit(0 if len(sys.argv) > 1 else 2)
    else:
        sys.exit(main(sys.argv[1:]))
