"""Put first on PYTHONPATH of a batch run, this runs at the start of every
process of it: a worker process handed a photograph whose name begins with
"die-signal-N" kills itself with signal N, one whose name begins with
"die-exit-N" ends at once with exit status N; every other photograph is
inspected as usual."""

import os
import re

from talvaro_inspect import worker

_inspect = worker.inspect


def inspect(path):
    how = re.match(r"die-(signal|exit)-(\d+)", os.path.basename(path))
    if how and how.group(1) == "signal":
        os.kill(os.getpid(), int(how.group(2)))
    elif how:
        os._exit(int(how.group(2)))
    return _inspect(path)


worker.inspect = inspect
