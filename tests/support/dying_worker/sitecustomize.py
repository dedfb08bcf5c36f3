"""Put first on PYTHONPATH of a batch run, this runs at the start of every
process of it: a worker process handed a photograph whose name begins with
"die-signal-N" kills itself with signal N, one whose name begins with
"die-exit-N" ends at once with exit status N, one whose name begins with
"hang" writes its process id to the file named by HANGING (when set) and
then waits for ever; every other photograph is inspected as usual. When DIE_AT_START names a folder, a worker process
that can remove one of the files in it kills itself with SIGKILL while it
starts, before it says it has loaded the networks: as many workers die at
the start as the folder holds files."""

import contextlib
import os
import re
import signal

from talvaro_inspect import worker

_inspect = worker.inspect
_load = worker.load
_batch = os.getpid()  # the workers are forked from the batch process


def inspect(path):
    how = re.match(r"die-(signal|exit)-(\d+)", os.path.basename(path))
    if how and how.group(1) == "signal":
        os.kill(os.getpid(), int(how.group(2)))
    elif how:
        os._exit(int(how.group(2)))
    elif os.path.basename(path).startswith("hang"):
        if os.environ.get("HANGING"):
            with open(os.environ["HANGING"], "w") as note:
                note.write(str(os.getpid()))
        while True:
            signal.pause()
    return _inspect(path)


def load(networks):
    tokens = os.environ.get("DIE_AT_START")
    if tokens and os.getpid() != _batch:
        for token in os.listdir(tokens):
            with contextlib.suppress(FileNotFoundError):  # another worker took it
                os.remove(os.path.join(tokens, token))
                os.kill(os.getpid(), signal.SIGKILL)
    return _load(networks)


worker.inspect = inspect
worker.load = load
