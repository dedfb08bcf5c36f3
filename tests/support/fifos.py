"""Calls that must never wait on a FIFO, run so that a call that does
fails its test instead of hanging the suite."""

import os
import threading

DEADLINE = 30  # seconds: a call that does not wait ends in well under one, even on a busy machine


def returned_without_waiting(fifo, call, *args, deadline=DEADLINE):
    """What call(*args) returns, run on a thread of its own (what it raises
    is raised here). When it is still running after `deadline` seconds, as
    a call waiting on the FIFO `fifo` for a writer is, the FIFO gets a
    writer that closes at once (the call then reads an empty file and ends)
    and AssertionError says that it waited."""
    outcome = {}

    def run():
        try:
            outcome["returned"] = call(*args)
        except BaseException as exc:  # raised again on the test's thread
            outcome["raised"] = exc

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(deadline)
    if thread.is_alive():
        try:
            os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
        except OSError:  # no reader has it open: the call waits elsewhere
            pass
        thread.join(deadline)
        raise AssertionError("%s waited on the FIFO %s" % (getattr(call, "__name__", call), fifo))
    if "raised" in outcome:
        raise outcome["raised"]
    return outcome["returned"]
