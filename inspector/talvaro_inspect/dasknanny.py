"""The nanny preload of a Dask machine, under the name its users give on the
dask-worker command line (inspector/README.md):

    dask-worker tcp://SCHEDULER:8786 --nworkers N --nthreads 1 --memory-limit 0 \\
        --preload-nanny talvaro_inspect.dasknanny \\
        --preload talvaro_inspect.daskworker --talvaro-networks DIR [--talvaro-threads T]

This module only keeps that name working: Dask looks up its `dask_setup`,
which is talvaro_inspect.running.dasknanny's (what it does is said there).
"""

from talvaro_inspect.running.dasknanny import dask_setup

__all__ = ["dask_setup"]
