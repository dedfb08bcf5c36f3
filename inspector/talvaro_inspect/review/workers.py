"""Several processes answering the review's requests on one listening
socket, so that every core answers and one reviewer's request need not
wait behind the others' in one interpreter.

The command's own process forks them once the summary is loaded and the
socket listens, then only watches over them (Workers.serve):
- Ctrl-C or SIGTERM asks each to stop once (each then finishes the
  answers in progress and closes its store), and the command ends when all
  have ended;
- a worker ended by a signal (killed, crashed) is replaced by a new one:
  the change it had in flight is lost, no other;
- a worker that ends by itself with a status (it could not open the store)
  ends the command with that status, after the others;
- a worker ends when the command's process ends, however that ends
  (PR_SET_PDEATHSIG), so none is left serving a command that is gone.
"""

from __future__ import annotations

import asyncio
import ctypes
import gc
import os
import signal
import socket
import sys
import time
import traceback
from collections.abc import Callable
from typing import Any

from talvaro_inspect.review.connections import Room, connection_factory

# Workers by default at most, however many cores there are. Each answers
# one request at a time, so more let more reviewers be answered at once
# (each worker some 20 MiB); where the database lets one writer in at a
# time (SQLite), a second overlaps its answers with the first's change and
# more only wait for their turns.
MOST_WORKERS = 6
MOST_WORKERS_ONE_WRITER = 2
RESTART_SECONDS = 1.0  # a worker replaced sooner than this after its start waits until then
PR_SET_PDEATHSIG = 1
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM)


def usable_cores() -> int:
    """The cores this process may run on."""
    return len(os.sched_getaffinity(0))


def default_workers(one_writer: bool) -> int:
    return max(1, min(usable_cores(), MOST_WORKERS_ONE_WRITER if one_writer else MOST_WORKERS))


def end_with_parent() -> None:
    """Has the kernel kill this process when the one that forked it ends
    (and ends it now when that one is already gone)."""
    parent = os.getppid()
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_PDEATHSIG) failed")
    if os.getppid() != parent:
        os._exit(1)


def answer_until_stopped(app: Any, sock: socket.socket) -> None:
    """In a worker: `app` served on the listening `sock` (which other
    workers may share) by uvicorn until SIGTERM, which finishes the answers
    in progress first; each connection kept to the limits of connections.py.
    Ctrl-C is left to the command's process, which asks each worker once."""
    import uvicorn

    room = Room()
    config = uvicorn.Config(app, http=connection_factory(room), ws="none", log_level="error", access_log=False,
                            lifespan="on", server_header=False, loop="none")
    server = uvicorn.Server(config)

    def handle_exit(number: int, frame: object) -> None:   # in place of uvicorn's, which takes Ctrl-C too
        if number != signal.SIGINT:
            server.should_exit = True
    server.handle_exit = handle_exit
    loop = TakesWhatItHasRoomFor(room)
    try:
        loop.run_until_complete(server.serve(sockets=[sock]))
    finally:
        loop.close()


class TakesWhatItHasRoomFor(asyncio.SelectorEventLoop):
    """An event loop whose server takes a new connection from the
    listening socket at once, one at a time (asyncio takes up to its
    backlog at once), so that the workers sharing the socket share out a
    burst of reviewers opening the page; and only while it has room for it
    (Room): a worker full of connections in a request leaves the socket to
    the others until one of its own ends."""

    def __init__(self, room: Room) -> None:
        super().__init__()
        self.room = room

    def _accept_connection(self, protocol_factory: Any, sock: Any, sslcontext: Any = None, server: Any = None,
                           backlog: int = 100, *args: Any) -> None:
        if not self.room.make_room():
            descriptor = sock.fileno()
            getattr(self, "_remove_reader")(descriptor)

            def take_again() -> None:
                if server is not None and server.is_serving():   # not closed meanwhile
                    getattr(self, "_add_reader")(descriptor, self._accept_connection, protocol_factory, sock,
                                                 sslcontext, server, backlog, *args)
            self.room.call_when_free(take_again)
            return
        getattr(super(), "_accept_connection")(protocol_factory, sock, sslcontext, server, 1, *args)


class Workers:
    """`count` worker processes, each running `work()` (its exit status);
    `say` tells the user what happens to them."""

    def __init__(self, count: int, work: Callable[[], int], say: Callable[[str], None]):
        self.count = count
        self.work = work
        self.say = say
        self.pid = os.getpid()
        self.running: dict[int, float] = {}  # pid: when it was started
        self.stopping = False
        self.status = 0

    def serve(self) -> int:
        """Runs the workers until they are asked to stop, or one fails:
        the command's exit status."""
        previous = {number: signal.signal(number, self.stop) for number in STOP_SIGNALS}
        # what this process holds now is the workers' to share: kept out of
        # their collections, its pages are never written, and never copied;
        # what the load left free goes back to the system first
        gc.collect()
        gc.freeze()
        trim = getattr(ctypes.CDLL(None), "malloc_trim", None)
        if trim is not None:
            trim(0)
        try:
            for _ in range(self.count):
                self.start()
            while self.running:
                pid, status = os.wait()
                started = self.running.pop(pid, None)
                if started is None:
                    continue
                self.ended(status, started)
        finally:
            for number, handler in previous.items():
                signal.signal(number, handler)
        return self.status

    def ended(self, status: int, started: float) -> None:
        if self.stopping:
            if os.WIFEXITED(status) and os.WEXITSTATUS(status) and not self.status:
                self.status = os.WEXITSTATUS(status)
            return
        if os.WIFSIGNALED(status):
            number = os.WTERMSIG(status)
            self.say("a server process was ended by signal %d (%s); another takes its place"
                     % (number, signal.Signals(number).name))
            time.sleep(max(0.0, started + RESTART_SECONDS - time.monotonic()))
            if not self.stopping:
                self.start()
            return
        self.status = os.WEXITSTATUS(status) if os.WIFEXITED(status) else 1
        self.stop_all()

    def start(self) -> None:
        sys.stdout.flush()
        sys.stderr.flush()
        pid = os.fork()
        if pid == 0:
            os._exit(self.run_worker())
        self.running[pid] = time.monotonic()
        if self.stopping:  # asked between the fork and here
            os.kill(pid, signal.SIGTERM)

    def run_worker(self) -> int:
        """In the worker: its work's exit status (1 for what it raised,
        shown)."""
        status = 1
        try:
            # the command's process says when to stop: Ctrl-C reaches the
            # whole process group, and one request to stop is enough
            signal.signal(signal.SIGINT, signal.SIG_IGN)
            signal.signal(signal.SIGTERM, signal.SIG_DFL)
            end_with_parent()
            status = self.work()
        except BaseException:
            traceback.print_exc()
        finally:
            try:
                sys.stdout.flush()
                sys.stderr.flush()
            except BaseException:
                pass
        return status

    def stop(self, number: int, frame: object) -> None:
        """The signal handler of the command's process: every worker asked
        to stop."""
        if os.getpid() != self.pid:
            # a worker not yet past its first line: Ctrl-C is the command's
            # to answer, SIGTERM ends it as it would have
            if number != signal.SIGINT:
                signal.signal(number, signal.SIG_DFL)
                os.kill(os.getpid(), number)
            return
        self.stop_all()

    def stop_all(self) -> None:
        if self.stopping:
            return
        self.stopping = True
        for pid in list(self.running):
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
