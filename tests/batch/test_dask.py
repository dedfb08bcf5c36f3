"""The batch on a Dask distributed cluster started on loopback: a scheduler
and two worker processes, each importing the module in its own network
folder. The results are those of a run without Dask."""

import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time

import pytest

from talvaro_dev import demo_networks

from support.batch import (EXPECTED, comparable, pausing_env, result_files, run_tool, tool_env, tree,
                           write_huge_networks, write_picture)
from support.networks import OTHER_BUSWAY_SCORE
from support.paths import INSPECTOR, LAUNCHER
from support.sessions import rest_of_output
from talvaro_inspect.module import STAGE_PREFIX, record_path
from talvaro_inspect.results.provenance import network_set

# The client's event loop, in Debian's tornado and distributed.
pytestmark = pytest.mark.filterwarnings("ignore:make_current is deprecated:DeprecationWarning")

WORKERS = 2
START_TIMEOUT = 120  # seconds for the cluster to come up


class Cluster:
    """A scheduler and workers on 127.0.0.1, each worker with a network
    folder of its own, their processes in the environment `env` (by default
    the tool's); `stop` ends every process it started."""

    def __init__(self, root, env=None):
        self.root = root
        self.processes = []
        self.folders = {}
        self.env = env or tool_env()

    def start(self, name, *command, env=None):
        """Starts `command` (python -m ...) as `name`, in `env` (by default
        the cluster's environment)."""
        log = open(self.root / (name + ".log"), "w")
        env = env or self.env
        # a worker finds the tool's package and the module on its path
        env = dict(env, PYTHONPATH=os.pathsep.join([INSPECTOR, env["PYTHONPATH"]]))
        self.processes.append(subprocess.Popen([sys.executable, "-m", *command], cwd=self.root, env=env,
                                               stdout=log, stderr=subprocess.STDOUT, start_new_session=True))
        log.close()

    def logs(self):
        return "\n".join("== %s\n%s" % (p.name, p.read_text()) for p in sorted(self.root.glob("*.log")))

    def start_scheduler(self, env=None):
        """Starts the scheduler (in `env`); returns its address."""
        scheduler_file = self.root / "scheduler.json"
        # port 0: the scheduler takes a free port and writes its address to the file
        self.start("scheduler", "distributed.cli.dask_scheduler", "--host", "127.0.0.1", "--port", "0",
                   "--no-dashboard", "--scheduler-file", str(scheduler_file), env=env)
        deadline = time.monotonic() + START_TIMEOUT
        while not scheduler_file.exists():
            assert self.processes[0].poll() is None and time.monotonic() < deadline, self.logs()
            time.sleep(0.2)
        address = json.loads(scheduler_file.read_text())["address"]
        assert address.startswith("tcp://127.0.0.1:")
        return address

    def wait_for_workers(self, address, count):
        import distributed

        deadline = time.monotonic() + START_TIMEOUT
        with distributed.Client(address, timeout=START_TIMEOUT) as client:
            while len(client.scheduler_info()["workers"]) < count:
                if any(p.poll() is not None for p in self.processes) or time.monotonic() > deadline:
                    pytest.fail("the Dask workers did not start:\n" + self.logs())
                time.sleep(0.2)

    def run(self, folders):
        """Starts the scheduler, then one worker per network folder; returns
        the scheduler's address once every worker has joined."""
        address = self.start_scheduler()
        for name, folder in folders.items():
            self.start_worker(address, name, folder)
        self.wait_for_workers(address, len(folders))
        return address

    def start_worker(self, address, name, folder, env=None):
        """Starts a worker without a nanny on the networks of `folder` (in
        `env`); returns its process."""
        self.start(name, "distributed.cli.dask_worker", address, "--name", name, "--host", "127.0.0.1",
                   "--nthreads", "1", "--no-nanny", "--no-dashboard", "--local-directory", str(self.root / name),
                   "--preload", "talvaro_inspect.daskworker", "--talvaro-networks", folder, env=env)
        return self.processes[-1]

    def start_machine(self, folder, processes, *options):
        """Starts the scheduler, then one dask-worker of `processes` worker
        processes whose nannies load the networks of `folder` and fork them
        (talvaro_inspect.dasknanny); returns the scheduler's address and
        the dask-worker process."""
        address = self.start_scheduler()
        self.start("machine", "distributed.cli.dask_worker", address, "--host", "127.0.0.1",
                   "--nworkers", str(processes), "--nthreads", "1", "--memory-limit", "0", "--no-dashboard",
                   "--local-directory", str(self.root / "machine"), "--preload-nanny", "talvaro_inspect.dasknanny",
                   "--preload", "talvaro_inspect.daskworker", "--talvaro-networks", folder, *options)
        return address, self.processes[-1]

    def run_forked(self, folder, processes, *options):
        """start_machine, then the scheduler's address once every worker
        has joined."""
        address, _ = self.start_machine(folder, processes, *options)
        self.wait_for_workers(address, processes)
        return address

    def stop(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGTERM)
        for process in self.processes:
            try:
                process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()


def new_cluster(request, root, env=None):
    cluster = Cluster(root, env)
    request.addfinalizer(cluster.stop)
    return cluster


@pytest.fixture(scope="module")
def cluster(tmp_path_factory, request):
    """(scheduler address, {worker name: network folder}) of a cluster with
    two workers, for the module's tests."""
    root = tmp_path_factory.mktemp("dask")
    folders = {}
    for i in range(WORKERS):
        name = "worker%d" % i
        folders[name] = str(root / ("networks-" + name))
        demo_networks.write_networks(folders[name])
    return new_cluster(request, root).run(folders), folders


def test_each_worker_imports_the_module_in_its_own_folder(cluster):
    import distributed

    address, folders = cluster

    def where():
        from talvaro_inspect.running import worker

        return worker.this_process.worker_networks, os.path.basename(worker.this_process.module.__file__)

    with distributed.Client(address) as client:
        answers = client.run(where)
        names = {a: info["name"] for a, info in client.scheduler_info()["workers"].items()}
    found = {names[a]: networks for a, (networks, module) in answers.items()}
    assert found == folders
    assert all(module.startswith("Talvaro.") for _, module in answers.values())


def test_results_identical_to_a_run_without_dask(cluster, networks, site, tmp_path):
    address, _ = cluster
    (site / "broken.jpg").write_bytes(b"broken")
    plain = tmp_path / "plain"
    shutil.copytree(site, plain)
    # broken.jpg is inspected all the same: its failure comes from the module
    on_dask = run_tool("--scheduler", address, "--networks", networks, "-r", "--accept-damaged",
                       "--summary", tmp_path / "s-dask", site)
    alone = run_tool("--networks", networks, "-r", "--accept-damaged", "--summary", tmp_path / "s-plain", plain)
    assert on_dask.returncode == alone.returncode == 1, on_dask.stderr + alone.stderr
    assert "Dask scheduler %s (2 workers, 2 threads)" % address in json.loads(
        (tmp_path / "s-dask" / "summary.json").read_text())["runner"]

    assert tree(site) == tree(plain)
    for name in EXPECTED:
        assert all(os.path.isfile(f) for f in result_files(site / name))
    summaries = [comparable(json.loads((tmp_path / d / "summary.json").read_text()), root)
                 for d, root in (("s-dask", site), ("s-plain", plain))]
    assert summaries[0] == summaries[1]
    assert summaries[0]["failures"][0]["line"] == 91


def test_a_scheduler_that_is_not_there(site, tmp_path):
    import socket

    with socket.socket() as s:  # a port nobody listens on
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    done = run_tool("--scheduler", "tcp://127.0.0.1:%d" % port, "--scheduler-timeout", "3", site)
    assert done.returncode == 3
    assert "cannot reach the Dask scheduler" in done.stderr


@pytest.mark.parametrize("timeout", ["0", "-1"])
def test_a_scheduler_timeout_is_more_than_nothing(site, timeout):
    """A timeout of 0 would count every scheduler lost at once."""
    done = run_tool("--scheduler", "tcp://127.0.0.1:1", "--scheduler-timeout", timeout, site)
    assert done.returncode == 2
    assert "argument --scheduler-timeout: must be more than 0" in done.stderr


def test_a_worker_whose_networks_do_not_load(request, tmp_path, site):
    empty = tmp_path / "no-networks"
    empty.mkdir()
    address = new_cluster(request, tmp_path).run({"lonely": str(empty)})
    done = run_tool("--scheduler", address, site)
    assert done.returncode == 3, done.stderr
    assert "no network files yolov4-breaker.cfg" in done.stderr and str(empty) in done.stderr


@pytest.mark.parametrize("options, threads", [([], None), (["--talvaro-threads", "3"], 3)],
                         ids=["threads planned", "--talvaro-threads"])
def test_the_nannies_fork_workers_that_have_the_networks(request, tmp_path, networks, site, options, threads):
    """With talvaro_inspect.dasknanny, a machine's worker processes are forked
    from the dask-worker process once it has loaded the networks (a forked
    process keeps its parent's command line, a spawned one has its own), and
    run the planned OpenCV threads; the results are those of a run without
    Dask."""
    import distributed

    def worker_facts():
        """On a worker: its process, its parent, its command line and its
        parent's, OpenCV's threads, and whether the module is there."""
        import cv2
        from talvaro_inspect.running import worker

        def command_line(pid):
            with open("/proc/%d/cmdline" % pid, "rb") as cmdline:
                return cmdline.read().decode()

        return {"pid": os.getpid(), "parent": os.getppid(), "command": command_line(os.getpid()),
                "parent command": command_line(os.getppid()), "threads": cv2.getNumThreads(),
                "module": worker.this_process.module is not None}

    cluster = new_cluster(request, tmp_path)
    address = cluster.run_forked(str(networks), 2, *options)
    with distributed.Client(address) as client:
        facts = list(client.run(worker_facts).values())
    assert len({fact["pid"] for fact in facts}) == 2
    assert len({fact["parent"] for fact in facts}) == 1
    assert all(fact["command"] == fact["parent command"] and fact["module"] for fact in facts), facts
    planned = threads or max(1, len(os.sched_getaffinity(0)) // 2)
    assert {fact["threads"] for fact in facts} == {planned}
    assert "talvaro: 2 worker processes x %d OpenCV thread" % planned in cluster.logs()

    plain = tmp_path / "plain"
    shutil.copytree(site, plain)
    on_dask = run_tool("--scheduler", address, "--networks", networks, "-r", "--summary", tmp_path / "s-dask", site)
    alone = run_tool("--networks", networks, "--workers", 1, "-r", "--summary", tmp_path / "s-plain", plain)
    assert on_dask.returncode == alone.returncode == 0, on_dask.stderr + alone.stderr
    assert tree(site) == tree(plain)
    summaries = [comparable(json.loads((tmp_path / d / "summary.json").read_text()), root)
                 for d, root in (("s-dask", site), ("s-plain", plain))]
    assert summaries[0] == summaries[1]


def test_a_machine_whose_memory_cannot_hold_its_workers_does_not_start_them(request, tmp_path, networks):
    huge = write_huge_networks(networks, tmp_path / "huge")
    cluster = new_cluster(request, tmp_path)
    _, machine = cluster.start_machine(str(huge), 2)
    assert machine.wait(timeout=START_TIMEOUT) != 0
    said = [line for line in cluster.logs().splitlines() if "talvaro:" in line]
    assert len(said) == 1 and re.search(r"talvaro: --nworkers 2 needs about \d+\.\d GiB of memory \(about \d+\.\d GiB "
                                        r"for the networks, \d+\.\d GiB more a worker\), but [\d.]+ GiB are "
                                        r"available: not even one worker fits$", said[0]), said
    assert "forked once the networks have run" not in cluster.logs()


@pytest.mark.parametrize("signum, what", [(signal.SIGKILL, "closed the connection"),
                                          (signal.SIGSTOP, "did not answer within 5 s")],
                         ids=["kill -9", "SIGSTOP"])
def test_a_scheduler_lost_mid_batch_ends_it_with_what_was_done(request, tmp_path, networks, signum, what):
    """Twelve photographs are done and the workers hold one each that
    waits (see support/pausing_worker), or one of them still comes to it,
    when the scheduler is killed or stopped: the batch ends with one line
    that says so, and its summary holds the twelve, the rest not started.
    Each worker finishes the photograph it holds, with its record, and a
    later --skip-done counts it as done."""
    (tmp_path / "pause").mkdir()
    release = tmp_path / "pause" / "go"
    cluster = new_cluster(request, tmp_path / "cluster", pausing_env(tmp_path / "pause"))
    (tmp_path / "cluster").mkdir()
    address = cluster.run({"worker0": str(networks), "worker1": str(networks)})
    scheduler = cluster.processes[0]

    def let_go():
        release.touch()
        if scheduler.poll() is None:
            os.kill(scheduler.pid, signal.SIGCONT)

    request.addfinalizer(let_go)  # before the cluster stops
    site = tmp_path / "site"
    first = write_picture(site / "a00.jpg", "panel")
    names = ["a%02d.jpg" % i for i in range(12)] + ["pause0.jpg", "pause1.jpg"] + ["z%02d.jpg" % i for i in range(10)]
    for name in names[1:]:
        os.link(first, site / name)
    process = subprocess.Popen([LAUNCHER, "--scheduler", address, "--scheduler-timeout", "5", "--verbose",
                                "--no-progress", "--summary", str(tmp_path / "summary"), str(site)],
                               env=tool_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               start_new_session=True)
    request.addfinalizer(lambda: process.poll() is None and os.killpg(process.pid, signal.SIGKILL))
    done = [process.stdout.readline() for _ in range(12)]
    # two in flight at a time: they may come in either order
    assert sorted(line.split(":")[0] for line in done) == [str(site / name) for name in names[:12]], done
    os.kill(scheduler.pid, signum)  # both held photographs are in flight: the batch cannot go on without them
    out, err = rest_of_output(process, timeout=60)

    assert process.returncode == 3, err
    said = err.splitlines()
    assert said[0].startswith("networks loaded") and said[1:] == [
        "talvaro-inspect: the Dask scheduler %s %s; 12 photographs not started" % (address, what)]
    assert out.startswith("stopped: inspected 12 photographs in "), out
    assert out.splitlines()[0].endswith(", 0 already done, 0 failed; 12 not started"), out
    summary = json.loads((tmp_path / "summary" / "summary.json").read_text())
    assert [(p["path"], p["status"]) for p in summary["photographs"]] == [
        (str(site / name), "inspected") for name in names[:12]]
    assert summary["not_started"] == [str(site / name) for name in names[12:]]
    assert summary["runner_lost"] == "the Dask scheduler %s %s" % (address, what)
    assert summary["interrupted"] is False
    assert os.path.isfile(tmp_path / "summary" / "report.html")
    # What the lost scheduler leaves: a worker that had begun a photograph
    # finishes it, results and record, before it ends (or goes on with the
    # next it was given, while the scheduler is only stopped); one given no
    # photograph, or that had not begun it, leaves nothing. --skip-done
    # then counts those finished as done.
    let_go()
    held = [str(site / name) for name in names[12:14]]
    workers = cluster.processes[1:]
    deadline = time.monotonic() + 60
    while not (all(map(os.path.exists, map(record_path, held))) or all(w.poll() is not None for w in workers)):
        assert time.monotonic() < deadline, cluster.logs()
        time.sleep(0.1)
    finished = [path for path in held if os.path.exists(record_path(path))]
    assert not any(os.path.exists(name) for path in held if path not in finished for name in result_files(path))
    again = run_tool("--networks", networks, "--skip-done", "--no-progress", site)
    assert again.returncode == 0, again.stderr
    assert again.stderr == "skipping %d photographs already done\n" % (12 + len(finished))
    assert "inspected %d photographs in " % (len(names) - 12 - len(finished)) in again.stdout


def test_a_task_run_twice_leaves_the_results_its_batch_accepted(request, tmp_path, networks, other_networks):
    """Dask runs a task at least once: worker A (these networks) holds
    pause.jpg, is stopped (SIGSTOP) until the scheduler gives up on it and
    gives the task to worker B (networks that score busways otherwise), and
    resumes once B's result is in: A's late inspection changes nothing. The
    results, the record, the summary entry and the export all describe B's
    one inspection."""
    (tmp_path / "cluster").mkdir()
    pause = tmp_path / "pause"
    pause.mkdir()
    # a worker that sends no heartbeat for two seconds is given up on
    patience = dict(DASK_DISTRIBUTED__SCHEDULER__WORKER_TTL="2s")
    cluster = new_cluster(request, tmp_path / "cluster", tool_env(**patience))
    address = cluster.start_scheduler()
    a = cluster.start_worker(address, "A", str(networks), env=pausing_env(pause, "before"))
    cluster.wait_for_workers(address, 1)
    request.addfinalizer(lambda: a.poll() is None and os.kill(a.pid, signal.SIGCONT))
    site = tmp_path / "site"
    write_picture(site / "pause.jpg", "switchboard")
    batch = subprocess.Popen([LAUNCHER, "--scheduler", address, "--networks", str(networks), "--no-progress",
                              "--summary", str(tmp_path / "summary"), "--export", "coco", str(site)], env=tool_env(),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    request.addfinalizer(lambda: batch.poll() is None and os.killpg(batch.pid, signal.SIGKILL))
    deadline = time.monotonic() + START_TIMEOUT
    while not any(name.startswith("reached-") for name in os.listdir(pause)):
        assert batch.poll() is None and time.monotonic() < deadline, batch.communicate()
        time.sleep(0.05)
    os.kill(a.pid, signal.SIGSTOP)
    (pause / "go").touch()  # A goes on as soon as it runs again
    cluster.start_worker(address, "B", str(other_networks))
    out, err = batch.communicate(timeout=300)
    assert batch.returncode == 0, err
    os.kill(a.pid, signal.SIGCONT)
    deadline = time.monotonic() + START_TIMEOUT
    while not (any(name.startswith("ran-") for name in os.listdir(pause))
               and not any(name.startswith(STAGE_PREFIX) for name in os.listdir(site))):
        assert time.monotonic() < deadline, "worker A did not go on:\n" + cluster.logs()
        time.sleep(0.1)
    b_score = OTHER_BUSWAY_SCORE
    with open(result_files(site / "pause.jpg")[1]) as log:
        assert {line.split("\t")[1] for line in log.read().splitlines() if line.startswith("busway")} == {b_score}
    record = json.loads(open(record_path(str(site / "pause.jpg"))).read())
    assert record["networks_sha256"] == network_set(str(other_networks)).sha256
    assert record["log_sha256"] == hashlib.sha256(open(result_files(site / "pause.jpg")[1], "rb").read()).hexdigest()
    assert record["image_sha256"] == hashlib.sha256(open(result_files(site / "pause.jpg")[0], "rb").read()).hexdigest()
    [entry] = json.loads((tmp_path / "summary" / "summary.json").read_text())["photographs"]
    assert {d["score_text"] for d in entry["detections"] if d["label"] == "busway"} == {b_score}
    coco = json.loads((tmp_path / "summary" / "coco" / "annotations.json").read_text())
    assert {str(a["score"]) for a in coco["annotations"] if a["category_id"] == 4} == {b_score}

