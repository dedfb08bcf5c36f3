"""The deadline of every test (support.deadline and its watchdog), on pytest
runs of their own with short limits: a test that hangs, asleep, waiting
for a child that sleeps, or in a deadlock that holds the interpreter lock,
is ended, showing where its threads stand, and leaves nothing running; one
that is slow but busy, itself or through a child, is not; one busy for ever
is ended at the wall limit."""

import re
import sys
import textwrap
import uuid

import pytest

from support import paths
from support.sessions import MARK, all_gone, end_session, kill_marked, marked, start_in_session

STALL = 2  # seconds without progress, in the runs below
BUSY = 3 * STALL  # seconds that a slow test computes, longer than the stall time
RUN_TIMEOUT = 300  # seconds for one run below to end, on the busiest machine

BUSY_LOOP = "end = time.monotonic() + %d\nwhile time.monotonic() < end:\n    pass" % BUSY

# (case, the body of a test that may hang, the wall limit, how its run ends:
#  "test failed": that test failed and the one after it passed, "run killed":
#  the run itself was killed, "passed": both passed; the watchdog's reason)
STILL = "made no progress for"
BUSY_FOR_EVER = "is still running after"
CASES = [
    ("asleep", "time.sleep(100000)", 60, "test failed", STILL),
    # Popen's wait leaves the child running when it is interrupted; the shell's child is a grandchild
    ("waiting for a child that sleeps", "subprocess.Popen(['sh', '-c', 'sleep 100000; true']).wait()", 60,
     "test failed", STILL),
    ("in a deadlock holding the interpreter lock",
     "libc = ctypes.PyDLL(None)  # keeps the interpreter lock through its calls\n"
     "mutex = ctypes.create_string_buffer(64)  # zeroed: an unlocked mutex\n"
     "libc.pthread_mutex_lock(mutex)\n"
     "libc.pthread_mutex_lock(mutex)", 60, "run killed", STILL),
    ("busy for longer than the stall time", BUSY_LOOP, 60, "passed", None),
    ("waiting for a busy child", "subprocess.run([sys.executable, '-c', %r], check=True)"
     % ("import time\n" + BUSY_LOOP), 60, "passed", None),
    ("busy for ever", "while True:\n    pass", 2 * STALL, "test failed", BUSY_FOR_EVER),
]

INNER_TESTS = """
import ctypes, subprocess, sys, time


def test_that_may_hang():
%s


def test_after_it():
    pass
"""


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    """{case: (run, its output file, its mark)}: every case's pytest run,
    all started at once."""
    started = {}
    try:
        for case, body, wall, _, _ in CASES:
            folder = tmp_path_factory.mktemp("deadline")
            (folder / "pytest.ini").write_text("[pytest]\ntest_deadline = %d\ntest_wall_limit = %d\n" % (STALL, wall))
            (folder / "test_inner.py").write_text(INNER_TESTS % textwrap.indent(body, "    "))
            mark = uuid.uuid4().hex
            output = open(folder / "output", "w+")
            env = {"PATH": "/usr/bin:/bin", "PYTHONPATH": paths.TESTS, "PYTHONDONTWRITEBYTECODE": "1", MARK: mark}
            run = start_in_session([sys.executable, "-m", "pytest", "-p", "support.deadline", "-p", "no:cacheprovider",
                                    "-q", "test_inner.py"], cwd=folder, env=env, stdout=output,
                                   stderr=output)
            started[case] = run, output, mark
        yield started
    finally:
        for run, output, mark in started.values():
            end_session(run)
            output.close()
            kill_marked(mark)


def output_of(runs, case):
    run, output, mark = runs[case]
    status = run.wait(timeout=RUN_TIMEOUT)
    output.seek(0)
    return status, output.read(), mark


@pytest.mark.parametrize("case, body, wall, ending, reason", CASES, ids=[c[0] for c in CASES])
def test_a_test_is_ended_when_it_hangs_and_only_then(runs, case, body, wall, ending, reason):
    status, output, mark = output_of(runs, case)
    if ending == "passed":
        assert status == 0 and "2 passed" in output, output
        assert "[deadline]" not in output
    else:
        assert "[deadline] test_inner.py::test_that_may_hang %s" % reason in output, output
        # where its threads stood, shown while the test still hung
        assert re.search(r'File ".*test_inner.py", line \d+ in test_that_may_hang', output), output
        if ending == "test failed":
            assert status == 1 and "1 failed, 1 passed" in output, output
            assert "NoProgress: test_inner.py::test_that_may_hang %s" % reason in output, output
        else:
            assert status < 0, output
            assert "[deadline] test_inner.py::test_that_may_hang did not end within %d s" % STALL in output, output
    assert all_gone(mark), "left running: %s" % marked(mark)
