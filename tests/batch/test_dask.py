"""The batch on a Dask distributed cluster started on loopback: a scheduler
and two worker processes, each importing the module in its own network
folder. The results are those of a run without Dask."""

import json
import os
import shutil
import signal
import subprocess
import sys
import time

import pytest

from talvaro_dev import demo_networks

from support.batch import EXPECTED, result_files, run_tool, tool_env
from support.paths import INSPECTOR

# The client's event loop, in Debian's tornado and distributed.
pytestmark = pytest.mark.filterwarnings("ignore:make_current is deprecated:DeprecationWarning")

WORKERS = 2
START_TIMEOUT = 120  # seconds for the cluster to come up


class Cluster:
    """A scheduler and workers on 127.0.0.1, each worker with a network
    folder of its own; `stop` ends every process it started."""

    def __init__(self, root):
        self.root = root
        self.processes = []
        self.folders = {}

    def start(self, name, *command):
        log = open(self.root / (name + ".log"), "w")
        # a worker finds the tool's package and the module on its path
        env = tool_env(PYTHONPATH=os.pathsep.join([INSPECTOR, tool_env()["PYTHONPATH"]]))
        self.processes.append(subprocess.Popen([sys.executable, "-m", *command], cwd=self.root, env=env,
                                               stdout=log, stderr=subprocess.STDOUT, start_new_session=True))
        log.close()

    def logs(self):
        return "\n".join("== %s\n%s" % (p.name, p.read_text()) for p in sorted(self.root.glob("*.log")))

    def run(self, folders):
        """Starts the scheduler, then one worker per network folder; returns
        the scheduler's address once every worker has joined."""
        import distributed

        scheduler_file = self.root / "scheduler.json"
        # port 0: the scheduler takes a free port and writes its address to the file
        self.start("scheduler", "distributed.cli.dask_scheduler", "--host", "127.0.0.1", "--port", "0",
                   "--no-dashboard", "--scheduler-file", str(scheduler_file))
        deadline = time.monotonic() + START_TIMEOUT
        while not scheduler_file.exists():
            assert self.processes[0].poll() is None and time.monotonic() < deadline, self.logs()
            time.sleep(0.2)
        address = json.loads(scheduler_file.read_text())["address"]
        assert address.startswith("tcp://127.0.0.1:")
        for name, folder in folders.items():
            self.start(name, "distributed.cli.dask_worker", address, "--name", name, "--host", "127.0.0.1",
                       "--nthreads", "1", "--no-nanny", "--no-dashboard", "--local-directory",
                       str(self.root / name), "--preload", "talvaro_inspect.daskworker",
                       "--talvaro-networks", folder)
        with distributed.Client(address, timeout=START_TIMEOUT) as client:
            while len(client.scheduler_info()["workers"]) < len(folders):
                if any(p.poll() is not None for p in self.processes) or time.monotonic() > deadline:
                    pytest.fail("the Dask workers did not start:\n" + self.logs())
                time.sleep(0.2)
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


def new_cluster(request, root):
    cluster = Cluster(root)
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
        from talvaro_inspect import worker

        return worker._worker_networks, os.path.basename(worker._module.__file__)

    with distributed.Client(address) as client:
        answers = client.run(where)
        names = {a: info["name"] for a, info in client.scheduler_info()["workers"].items()}
    found = {names[a]: networks for a, (networks, module) in answers.items()}
    assert found == folders
    assert all(module.startswith("Talvaro.") for _, module in answers.values())


def tree(root):
    """Every file under root: relative name -> bytes."""
    files = {}
    for directory, _, names in os.walk(root):
        for name in names:
            path = os.path.join(directory, name)
            with open(path, "rb") as f:
                files[os.path.relpath(path, root)] = f.read()
    return files


def comparable(summary, root):
    """A summary without its timings, with names relative to root."""
    photographs = [dict(p, path=os.path.relpath(p["path"], root), annotated=os.path.relpath(p["annotated"], root),
                        log=os.path.relpath(p["log"], root), seconds=None) for p in summary["photographs"]]
    failures = [dict(f, path=os.path.relpath(f["path"], root)) for f in summary["failures"]]
    damaged = [dict(d, path=os.path.relpath(d["path"], root)) for d in summary["damaged"]]
    return dict(summary, photographs=photographs, failures=failures, damaged=damaged, networks=None, runner=None,
                startup_seconds=None, batch_seconds=None, photographs_per_second=None,
                provenance=dict(summary["provenance"], started=None))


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


def test_a_worker_whose_networks_do_not_load(request, tmp_path, site):
    empty = tmp_path / "no-networks"
    empty.mkdir()
    address = new_cluster(request, tmp_path).run({"lonely": str(empty)})
    done = run_tool("--scheduler", address, site)
    assert done.returncode == 3, done.stderr
    assert "no network files yolov4-breaker.cfg" in done.stderr and str(empty) in done.stderr
