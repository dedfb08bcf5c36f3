"""Start-up of a Dask worker that inspects photographs:

    dask-worker tcp://SCHEDULER:8786 --nthreads 1 \\
        --preload talvaro_inspect.daskworker --talvaro-networks DIR [--talvaro-threads T]

imports the module in the worker process, with DIR (this machine's network
folder) as the current directory, before the worker takes any task (a
worker process forked by a nanny that ran talvaro_inspect.dasknanny has it
already). A worker whose networks do not load logs why, and its first task
stops the batch with that message. OpenCV runs T threads in the worker
process: by default those talvaro_inspect.dasknanny planned, else OpenCV's
own choice (all cores).
"""

from __future__ import annotations

import os
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

import click

from talvaro_inspect.errors import NetworksError
from talvaro_inspect.module import NETWORK_FILES_COUNTED
from talvaro_inspect.running import worker

# The name dask-worker's --preload gives this start-up: the entry module
# talvaro_inspect.daskworker, which hands over to this one.
PRELOAD = "talvaro_inspect.daskworker"


@click.command()
@click.option("--talvaro-networks", required=True,
              type=click.Path(exists=True, file_okay=False),
              help="folder holding the %s on this machine" % NETWORK_FILES_COUNTED)
@click.option("--talvaro-threads", type=click.IntRange(min=1),
              help="OpenCV threads in each worker process (default: as talvaro_inspect.dasknanny planned them, "
                   "else OpenCV's own choice)")
def dask_setup(dask_worker: Any, talvaro_networks: str, talvaro_threads: int | None = None) -> None:
    networks = os.path.abspath(talvaro_networks)
    try:
        worker.load(networks)
    except NetworksError as exc:
        # The worker still joins the cluster: its first task stops the batch
        # with this message.
        worker.set_worker_networks(networks, str(exc))
        raise
    worker.set_worker_networks(networks)
    threads = talvaro_threads or worker.planned_threads()
    if threads:
        worker.set_threads(threads)


@dataclass(frozen=True)
class Options:
    """What dask_setup is given: the worker's network folder, and OpenCV's
    threads in each worker process (None: not asked for)."""

    networks: str
    threads: int | None


def options(argv: Sequence[str]) -> Options:
    """The options dask_setup takes, read from a worker's preload arguments
    (those of the command line after its options)."""
    params = dask_setup.make_context("dask_setup", list(argv), allow_extra_args=False).params
    return Options(params["talvaro_networks"], params["talvaro_threads"])
