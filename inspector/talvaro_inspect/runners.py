"""Where the inspections run: in this process, in local worker processes, or
on a Dask cluster. Each runner imports the module once per process and
yields the inspections as they come in."""

from __future__ import annotations

import concurrent.futures
import multiprocessing
import time

from talvaro_inspect import worker
from talvaro_inspect.records import Inspection, NetworksError, NoModule, describe

try:
    import distributed
except ImportError as exc:  # only a run on a Dask cluster needs it
    distributed = None
    distributed_missing = exc

READY_TIMEOUT = 600.0  # seconds for the local workers to import the module


def windowed(submit, wait, paths, window, stopping):
    """Keeps at most `window` tasks in flight and yields their inspections
    as they complete. Once `stopping()` is true no task is started: the ones
    in flight finish and are yielded. `submit(path)` gives a future,
    `wait(set)` the set of completed ones. A worker that cannot import the
    module stops the batch (NetworksError)."""
    todo = iter(paths)
    pending = {}

    def fill():
        while len(pending) < window and not stopping():
            path = next(todo, None)
            if path is None:
                return
            pending[submit(path)] = path

    fill()
    while pending:
        for future in wait(set(pending)):
            path = pending.pop(future)
            try:
                outcome = future.result()
            except Exception as exc:  # the worker itself died
                outcome = Inspection(path, None, describe(exc))
            if isinstance(outcome, NoModule):
                raise NetworksError(outcome.reason)
            yield outcome
        fill()


class Idle:
    """No runner: every photograph was dealt with before the batch."""

    startup_seconds = None
    description = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False

    def results(self, paths, stopping):
        return iter(())


class InProcess:
    """The module in this process; one photograph after the other."""

    def __init__(self, networks: str):
        self.networks = networks
        self.startup_seconds = None
        self.description = "in this process"

    def __enter__(self):
        started = time.perf_counter()
        worker.load(self.networks)
        self.startup_seconds = time.perf_counter() - started
        return self

    def __exit__(self, *exc):
        return False

    def results(self, paths, stopping):
        for path in paths:
            if stopping():
                return
            yield worker.inspect(path)


class LocalPool:
    """N worker processes on this machine, started fresh (spawn), each
    importing the module once."""

    def __init__(self, networks: str, workers: int):
        self.networks = networks
        self.workers = workers
        self.startup_seconds = None
        self.description = "%d worker processes" % workers
        self.pool = None

    def __enter__(self):
        started = time.perf_counter()
        context = multiprocessing.get_context("spawn")
        ready = context.Barrier(self.workers)
        self.pool = concurrent.futures.ProcessPoolExecutor(
            self.workers, mp_context=context, initializer=worker.pool_start, initargs=(self.networks, ready))
        try:
            # One task per worker, held at the barrier until all have imported.
            answers = [f.result() for f in [self.pool.submit(worker.pool_ready, READY_TIMEOUT)
                                             for _ in range(self.workers)]]
        except BaseException:
            self.pool.shutdown(cancel_futures=True)
            raise
        for answer in answers:
            if isinstance(answer, NoModule):
                self.pool.shutdown(cancel_futures=True)
                raise NetworksError(answer.reason)
        self.startup_seconds = time.perf_counter() - started
        return self

    def __exit__(self, *exc):
        self.pool.shutdown(wait=True, cancel_futures=True)
        return False

    def results(self, paths, stopping):
        def wait(pending):
            return concurrent.futures.wait(pending, return_when=concurrent.futures.FIRST_COMPLETED).done

        return windowed(lambda path: self.pool.submit(worker.pool_inspect, path), wait,
                        paths, self.workers, stopping)


class DaskCluster:
    """The workers of a Dask distributed scheduler."""

    def __init__(self, address: str, networks: str, timeout: float = 30.0):
        self.address = address
        self.networks = networks
        self.timeout = timeout
        self.startup_seconds = None
        self.description = "Dask scheduler " + address
        self.client = None

    def __enter__(self):
        if distributed is None:
            raise distributed_missing
        started = time.perf_counter()
        try:
            self.client = distributed.Client(self.address, timeout=self.timeout)
        except OSError as exc:
            raise NetworksError("cannot reach the Dask scheduler %s: %s" % (self.address, exc)) from exc
        try:
            self.client.wait_for_workers(1, timeout=self.timeout)
        except (TimeoutError, OSError) as exc:
            self.client.close()
            raise NetworksError("the Dask scheduler %s has no workers" % self.address) from exc
        threads = sum(self.client.nthreads().values())
        self.window = max(1, threads)
        self.description = "Dask scheduler %s (%d workers, %d threads)" % (
            self.address, len(self.client.nthreads()), threads)
        self.startup_seconds = time.perf_counter() - started
        return self

    def __exit__(self, *exc):
        self.client.close()
        return False

    def results(self, paths, stopping):
        def submit(path):
            return self.client.submit(worker.dask_inspect, path, self.networks, pure=False)

        def wait(pending):
            return distributed.wait(list(pending), return_when="FIRST_COMPLETED").done

        return windowed(submit, wait, paths, self.window, stopping)


def make_runner(networks: str, workers: int = 1, scheduler: str | None = None, timeout: float = 30.0):
    if scheduler:
        return DaskCluster(scheduler, networks, timeout)
    if workers > 1:
        return LocalPool(networks, workers)
    return InProcess(networks)
