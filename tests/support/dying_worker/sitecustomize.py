"""Put first on PYTHONPATH of a batch run, this runs at the start of every
process of it: a worker process handed a photograph whose name begins with
"die-signal-N" kills itself with signal N, one whose name begins with
"die-exit-N" ends at once with exit status N, one whose name begins with
"hang" writes its process id to the file named by HANGING (when set) and
then waits for ever; every other photograph is inspected as usual.

While it starts, before it says it has loaded the networks:
- when DIE_AT_START names a folder, a worker process that can remove one
  of the files in it kills itself with SIGKILL: as many workers die at the
  start as the folder holds files;
- when WORKER_STARTS names a folder, each worker process takes the next
  number there (a file named 0, 1, ... holding its process id), and the
  letter of START_PATTERN at that number says what it does: L loads as
  usual (so does every number past the pattern), D kills itself at once,
  A kills itself once the file BATCH_OUTPUT (the batch's standard output)
  has a line more than when the worker started (another worker's answer
  has been reported), W waits for ever."""

import contextlib
import os
import re
import signal
import time

from talvaro_inspect.running import worker

_inspect = worker.inspect
_load = worker.load
_batch = os.getpid()  # the workers are forked from the batch process


def inspect(task, *args, **kwargs):
    how = re.match(r"die-(signal|exit)-(\d+)", os.path.basename(task.photograph))
    if how and how.group(1) == "signal":
        os.kill(os.getpid(), int(how.group(2)))
    elif how:
        os._exit(int(how.group(2)))
    elif os.path.basename(task.photograph).startswith("hang"):
        if os.environ.get("HANGING"):
            with open(os.environ["HANGING"], "w") as note:
                note.write(str(os.getpid()))
        while True:
            signal.pause()
    return _inspect(task, *args, **kwargs)


def start_number(folder):
    """The first number free in `folder`, taken with this process's id."""
    number = 0
    while True:
        try:
            taken = os.open(os.path.join(folder, str(number)), os.O_WRONLY | os.O_CREAT | os.O_EXCL)
        except FileExistsError:
            number += 1
            continue
        os.write(taken, str(os.getpid()).encode())
        os.close(taken)
        return number


def lines(path):
    with open(path, "rb") as text:
        return text.read().count(b"\n")


def start_as_told(folder):
    """What START_PATTERN says this worker does as it starts."""
    pattern = os.environ.get("START_PATTERN", "")
    number = start_number(folder)
    how = pattern[number] if number < len(pattern) else "L"
    if how == "A":
        seen = lines(os.environ["BATCH_OUTPUT"])
        while lines(os.environ["BATCH_OUTPUT"]) <= seen:
            time.sleep(0.01)
    if how in "AD":
        os.kill(os.getpid(), signal.SIGKILL)
    while how == "W":
        signal.pause()


def load(networks):
    if os.getpid() != _batch:
        tokens = os.environ.get("DIE_AT_START")
        if tokens:
            for token in os.listdir(tokens):
                with contextlib.suppress(FileNotFoundError):  # another worker took it
                    os.remove(os.path.join(tokens, token))
                    os.kill(os.getpid(), signal.SIGKILL)
        if os.environ.get("WORKER_STARTS"):
            start_as_told(os.environ["WORKER_STARTS"])
    return _load(networks)


worker.inspect = inspect
worker.load = load
