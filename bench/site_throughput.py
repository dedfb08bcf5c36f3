"""A site at the machine's limit: talvaro-inspect on full-size networks
against the single-thread rate of one worker, the memory each worker adds,
and what --summary costs.

    /usr/bin/python3 bench/site_throughput.py [BUILD_DIR] [--networks DIR] [--rounds N]
                                              [--photographs N] [--size WxH] [--no-large]
                                              [--no-ceiling]

BUILD_DIR holds the built module (default: $TALVARO_BUILD, else
build/debian); the networks are the YOLOv4-sized ones of bench/detector.py
(written into build/bench/yolov4 when missing, 1.3 GB). Run it as
`taskset -c 0,1 ...` to measure on two cores: everything it starts inherits
the cores it may use.

In turns, each round (default 2) runs
- the single-thread rate: talvaro-inspect --workers 1 --threads 1 (one
  process, one OpenCV thread) on three of the photographs;
- the default: talvaro-inspect with no tuning options on all of them
  (4 per core, 1600x1200), once without and once with --summary.
Rates are the tool's own (photographs per second from the moment the
workers are ready); the summary's share is of the whole run's wall time.
After them, each round measures what the machine itself allows at that
moment: bench/core_scaling.py's ratio for one single-thread detection on
every core at once (--no-ceiling leaves it out; about a minute a round).
Then, once each, the proportional set size of the whole batch (the tool
and its workers, sampled while it runs) in one process on two photographs
and with the default's workers on a photograph per core, and that of a
worker that has run all five networks; that of a Dask machine started as
inspector/README.md shows, with one worker process and with one per core
(at most four), each inspecting a photograph; and
--summary on 60 photographs of 4000x3000 on the hand-made networks
(--no-large leaves that out).

On 15 cores as on two (taskset -c 0,1) a run takes about 6-7 minutes,
most of it in the full-size networks (some 7 s a photograph on one core).

Prints lines "name value unit"; medians with the spread (lowest-highest)
of the rounds; then the ratios, each with its goal.
"""

import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
LAUNCHER = os.path.join(ROOT, "inspector", "talvaro-inspect")
sys.path.insert(0, os.path.join(ROOT, "tools"))

import cv2  # noqa: E402

import batch_throughput  # noqa: E402  (this folder: the painted photographs)
import detector  # noqa: E402  (this folder: the YOLOv4-sized networks)
from talvaro_dev import demo_networks  # noqa: E402
from talvaro_inspect import footprint, machine  # noqa: E402

GOAL_THROUGHPUT = 0.8        # of cores x single-thread rate, at least
GOAL_EXTRA_WORKER = 0.6      # GiB of PSS each worker beyond the first adds, at most
GOAL_SUMMARY_SHARE = 0.10    # of the wall time, at most
LARGE = (4000, 3000, 60)    # the photographs of the summary's hard case
SAMPLE_SECONDS = 0.25
DASK_WORKERS = 4             # worker processes of the Dask machine, at most
CEILING_SECONDS = 10         # of each of core_scaling.py's measurements, each round

# A worker that has run all five networks, junction included (the painted
# photographs give the random networks no box, so a batch never runs it).
ALL_NETWORKS = """
import os, sys
from talvaro_inspect import machine
from talvaro_inspect.running import worker
worker.load(sys.argv[1])
worker.set_threads(1)
worker.warm_up()
reading, writing = os.pipe()
child = os.fork()
if child == 0:
    worker.warm_up()
    with open("/proc/self/smaps_rollup") as rollup:
        fields = dict(line.split()[:2] for line in rollup if line.split()[-1:] == ["kB"])
    os.write(writing, str(1024 * (int(fields["Private_Dirty:"]) + int(fields["Private_Clean:"]))).encode())
    os._exit(0)
os.waitpid(child, 0)
print(os.read(reading, 100).decode())
"""


def environment(build):
    return dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [build, os.path.join(ROOT, "inspector"),
                                                                     os.environ.get("PYTHONPATH")])),
                PYTHONDONTWRITEBYTECODE="1")


def descendants(pid):
    """`pid` and every process below it."""
    found, todo = [], [pid]
    while todo:
        current = todo.pop()
        found.append(current)
        try:
            for task in os.listdir("/proc/%d/task" % current):
                with open("/proc/%d/task/%s/children" % (current, task)) as children:
                    todo += [int(child) for child in children.read().split()]
        except OSError:
            pass
    return found


@dataclass
class Run:
    """What a run of the tool said: its first line (what it started and
    why), the photographs it inspected and the seconds the batch took (its
    own clock, from the moment the workers were ready), its wall time, and
    the peak of the summed PSS of its processes (when sampled)."""

    plan: str
    inspected: int
    seconds: float
    wall: float
    peak: int | None

    @property
    def rate(self) -> float:
        return self.inspected / self.seconds

    @property
    def workers(self) -> int:
        return int(self.plan.split()[0]) if self.plan[0].isdigit() else 1


def tree_pss(pid) -> int:
    return sum(filter(None, map(machine.proportional_set_size, descendants(pid))))


def run_tool(build, networks, folder, options=(), sample_memory=False, sampled=None) -> Run:
    """Runs the tool; with `sample_memory`, samples the PSS of its
    processes, or of `sampled`'s (a process id) while it runs."""
    started = time.perf_counter()
    process = subprocess.Popen([LAUNCHER, "--networks", networks, "--no-progress", *options, folder],
                               env=environment(build), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    peak = 0
    while sample_memory and process.poll() is None:
        peak = max(peak, tree_pss(sampled or process.pid))
        time.sleep(SAMPLE_SECONDS)
    out, err = process.communicate()
    wall = time.perf_counter() - started
    closing = re.search(r"^inspected (\d+) photographs? in ([\d.]+) s", out, re.M)
    if process.returncode != 0 or not closing:
        sys.exit("talvaro-inspect %s failed (%d):\n%s%s" % (" ".join(options), process.returncode, out, err))
    return Run(out.splitlines()[0], int(closing.group(1)), float(closing.group(2)), wall, peak or None)


def dask_machine_pss(build, networks, folder, processes, scratch) -> int:
    """The peak PSS of a Dask machine started as inspector/README.md shows
    (one dask-worker of `processes` worker processes forked by its nannies)
    while a batch inspects `folder` on it."""
    import distributed

    root = tempfile.mkdtemp(prefix="dask-", dir=scratch)
    scheduler_file = os.path.join(root, "scheduler.json")
    env = environment(build)
    with open(os.path.join(root, "log"), "w") as log:
        started = [subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1",
                                     "--port", "0", "--no-dashboard", "--scheduler-file", scheduler_file],
                                    env=env, cwd=root, stdout=log, stderr=log)]
        try:
            while not os.path.exists(scheduler_file):
                time.sleep(0.2)
            time.sleep(0.2)
            with open(scheduler_file) as f:
                address = json.load(f)["address"]
            started.append(subprocess.Popen(
                [sys.executable, "-m", "distributed.cli.dask_worker", address, "--host", "127.0.0.1",
                 "--nworkers", str(processes), "--nthreads", "1", "--memory-limit", "0", "--no-dashboard",
                 "--local-directory", root, "--preload-nanny", "talvaro_inspect.dasknanny",
                 "--preload", "talvaro_inspect.daskworker", "--talvaro-networks", networks],
                env=env, cwd=root, stdout=log, stderr=log))
            with distributed.Client(address, timeout=60) as client:
                client.wait_for_workers(processes, timeout=300)
            return run_tool(build, networks, folder, ["--scheduler", address], sample_memory=True,
                            sampled=started[-1].pid).peak
        finally:
            for process in reversed(started):
                process.terminate()
                try:
                    process.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()


def machine_ceiling(build, networks) -> float:
    """What the machine allows at this moment: bench/core_scaling.py's ratio
    of one single-thread detection on every core at once to one alone."""
    done = subprocess.run([sys.executable, os.path.join(HERE, "core_scaling.py"), "--networks", networks,
                           "--seconds", str(CEILING_SECONDS), "--no-pinned"],
                          env=environment(build), capture_output=True, text=True, check=True)
    return float(re.search(r"^ratio.core_scaling ([\d.]+)", done.stdout, re.M).group(1))


def spread(values, unit, digits=3):
    """'2.710 photographs/s (median of 3: 2.650-2.790)'."""
    values = list(values)
    form = "%%.%df" % digits
    return (form + " %s (median of %d: " + form + "-" + form + ")") % (
        statistics.median(values), unit, len(values), min(values), max(values))


def paint(folder, count, size):
    os.makedirs(folder, exist_ok=True)
    for i in range(count):
        cv2.imwrite(os.path.join(folder, "p%04d.jpg" % i), batch_throughput.photograph(*size, i))


def linked_subset(folder, subset, count):
    """A folder of links to the first `count` photographs of `folder`."""
    os.makedirs(subset)
    for i in range(count):
        os.link(os.path.join(folder, "p%04d.jpg" % i), os.path.join(subset, "p%04d.jpg" % i))
    return subset


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build", nargs="?", default=os.environ.get("TALVARO_BUILD")
                        or os.path.join(ROOT, "build", "debian"))
    parser.add_argument("--networks", default=os.path.join(ROOT, "build", "bench", "yolov4"))
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--photographs", type=int, help="photographs of the default's runs (default: 4 per core)")
    parser.add_argument("--size", default="1600x1200")
    parser.add_argument("--no-large", action="store_true", help="leave out the summary on 4000x3000 photographs")
    parser.add_argument("--no-ceiling", action="store_true", help="leave out the machine's own ratio each round")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    size = tuple(map(int, args.size.split("x")))
    cores = machine.usable_cores()
    count = args.photographs or 4 * cores
    detector.write_networks(args.networks)

    print("machine.cores %d cores" % cores)
    print("machine.memory_total %.1f GiB" % (os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / machine.GiB))
    print("machine.memory_available %.1f GiB" % (machine.available_memory() / machine.GiB))
    print("machine.load_average_before %.2f %.2f %.2f (1, 5, 15 min)" % os.getloadavg())
    print("opencv.version %s" % cv2.__version__)
    print("photographs %d count (%dx%d)" % (count, *size), flush=True)

    with tempfile.TemporaryDirectory(prefix="talvaro-site-") as scratch:
        folder = os.path.join(scratch, "photographs")
        paint(folder, count, size)
        single_folder = linked_subset(folder, os.path.join(scratch, "single"), min(count, 3))
        one_folder = linked_subset(folder, os.path.join(scratch, "one"), min(count, 2))
        memory_folder = linked_subset(folder, os.path.join(scratch, "memory"), min(count, cores))

        single, default, summarised, ceilings = [], [], [], []
        for _ in range(args.rounds):
            single.append(run_tool(build, args.networks, single_folder, ["--workers", "1", "--threads", "1"]))
            default.append(run_tool(build, args.networks, folder))
            summarised.append(run_tool(build, args.networks, folder, ["--summary", os.path.join(scratch, "s")]))
            if not args.no_ceiling:
                ceilings.append(machine_ceiling(build, args.networks))
            print("round: single %.3f, default %.3f photographs/s, ratio %.3f%s"
                  % (single[-1].rate, default[-1].rate, default[-1].rate / (cores * single[-1].rate),
                     ceilings and ", the machine's own %.3f" % ceilings[-1] or ""), flush=True)
        single_rate = statistics.median(run.rate for run in single)
        print("single_thread.plan %s" % single[-1].plan)
        print("single_thread.rate %s" % spread((run.rate for run in single), "photographs/s"))
        print("default.plan %s" % default[-1].plan)
        print("default.workers %d count" % default[-1].workers)
        print("default.rate %s" % spread((run.rate for run in default), "photographs/s"))
        print("default.wall %s" % spread((run.wall for run in default), "s", 2))
        print("default.wall_with_summary %s" % spread((run.wall for run in summarised), "s", 2), flush=True)

        one = run_tool(build, args.networks, one_folder, ["--workers", "1"], sample_memory=True)
        many = run_tool(build, args.networks, memory_folder, sample_memory=True)
        private = int(subprocess.run([sys.executable, "-c", ALL_NETWORKS, args.networks], env=environment(build),
                                     capture_output=True, text=True, check=True).stdout)
        planned = footprint.estimate(args.networks)
        extra = (many.peak - one.peak) / max(1, many.workers - 1) / machine.GiB
        # The default's workers are all forked: the batch process holds the
        # networks as a run in one process does, and each worker adds its own.
        forked = (many.peak - one.peak) / many.workers / machine.GiB
        print("memory.pss_one_process %.2f GiB" % (one.peak / machine.GiB))
        print("memory.pss_default %.2f GiB (%d workers)" % (many.peak / machine.GiB, many.workers))
        print("memory.pss_per_extra_worker %.3f GiB" % extra)
        print("memory.pss_per_forked_worker %.3f GiB (over the batch in one process)" % forked)
        print("memory.worker_private_all_five_networks %.3f GiB" % (private / machine.GiB))
        print("memory.planned_shared %.2f GiB" % (planned.shared / machine.GiB))
        print("memory.planned_per_worker %.2f GiB" % (planned.per_worker / machine.GiB), flush=True)

        machine_workers = min(cores, DASK_WORKERS)
        dask_one = dask_machine_pss(build, args.networks, one_folder, 1, scratch)
        dask_many = dask_machine_pss(build, args.networks, linked_subset(folder, os.path.join(scratch, "dask"),
                                                                         min(count, machine_workers)),
                                     machine_workers, scratch)
        dask_extra = (dask_many - dask_one) / max(1, machine_workers - 1) / machine.GiB
        print("memory.dask_pss_one_worker %.2f GiB" % (dask_one / machine.GiB))
        print("memory.dask_pss_workers %.2f GiB (%d workers)" % (dask_many / machine.GiB, machine_workers))
        print("memory.dask_pss_per_extra_worker %.3f GiB" % dask_extra, flush=True)

        large_share = None
        if not args.no_large:
            networks = os.path.join(scratch, "hand-made")
            demo_networks.write_networks(networks)
            large = os.path.join(scratch, "large")
            paint(large, LARGE[2], LARGE[:2])
            plain, with_summary = [], []
            for _ in range(args.rounds):
                plain.append(run_tool(build, networks, large).wall)
                with_summary.append(run_tool(build, networks, large, ["--summary", os.path.join(scratch, "ls")]).wall)
            print("large.photographs %d count (%dx%d, hand-made networks)" % (LARGE[2], *LARGE[:2]))
            print("large.wall %s" % spread(plain, "s", 2))
            print("large.wall_with_summary %s" % spread(with_summary, "s", 2))
            large_share = statistics.median(with_summary) / statistics.median(plain) - 1

    print("machine.load_average_after %.2f %.2f %.2f (1, 5, 15 min)" % os.getloadavg())
    limit = cores * single_rate
    print("ratio.throughput %.3f default/(cores x single_thread) (goal at least %.1f; %d x %.3f = %.3f photographs/s)"
          % (statistics.median(run.rate for run in default) / limit, GOAL_THROUGHPUT, cores, single_rate, limit))
    if ceilings:
        print("ratio.machine_ceiling %s" % spread(ceilings, "core_scaling.py's ratio, in the rounds"))
    print("ratio.pss_per_extra_worker %.3f GiB (goal at most %.1f)" % (extra, GOAL_EXTRA_WORKER))
    print("ratio.pss_per_forked_worker %.3f GiB (goal at most %.1f)" % (forked, GOAL_EXTRA_WORKER))
    print("ratio.dask_pss_per_extra_worker %.3f GiB (goal at most %.1f)" % (dask_extra, GOAL_EXTRA_WORKER))
    print("ratio.summary_share %.3f of the wall time (goal at most %.2f)"
          % (statistics.median(run.wall for run in summarised) / statistics.median(run.wall for run in default) - 1,
             GOAL_SUMMARY_SHARE))
    if large_share is not None:
        print("ratio.summary_share_large %.3f of the wall time (goal at most %.2f)" % (large_share, GOAL_SUMMARY_SHARE))
    return 0


if __name__ == "__main__":
    sys.exit(main())
