"""The runner on a Dask cluster: the photographs go to the workers of a Dask
distributed scheduler, one per worker thread at a time.

Only a run with --scheduler imports this module (and with it distributed,
which takes most of a second to import)."""

from __future__ import annotations

import concurrent.futures
import contextlib
import logging
import time
from collections.abc import Callable, Hashable, Iterator, Sequence
from types import TracebackType
from typing import Any, TypeVar

from talvaro_inspect.errors import NetworksError, RunnerLost
from talvaro_inspect.results.records import Inspection, NoModule, Task, describe
from talvaro_inspect.running import worker
from talvaro_inspect.running.planning import Plan
from talvaro_inspect.running.runner import Stopping

try:
    import distributed
except ImportError as exc:
    distributed = None
    distributed_missing = exc

# Without an inspection coming in for this long, the batch asks the
# scheduler whether it is still there (it then has the scheduler timeout to
# answer).
CHECK_SECONDS = 5.0
# What a lost scheduler still gets to close the connection to it.
CLOSE_SECONDS = 2.0
CLOSED = "closed the connection"  # what a lost scheduler did, when it did not just stop answering

F = TypeVar("F", bound=Hashable)  # a future


def windowed(submit: Callable[[Task], F], wait: Callable[[set[F]], set[F]],
             result: Callable[[F], Inspection | NoModule], tasks: Sequence[Task], window: int,
             stopping: Stopping) -> Iterator[Inspection]:
    """Keeps at most `window` tasks in flight and yields their inspections
    as they complete. Once `stopping()` is true no task is started: the ones
    in flight finish and are yielded. `submit(task)` gives a future,
    `wait(set)` the completed ones (none after a while without any),
    `result(future)` what its task returned; either raises RunnerLost when
    the tasks are lost. A worker that cannot import the module stops the
    batch (NetworksError)."""
    todo = iter(tasks)
    pending: dict[F, Task] = {}

    def fill() -> None:
        while len(pending) < window and not stopping():
            task = next(todo, None)
            if task is None:
                return
            pending[submit(task)] = task

    fill()
    while pending:
        for future in wait(set(pending)):
            task = pending.pop(future)
            outcome: Inspection | NoModule
            try:
                outcome = result(future)
            except RunnerLost:
                raise
            except Exception as exc:  # the worker itself died
                outcome = Inspection(task.given, None, describe(exc))
            if isinstance(outcome, NoModule):
                raise NetworksError(outcome.reason)
            yield outcome
        fill()


class DaskCluster:
    """The workers of a Dask distributed scheduler. `timeout` bounds the
    wait for the scheduler and its first worker, and how long the scheduler
    may take to answer during the batch: one that does not answer in time,
    or that closes the connection, is lost (RunnerLost)."""

    def __init__(self, address: str, networks: str, timeout: float = 30.0, thumbnails: bool = False):
        self.address = address
        self.networks = networks
        self.timeout = timeout
        self.thumbnails = thumbnails
        self.startup_seconds: float | None = None
        self.description: str | None = "Dask scheduler " + address
        self.client: Any = None  # the distributed.Client, once loaded
        self.window = 1
        self.lost = False

    def load(self) -> None:
        """Connects to the scheduler and waits for a worker (NetworksError
        when it cannot)."""
        if distributed is None:
            raise NetworksError("a run on a Dask cluster needs Dask's distributed (Debian's "
                                "python3-distributed): %s" % distributed_missing)
        # Nothing is logged in this process: the batch says itself what
        # became of the scheduler, and distributed's log lines (on standard
        # error, the attempts to reach a lost scheduler again with their
        # tracebacks) would only bury that.
        logging.disable(logging.CRITICAL)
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

    def __enter__(self) -> DaskCluster:
        return self

    def __exit__(self, kind: type[BaseException] | None, value: BaseException | None,
                 traceback: TracebackType | None) -> None:
        self.close()

    def fit(self, plan: Plan) -> None:
        pass

    def left_running(self) -> bool:
        return False

    def close(self) -> None:
        """Leaves the cluster (after load, whether or not the batch ran)."""
        if self.client is None:
            return
        with contextlib.suppress(distributed.TimeoutError, OSError):
            if self.lost:  # not waited for: it may never answer again
                self.client.close(timeout=CLOSE_SECONDS)
            else:
                self.client.close()
        self.client = None

    def gone(self, what: str) -> RunnerLost:
        """The scheduler is lost: `what` it did."""
        self.lost = True
        return RunnerLost("the Dask scheduler %s %s" % (self.address, what))

    def wait(self, pending: set[Any]) -> set[Any]:
        """The completed futures of `pending`; none when CHECK_SECONDS pass
        without one, once the scheduler has said it is still there."""
        try:
            done: set[Any] = distributed.wait(list(pending), timeout=CHECK_SECONDS, return_when="FIRST_COMPLETED").done
            return done
        except concurrent.futures.CancelledError as exc:
            raise self.gone(CLOSED) from exc
        except distributed.TimeoutError:
            self.check_scheduler()
            return set()

    def result(self, future: Any) -> Inspection | NoModule:
        """What the task of `future` returned (the exception it raised, if
        it failed), fetched through the scheduler. A result that does not
        come within the timeout from a scheduler that still answers is a
        failure of its photograph (the worker that holds it hangs)."""
        if future.status == "error":
            returned: Inspection | NoModule = future.result()
            return returned
        try:
            returned = future.result(timeout=self.timeout)
            return returned
        except distributed.TimeoutError:
            self.check_scheduler()
            raise TimeoutError("its inspection did not come from the Dask worker within %g s" % self.timeout) \
                from None
        except (concurrent.futures.CancelledError, OSError) as exc:  # dropped, or not fetched, with the connection
            raise self.gone(CLOSED) from exc

    def check_scheduler(self) -> None:
        """RunnerLost unless the scheduler answers within the timeout."""
        if self.client.status != "running":  # the connection closed: the client reconnects in vain
            raise self.gone(CLOSED)
        try:
            self.client.sync(self.client.scheduler.identity, callback_timeout=self.timeout)
        except distributed.TimeoutError as exc:
            raise self.gone("did not answer within %g s" % self.timeout) from exc
        except OSError as exc:
            raise self.gone(CLOSED) from exc

    def results(self, tasks: Sequence[Task], stopping: Stopping) -> Iterator[Inspection]:
        def submit(task: Task) -> Any:
            return self.client.submit(worker.dask_inspect, task, self.networks, self.thumbnails, pure=False)

        return windowed(submit, self.wait, self.result, tasks, self.window, stopping)
