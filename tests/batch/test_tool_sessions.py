"""The tests' own runs of the tool: one that hangs, ended by its timeout or
by anything raised while the test waits for it, leaves none of its
processes running (its workers included)."""

import contextlib
import os
import signal
import subprocess
import threading
import uuid

import pytest

from support.batch import dying_worker_env, run_tool, write_picture
from support.sessions import MARK, all_gone, kill_marked, marked, run_in_session

# Seconds before a hung run is ended: the tool has reached its hang by then
# on any machine; a slower start still leaves nothing, with less to end.
HUNG_RUN_TIMEOUT = 10


class Interrupted(Exception):
    """Raised in the test's main thread while it waits for the tool."""


@contextlib.contextmanager
def interrupted_once(ready):
    """The main thread gets Interrupted once `ready()` is true (checked from
    another thread); nothing when the block ends first."""
    done = threading.Event()
    main = threading.main_thread().ident

    def raise_interrupted(signum, frame):
        raise Interrupted()

    def watch():
        while not done.is_set():
            if ready():
                signal.pthread_kill(main, signal.SIGUSR1)
                return
            done.wait(0.05)

    previous = signal.signal(signal.SIGUSR1, raise_interrupted)
    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    try:
        yield
    finally:
        done.set()
        watcher.join()
        signal.signal(signal.SIGUSR1, previous)


def noted(path):
    """True once `path` holds something."""
    with contextlib.suppress(OSError):
        return os.path.getsize(path) > 0
    return False


@pytest.fixture()
def hung_run(networks, tmp_path):
    """(arguments, environment, hanging note, mark) of a batch whose two
    worker processes hang for ever on its two photographs; any process left
    of it is killed after the test."""
    mark = uuid.uuid4().hex
    hanging = tmp_path / "hanging"
    for name in ("hang-1.jpg", "hang-2.jpg"):
        write_picture(tmp_path / "site" / name, "wall")
    env = dying_worker_env(HANGING=str(hanging), **{MARK: mark})
    yield ("--networks", networks, "--workers", 2, "--no-progress", tmp_path / "site"), env, hanging, mark
    kill_marked(mark)


def test_a_tool_run_that_times_out_is_ended_whole(hung_run):
    args, env, hanging, mark = hung_run
    with pytest.raises(subprocess.TimeoutExpired):
        run_tool(*args, env=env, timeout=HUNG_RUN_TIMEOUT)
    assert all_gone(mark), "left running: %s" % marked(mark)


def test_a_tool_run_interrupted_while_its_worker_hangs_is_ended_whole(hung_run):
    args, env, hanging, mark = hung_run
    with pytest.raises(Interrupted), interrupted_once(lambda: noted(hanging)):
        run_tool(*args, env=env)
    worker = int(hanging.read_text())
    assert all_gone(mark), "left running: %s (the hung worker: %d)" % (marked(mark), worker)


def test_a_command_that_times_out_is_ended_with_its_children(tmp_path):
    """What a timeout ends is the whole session: a shell's child too, whose
    end of the pipe would otherwise hold the reading up for ever."""
    mark = uuid.uuid4().hex
    env = dict(os.environ, **{MARK: mark})
    child = tmp_path / "child"
    try:
        with pytest.raises(subprocess.TimeoutExpired) as expired:
            run_in_session(["sh", "-c", 'sleep 100000 & echo $! > "$0"; echo started; wait', str(child)],
                           timeout=HUNG_RUN_TIMEOUT, env=env, stdout=subprocess.PIPE, text=True)
        assert expired.value.output == "started\n"
        assert noted(child)
        assert all_gone(mark), "left running: %s" % marked(mark)
    finally:
        kill_marked(mark)
