"""Where the inspections run: in this process, in local worker processes, or
on a Dask cluster (daskrunner). Each runner is a runner.Runner: it imports
the module once per process and yields the inspections as they come in."""

from __future__ import annotations

import collections
import contextlib
import multiprocessing
import multiprocessing.connection
import signal
import sys
import threading
import time
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass
from multiprocessing.connection import Connection
from multiprocessing.context import ForkContext, ForkProcess
from types import TracebackType
from typing import TypeVar

from talvaro_inspect.errors import FailureKind, NetworksError
from talvaro_inspect.results.records import Failure, Inspection, NoModule, Task
from talvaro_inspect.running import worker
from talvaro_inspect.running.planning import Plan
from talvaro_inspect.running.runner import Runner, Stopping

READY_TIMEOUT = 600.0  # seconds for the local workers to import the module
STOP_TIMEOUT = 10.0    # seconds for a local worker to end when asked
LOADING_DEATHS = 3     # new workers dying in a row before they have loaded stop the batch

T = TypeVar("T")


class Idle:
    """No runner: every photograph was dealt with before the batch."""

    description: str | None = None
    startup_seconds: float | None = None

    def load(self) -> None:
        pass

    def fit(self, plan: Plan) -> None:
        pass

    def close(self) -> None:
        pass

    def __enter__(self) -> Idle:
        return self

    def __exit__(self, kind: type[BaseException] | None, value: BaseException | None,
                 traceback: TracebackType | None) -> None:
        pass

    def results(self, tasks: Sequence[Task], stopping: Stopping) -> Iterator[Inspection]:
        return iter(())

    def left_running(self) -> bool:
        return False


class OwnThread:
    """Calls made on a thread of their own, while the calling thread waits
    where signal handlers run: the module does not come back to the
    interpreter until an inspection is done, and a second Ctrl-C must abort
    at once (KeyboardInterrupt in the waiting thread)."""

    def __init__(self) -> None:
        self.ended = threading.Event()  # that of the last call
        self.ended.set()

    def call(self, function: Callable[..., T], *args: object) -> T:
        """function(*args) on a thread of its own; its exception is raised
        here."""
        returned: list[T] = []
        raised: list[BaseException] = []
        ended = self.ended = threading.Event()

        def call() -> None:
            try:
                returned.append(function(*args))
            except BaseException as exc:
                raised.append(exc)
            finally:
                ended.set()

        thread = threading.Thread(target=call, name="talvaro-inspect " + function.__name__, daemon=True)
        thread.start()
        worker.join_fully(thread)  # it may have called into OpenCV, and workers are forked after it
        if raised:
            raise raised[0]
        return returned[0]

    def left_running(self) -> bool:
        """True when the last call still runs (after a second Ctrl-C): the
        process must then end without waiting for it. Told by the call's
        own word, not by the thread's is_alive(): CPython 3.11 takes a
        thread whose join a KeyboardInterrupt cut short for one that has
        ended."""
        return not self.ended.is_set()


class InProcess:
    """The module in this process; one photograph after the other, each on
    a thread of its own (OwnThread). `threads` are OpenCV's threads (None:
    OpenCV's own choice); with `thumbnails`, each inspection carries the
    thumbnail of its annotated image."""

    def __init__(self, networks: str, threads: int | None = None, thumbnails: bool = False,
                 description: str = "in this process"):
        self.networks = networks
        self.threads = threads
        self.thumbnails = thumbnails
        self.startup_seconds: float | None = None
        self.description: str | None = description
        self.own_thread = OwnThread()

    def load(self) -> None:
        """Imports the module in this process (NetworksError when it cannot)."""
        started = time.perf_counter()
        self.own_thread.call(worker.load, self.networks)
        self.startup_seconds = time.perf_counter() - started

    def __enter__(self) -> InProcess:
        if self.threads:
            worker.set_threads(self.threads)
        return self

    def fit(self, plan: Plan) -> None:
        self.threads, self.description = plan.threads, plan.description()

    def close(self) -> None:
        pass

    def __exit__(self, kind: type[BaseException] | None, value: BaseException | None,
                 traceback: TracebackType | None) -> None:
        pass

    def results(self, tasks: Sequence[Task], stopping: Stopping) -> Iterator[Inspection]:
        for task in tasks:
            if stopping():
                return
            yield self.own_thread.call(worker.inspect, task, self.thumbnails)

    def left_running(self) -> bool:
        return self.own_thread.left_running()


def exit_text(exitcode: int) -> str:
    """How a process ended: 'signal 9 (SIGKILL)', 'exit 139'."""
    if exitcode >= 0:
        return "exit %d" % exitcode
    try:
        return "signal %d (%s)" % (-exitcode, signal.Signals(-exitcode).name)
    except ValueError:
        return "signal %d" % -exitcode


@dataclass(frozen=True)
class Died:
    """What a worker process says when it says nothing more: how it ended."""

    exitcode: int

    def failure(self) -> Failure:
        """The failure of the photograph it held."""
        return Failure(FailureKind.WORKER_DIED, "worker died: " + exit_text(self.exitcode))


class WorkerProcess:
    """A local worker process, forked from this one, and the batch's end of
    its pipe (worker.serve is the other end). It is `loading` until it has
    said it is ready; `task` is the photograph it holds. `siblings` are the
    pipes of the batch's other workers, which it closes at once."""

    def __init__(self, context: ForkContext, networks: str, threads: int | None = None, thumbnails: bool = False,
                 siblings: Sequence[Connection] = ()):
        self.connection, theirs = context.Pipe()
        inherited = tuple(sibling.fileno() for sibling in siblings) + (self.connection.fileno(),)
        self.process: ForkProcess = context.Process(target=worker.serve,
                                                    args=(theirs, networks, threads, thumbnails, inherited),
                                                    daemon=True)
        # What this process has written but not yet flushed would be
        # written again by the child as it ends.
        sys.stdout.flush()
        sys.stderr.flush()
        # Ctrl-C stays blocked in the new process until it ignores it: one
        # pressed now cannot break into its start-up.
        mask = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
        try:
            self.process.start()
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, mask)
        theirs.close()
        self.loading = True
        self.task: Task | None = None

    def hand(self, task: Task) -> None:
        self.task = task
        with contextlib.suppress(OSError):  # it has died: its answer says so
            self.connection.send(task)

    def answer(self) -> Inspection | NoModule | Died | None:
        """What it says once its pipe is readable: None (loaded), NoModule,
        an Inspection, or Died when its pipe has closed."""
        try:
            said: Inspection | NoModule | None = self.connection.recv()
            return said
        except (EOFError, OSError):
            self.process.join(STOP_TIMEOUT)
            return Died(self.end())

    def stop(self) -> None:
        """Asks it to end, and ends it if it does not."""
        with contextlib.suppress(OSError):
            self.connection.send(None)
        self.process.join(STOP_TIMEOUT)
        self.end()

    def end(self) -> int:
        """Ends it at once, if it still runs; how it ended (Process.exitcode)."""
        if self.process.exitcode is None:
            self.process.kill()
            self.process.join()
        self.connection.close()
        ended = self.process.exitcode
        return -signal.SIGKILL if ended is None else ended  # joined, it has one


class LocalPool:
    """N worker processes on this machine, each holding one photograph at a
    time. This process imports the module, runs each network once
    (worker.warm_up) and then forks the workers: they start at once and
    share the networks' memory with it and with each other. OpenCV runs one
    thread in this process, so that OpenCV's thread pool (TBB) never starts
    here: a child forked after it has started has none of its threads, and
    runs every detection on one thread whatever it sets. Each worker then
    sets its own `threads`. A worker that dies fails the photograph it
    held, and a new one is forked in its place."""

    def __init__(self, networks: str, workers: int, threads: int | None = None, thumbnails: bool = False,
                 description: str | None = None):
        self.networks = networks
        self.workers = workers
        self.threads = threads
        self.thumbnails = thumbnails
        self.startup_seconds: float | None = None
        self.description: str | None = description or "%d worker processes" % workers
        self.context = multiprocessing.get_context("fork")
        self.processes: list[WorkerProcess] = []
        self.deaths_while_loading = 0
        self.own_thread = OwnThread()

    def new_worker(self) -> WorkerProcess:
        return WorkerProcess(self.context, self.networks, self.threads, self.thumbnails,
                             [process.connection for process in self.processes])

    def load(self) -> None:
        """Imports the module in this process and runs each network once,
        on one OpenCV thread (NetworksError when it cannot)."""
        started = time.perf_counter()
        self.own_thread.call(worker.load, self.networks)
        worker.set_threads(1)
        self.own_thread.call(worker.warm_up)
        self.startup_seconds = time.perf_counter() - started

    def __enter__(self) -> LocalPool:
        """Forks the workers (at most `workers`, as set by then) and waits
        until each has said it is ready."""
        started = time.perf_counter()
        try:
            for _ in range(self.workers):
                self.processes.append(self.new_worker())
            while any(process.loading for process in self.processes):
                left = started + READY_TIMEOUT - time.perf_counter()
                answered = self.answered([process for process in self.processes if process.loading], left)
                if not answered:
                    raise NetworksError("the workers did not load the networks within %d s" % READY_TIMEOUT)
                for process in answered:
                    answer = process.answer()
                    if isinstance(answer, Died):
                        self.replace(process, answer)
                    else:
                        self.loaded(process, answer)
        except BaseException:
            self.end()
            raise
        self.startup_seconds = (self.startup_seconds or 0.0) + time.perf_counter() - started
        return self

    def __exit__(self, kind: type[BaseException] | None, value: BaseException | None,
                 traceback: TracebackType | None) -> None:
        """Workers are asked to end after a batch, and ended at once after
        a failure or a second Ctrl-C."""
        for process in self.processes:
            if kind is not None:
                process.end()
            else:
                process.stop()

    def end(self) -> None:
        for process in self.processes:
            process.end()

    def close(self) -> None:
        self.end()

    def fit(self, plan: Plan) -> None:
        """The workers and threads of `plan`, made once the photographs to
        inspect are known."""
        self.workers, self.threads, self.description = plan.workers, plan.threads, plan.description()

    def left_running(self) -> bool:
        return self.own_thread.left_running()

    @staticmethod
    def answered(processes: Sequence[WorkerProcess], timeout: float | None = None) -> list[WorkerProcess]:
        by_connection = {process.connection: process for process in processes}
        ready = multiprocessing.connection.wait(list(by_connection), timeout)
        return [by_connection[connection] for connection in ready if isinstance(connection, Connection)]

    def loaded(self, process: WorkerProcess, answer: Inspection | NoModule | None) -> None:
        if isinstance(answer, NoModule):
            raise NetworksError(answer.reason)
        process.loading = False
        self.deaths_while_loading = 0

    def replace(self, process: WorkerProcess, died: Died, forking: bool = True) -> None:
        """Takes a dead worker out; one that died before it said it had
        loaded counts towards LOADING_DEATHS in a row, which stop the batch.
        With `forking`, a new worker takes its place."""
        self.processes.remove(process)
        if process.loading:
            self.deaths_while_loading += 1
            if self.deaths_while_loading == LOADING_DEATHS:
                raise NetworksError("%d new worker processes in a row died while loading the networks, "
                                    "the last one: %s" % (LOADING_DEATHS, exit_text(died.exitcode)))
        if forking:
            self.processes.append(self.new_worker())

    def results(self, tasks: Sequence[Task], stopping: Stopping) -> Iterator[Inspection]:
        """Hands each photograph to an idle worker, at most one per worker,
        and yields the inspections as they come in. Once `stopping()` is
        true, no photograph is handed out: the ones held finish."""
        todo = collections.deque(tasks)
        while True:
            for process in self.processes:
                if todo and not stopping() and not process.loading and process.task is None:
                    process.hand(todo.popleft())
            held = [process for process in self.processes if process.task is not None]
            if not held and (not todo or stopping()):
                return
            for process in self.answered(self.processes):
                answer, task = process.answer(), process.task
                process.task = None
                if not isinstance(answer, Died):
                    if process.loading:
                        self.loaded(process, answer)
                    else:
                        self.deaths_while_loading = 0
                        if isinstance(answer, Inspection):
                            yield answer
                    continue
                if task:
                    yield Inspection(task.given, None, answer.failure())
                self.replace(process, answer, forking=bool(todo) and not stopping())


def make_runner(networks: str, workers: int = 1, scheduler: str | None = None, timeout: float = 30.0,
                threads: int | None = None, thumbnails: bool = False, description: str | None = None) -> Runner:
    """The runner for a batch: on the Dask scheduler's workers, in `workers`
    local worker processes of `threads` OpenCV threads each, or in this
    process; with `thumbnails`, each inspection carries the thumbnail of
    its annotated image."""
    if scheduler:
        # distributed takes most of a second to import: only a run on a cluster pays for it
        from talvaro_inspect.running.daskrunner import DaskCluster

        return DaskCluster(scheduler, networks, timeout, thumbnails)
    if workers > 1:
        return LocalPool(networks, workers, threads, thumbnails, description)
    return InProcess(networks, threads, thumbnails, description or "in this process")

