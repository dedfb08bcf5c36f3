"""The worker preload of a Dask machine, under the name its users give on
the dask-worker command line (inspector/README.md):

    dask-worker tcp://SCHEDULER:8786 --nthreads 1 \\
        --preload talvaro_inspect.daskworker --talvaro-networks DIR [--talvaro-threads T]

This module only keeps that name working: Dask looks up its `dask_setup`
(a click command that takes the options), which is
talvaro_inspect.running.daskworker's (what it does is said there).
"""

from talvaro_inspect.running.daskworker import dask_setup

__all__ = ["dask_setup"]
