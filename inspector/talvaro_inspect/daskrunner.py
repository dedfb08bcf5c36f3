"""The runner on a Dask cluster: the photographs go to the workers of a Dask
distributed scheduler, one per worker thread at a time.

Only a run with --scheduler imports this module (and with it distributed,
which takes most of a second to import)."""

from __future__ import annotations

import time

from talvaro_inspect import worker
from talvaro_inspect.records import Inspection, NetworksError, NoModule, describe

try:
    import distributed
except ImportError as exc:
    distributed = None
    distributed_missing = exc


def windowed(submit, wait, tasks, window, stopping):
    """Keeps at most `window` tasks in flight and yields their inspections
    as they complete. Once `stopping()` is true no task is started: the ones
    in flight finish and are yielded. `submit(task)` gives a future,
    `wait(set)` the set of completed ones. A worker that cannot import the
    module stops the batch (NetworksError)."""
    todo = iter(tasks)
    pending = {}

    def fill():
        while len(pending) < window and not stopping():
            task = next(todo, None)
            if task is None:
                return
            pending[submit(task)] = task

    fill()
    while pending:
        for future in wait(set(pending)):
            task = pending.pop(future)
            try:
                outcome = future.result()
            except Exception as exc:  # the worker itself died
                outcome = Inspection(task.given, None, describe(exc))
            if isinstance(outcome, NoModule):
                raise NetworksError(outcome.reason)
            yield outcome
        fill()


class DaskCluster:
    """The workers of a Dask distributed scheduler."""

    def __init__(self, address: str, networks: str, timeout: float = 30.0, thumbnails: bool = False):
        self.address = address
        self.networks = networks
        self.timeout = timeout
        self.thumbnails = thumbnails
        self.startup_seconds = None
        self.description = "Dask scheduler " + address
        self.client = None

    def load(self):
        """Connects to the scheduler and waits for a worker (NetworksError
        when it cannot)."""
        if distributed is None:
            raise NetworksError("a run on a Dask cluster needs Dask's distributed (Debian's "
                                "python3-distributed): %s" % distributed_missing)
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

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def fit(self, plan) -> None:
        pass

    def close(self):
        """Leaves the cluster (after load, whether or not the batch ran)."""
        if self.client is not None:
            self.client.close()
            self.client = None

    def results(self, tasks, stopping):
        def submit(task):
            return self.client.submit(worker.dask_inspect, task, self.networks, self.thumbnails, pure=False)

        def wait(pending):
            return distributed.wait(list(pending), return_when="FIRST_COMPLETED").done

        return windowed(submit, wait, tasks, self.window, stopping)
