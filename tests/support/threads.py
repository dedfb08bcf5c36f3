"""Threads that a test starts and waits for within a deadline."""

import sys
import threading
import time
import traceback

# Longer than any thread test takes on the slowest build (the sanitizers).
JOIN_SECONDS = 120


def run_threads(threads, seconds=JOIN_SECONDS):
    """Starts `threads` and waits for them all, at most `seconds` in total.
    A thread still running then fails the test with the stack of every
    thread of the process."""
    for thread in threads:
        thread.start()
    end = time.monotonic() + seconds
    for thread in threads:
        thread.join(max(0.0, end - time.monotonic()))
    running = [thread.name for thread in threads if thread.is_alive()]
    if running:
        raise AssertionError("%s still running after %d s:\n%s" % (", ".join(running), seconds, thread_stacks()))


def thread_stacks():
    """Where every thread of this process stands."""
    names = {thread.ident: thread.name for thread in threading.enumerate()}
    return "\n".join("thread %s:\n%s" % (names.get(ident, ident), "".join(traceback.format_stack(frame)))
                     for ident, frame in sys._current_frames().items())
