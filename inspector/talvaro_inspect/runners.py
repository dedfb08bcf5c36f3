"""Where the inspections run: in this process, in local worker processes, or
on a Dask cluster. Each runner imports the module once per process and
yields the inspections as they come in."""

from __future__ import annotations

import collections
import contextlib
import multiprocessing
import multiprocessing.connection
import signal
import sys
import threading
import time
from dataclasses import dataclass

from talvaro_inspect import worker
from talvaro_inspect.records import Failure, Inspection, NetworksError, NoModule, Task

READY_TIMEOUT = 600.0  # seconds for the local workers to import the module
STOP_TIMEOUT = 10.0    # seconds for a local worker to end when asked
LOADING_DEATHS = 3     # new workers dying in a row before they have loaded stop the batch


class Idle:
    """No runner: every photograph was dealt with before the batch."""

    startup_seconds = None
    description = None

    def load(self):
        return self

    def fit(self, plan) -> None:
        pass

    def close(self):
        pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False

    def results(self, tasks, stopping):
        return iter(())


_helper = None  # the thread of the last call_on_own_thread


def call_on_own_thread(function, *args):
    """function(*args) on a thread of its own, while this thread waits for
    it where signal handlers run: the module does not come back to the
    interpreter until an inspection is done, and a second Ctrl-C must abort
    at once (KeyboardInterrupt here). Its exception is raised here."""
    global _helper
    outcome = {}

    def call():
        try:
            outcome["value"] = function(*args)
        except BaseException as exc:
            outcome["error"] = exc

    _helper = threading.Thread(target=call, name="talvaro-inspect " + function.__name__, daemon=True)
    _helper.start()
    worker.join_fully(_helper)  # it may have called into OpenCV, and workers are forked after it
    if "error" in outcome:
        raise outcome["error"]
    return outcome["value"]


def left_running() -> bool:
    """True when the last call_on_own_thread still runs (after a second
    Ctrl-C): the process must then end without waiting for it."""
    return _helper is not None and _helper.is_alive()


class InProcess:
    """The module in this process; one photograph after the other, each on
    a thread of its own (call_on_own_thread). `threads` are OpenCV's threads
    (None: OpenCV's own choice); with `thumbnails`, each inspection carries
    the thumbnail of its annotated image."""

    def __init__(self, networks: str, threads: int | None = None, thumbnails: bool = False,
                 description: str = "in this process"):
        self.networks = networks
        self.threads = threads
        self.thumbnails = thumbnails
        self.startup_seconds = None
        self.description = description

    def load(self):
        """Imports the module in this process (NetworksError when it cannot)."""
        started = time.perf_counter()
        call_on_own_thread(worker.load, self.networks)
        self.startup_seconds = time.perf_counter() - started
        return self

    def __enter__(self):
        if self.threads:
            worker.set_threads(self.threads)
        return self

    def fit(self, plan) -> None:
        self.threads, self.description = plan.threads, plan.description()

    def close(self):
        pass

    def __exit__(self, *exc):
        return False

    def results(self, tasks, stopping):
        for task in tasks:
            if stopping():
                return
            yield call_on_own_thread(worker.inspect, task, self.thumbnails)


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
        return Failure("ChildProcessError", "worker died: " + exit_text(self.exitcode))


class WorkerProcess:
    """A local worker process, forked from this one, and the batch's end of
    its pipe (worker.serve is the other end). It is `loading` until it has
    said it is ready; `task` is the photograph it holds. `siblings` are the
    pipes of the batch's other workers, which it closes at once."""

    def __init__(self, context, networks: str, threads: int | None = None, thumbnails: bool = False,
                 siblings=()):
        self.connection, theirs = context.Pipe()
        inherited = tuple(sibling.fileno() for sibling in siblings) + (self.connection.fileno(),)
        self.process = context.Process(target=worker.serve, args=(theirs, networks, threads, thumbnails, inherited),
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
        self.task = None

    def hand(self, task: Task) -> None:
        self.task = task
        with contextlib.suppress(OSError):  # it has died: its answer says so
            self.connection.send(task)

    def answer(self):
        """What it says once its pipe is readable: None (loaded), NoModule,
        an Inspection, or Died when its pipe has closed."""
        try:
            return self.connection.recv()
        except (EOFError, OSError):
            self.process.join(STOP_TIMEOUT)
            self.end()
            return Died(self.process.exitcode)

    def stop(self) -> None:
        """Asks it to end, and ends it if it does not."""
        with contextlib.suppress(OSError):
            self.connection.send(None)
        self.process.join(STOP_TIMEOUT)
        self.end()

    def end(self) -> None:
        """Ends it at once, if it still runs."""
        if self.process.exitcode is None:
            self.process.kill()
            self.process.join()
        self.connection.close()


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
        self.startup_seconds = None
        self.description = description or "%d worker processes" % workers
        self.context = multiprocessing.get_context("fork")
        self.processes = []
        self.deaths_while_loading = 0

    def new_worker(self) -> WorkerProcess:
        return WorkerProcess(self.context, self.networks, self.threads, self.thumbnails,
                             [process.connection for process in self.processes])

    def load(self):
        """Imports the module in this process and runs each network once,
        on one OpenCV thread (NetworksError when it cannot)."""
        started = time.perf_counter()
        call_on_own_thread(worker.load, self.networks)
        worker.set_threads(1)
        call_on_own_thread(worker.warm_up)
        self.startup_seconds = time.perf_counter() - started
        return self

    def __enter__(self):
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

    def __exit__(self, failed, *exc):
        """Workers are asked to end after a batch, and ended at once after
        a failure or a second Ctrl-C."""
        for process in self.processes:
            if failed:
                process.end()
            else:
                process.stop()
        return False

    def end(self):
        for process in self.processes:
            process.end()

    def close(self):
        self.end()

    def fit(self, plan) -> None:
        """The workers and threads of `plan` (planning.Plan), made once the
        photographs to inspect are known."""
        self.workers, self.threads, self.description = plan.workers, plan.threads, plan.description()

    @staticmethod
    def answered(processes, timeout=None):
        by_connection = {process.connection: process for process in processes}
        return [by_connection[c] for c in multiprocessing.connection.wait(list(by_connection), timeout)]

    def loaded(self, process, answer):
        if isinstance(answer, NoModule):
            raise NetworksError(answer.reason)
        process.loading = False
        self.deaths_while_loading = 0

    def replace(self, process, died: Died, forking: bool = True) -> None:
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

    def results(self, tasks, stopping):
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
                        yield answer
                    continue
                if task:
                    yield Inspection(task.given, None, answer.failure())
                self.replace(process, answer, forking=bool(todo) and not stopping())


def make_runner(networks: str, workers: int = 1, scheduler: str | None = None, timeout: float = 30.0,
                threads: int | None = None, thumbnails: bool = False, description: str | None = None):
    """The runner for a batch: on the Dask scheduler's workers, in `workers`
    local worker processes of `threads` OpenCV threads each, or in this
    process; with `thumbnails`, each inspection carries the thumbnail of
    its annotated image."""
    if scheduler:
        # distributed takes most of a second to import: only a run on a cluster pays for it
        from talvaro_inspect.daskrunner import DaskCluster

        return DaskCluster(scheduler, networks, timeout, thumbnails)
    if workers > 1:
        return LocalPool(networks, workers, threads, thumbnails, description)
    return InProcess(networks, threads, thumbnails, description or "in this process")
