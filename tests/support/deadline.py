"""A pytest plugin (registered in the root conftest): the deadline of every
test. A test fails when neither its process nor any process below it has
used CPU time or done I/O for `test_deadline` seconds (it hangs; a slow one
still makes progress), or when it runs for `test_wall_limit` seconds (it
hangs busily); both are stated in pytest.ini. The watchdog that decides is
a process of its own (support/watchdog.py): a deadlock that holds the
interpreter lock is caught too. It shows where each thread stands
(faulthandler, which needs no lock either), kills the processes the test
started and raises NoProgress in the test; a test that does not end then
has its whole run killed."""

import faulthandler
import fcntl
import os
import select
import signal
import subprocess
import sys

import pytest

from support import watchdog

# Beyond the watchdog's own limits: in this process, should the watchdog be
# gone, a test that hangs still ends its run.
BACKSTOP_SECONDS = 60
# What the sanitizer runs preload into the tests' interpreter: not needed by
# the watchdog.
NOT_INHERITED = ("LD_PRELOAD", "PYTHONMALLOC", "ASAN_OPTIONS", "UBSAN_OPTIONS")


class NoProgress(BaseException):
    """The watchdog's verdict on the test that runs: it made no progress
    for its stall time, or ran past the wall limit. A BaseException, so
    that the test's own `except Exception` does not take it for its own."""


class Deadline:
    """The watchdog process and this process's side of it."""

    def __init__(self, stall, wall, output):
        self.stall, self.wall, self.output = stall, wall, output
        env = {name: value for name, value in os.environ.items() if name not in NOT_INHERITED}
        self.watchdog = subprocess.Popen([sys.executable, "-I", watchdog.__file__], stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, stderr=output, env=env)
        reasons = self.watchdog.stdout.fileno()
        fcntl.fcntl(reasons, fcntl.F_SETFL, fcntl.fcntl(reasons, fcntl.F_GETFL) | os.O_NONBLOCK)
        self.test = None
        self.verdict = None  # the reason the running test was told to end
        signal.signal(watchdog.TELL, self.told)
        # shows every thread, then lets the handler above run
        faulthandler.register(watchdog.TELL, file=output, all_threads=True, chain=True)

    def order(self, line):
        try:
            self.watchdog.stdin.write((line + "\n").encode("utf-8", "replace"))
            self.watchdog.stdin.flush()
        except OSError:  # the watchdog is gone: the backstop still holds
            pass

    def start(self, test):
        self.test, self.verdict = test, None
        self.order("start %r %r %s" % (self.stall, self.wall, test.replace("\n", " ")))
        self.answer()
        faulthandler.dump_traceback_later(self.wall + self.stall + BACKSTOP_SECONDS, exit=True, file=self.output)

    def stop(self):
        faulthandler.cancel_dump_traceback_later()
        self.order("stop")
        self.test = None

    def answer(self):
        """Waits for the watchdog to say it has started watching (a process
        the test starts is then the test's); not at all once it is gone."""
        reasons = self.watchdog.stdout.fileno()
        answer = b""
        while not answer.endswith(b"\n"):
            if not select.select([reasons], [], [], watchdog.ANSWER_SECONDS)[0]:
                return
            chunk = os.read(reasons, 4096)
            if not chunk:
                return
            answer += chunk

    def told(self, signum, frame):
        __tracebackhide__ = True  # the test's own frames are the ones to see
        try:
            reason = os.read(self.watchdog.stdout.fileno(), 65536).decode("utf-8", "replace").strip()
        except BlockingIOError:
            reason = "the watchdog sent its signal without a reason"
        if self.test is not None:
            self.verdict = reason
            raise NoProgress(reason)

    def close(self):
        faulthandler.unregister(watchdog.TELL)
        signal.signal(watchdog.TELL, signal.SIG_DFL)
        try:
            self.watchdog.stdin.close()
        except OSError:
            pass
        self.watchdog.wait()
        self.watchdog.stdout.close()


_deadline = []  # the session's Deadline


def pytest_addoption(parser):
    parser.addini("test_deadline", "seconds a test may go without any CPU time or I/O in its processes; then "
                  "every thread's stack is shown and the test fails")
    parser.addini("test_wall_limit", "seconds a test may run however busy it is; then every thread's stack is "
                  "shown and the test fails")


def limit(config, name):
    value = config.getini(name)
    if not value:
        raise pytest.UsageError("%s is not set: pytest.ini states the deadlines of the tests" % name)
    return float(value)


def pytest_configure(config):
    # standard error as it was before pytest captured it
    output = open(os.dup(sys.stderr.fileno()), "w")
    _deadline.append(Deadline(limit(config, "test_deadline"), limit(config, "test_wall_limit"), output))


def pytest_unconfigure(config):
    if _deadline:
        _deadline.pop().close()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_protocol(item):
    deadline = _deadline[0]
    deadline.start(item.nodeid)
    try:
        yield
    finally:
        deadline.stop()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    """A test that caught NoProgress and went on is failed all the same."""
    outcome = yield
    report = outcome.get_result()
    verdict = _deadline[0].verdict if _deadline else None
    if verdict and report.passed and call.when == "call":
        report.outcome = "failed"
        report.longrepr = "NoProgress (caught by the test): " + verdict
