"""Put first on PYTHONPATH of a batch run or of a Dask worker, this runs at
the start of every process of it: a worker handed a photograph whose name
begins with "held" waits until the file named by TALVARO_RELEASE exists
(HOLD_SECONDS at most), then inspects it as usual; every other photograph
is inspected at once. A test holds a batch in its middle so, for as long as
it needs to."""

import os
import time

from talvaro_inspect import worker

RELEASE = os.environ["TALVARO_RELEASE"]
HOLD_SECONDS = 600  # a test that never releases leaves no process waiting for ever

_inspect = worker.inspect


def inspect(path):
    if os.path.basename(path).startswith("held"):
        deadline = time.monotonic() + HOLD_SECONDS
        while not os.path.exists(RELEASE) and time.monotonic() < deadline:
            time.sleep(0.05)
    return _inspect(path)


worker.inspect = inspect
