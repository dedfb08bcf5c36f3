"""Start-up of a Dask worker that inspects photographs:

    dask-worker tcp://SCHEDULER:8786 --nthreads 1 \\
        --preload talvaro_inspect.daskworker --talvaro-networks DIR

imports the module in the worker process, with DIR (this machine's network
folder) as the current directory, before the worker takes any task. A
worker whose networks do not load logs why, and its first task stops the
batch with that message.
"""

import os

import click

from talvaro_inspect import worker
from talvaro_inspect.records import NetworksError


@click.command()
@click.option("--talvaro-networks", required=True,
              type=click.Path(exists=True, file_okay=False),
              help="folder holding the seven network files on this machine")
def dask_setup(dask_worker, talvaro_networks):
    networks = os.path.abspath(talvaro_networks)
    try:
        worker.load(networks)
    except NetworksError as exc:
        # The worker still joins the cluster: its first task stops the batch
        # with this message.
        worker.set_worker_networks(networks, str(exc))
        raise
    worker.set_worker_networks(networks)
