"""Start-up of the nannies of a machine's Dask workers, so that the worker
processes share one copy of the networks:

    dask-worker tcp://SCHEDULER:8786 --nworkers N --nthreads 1 --memory-limit 0 \\
        --preload-nanny talvaro_inspect.dasknanny \\
        --preload talvaro_inspect.daskworker --talvaro-networks DIR [--talvaro-threads T]

runs in the dask-worker process, which holds the machine's N nannies,
before any of them starts its worker process. Once for them all, it imports
the module from DIR (the worker preload's option), runs each network once
with OpenCV on one thread (worker.warm_up: OpenCV's thread pool never
starts in this process), and has Dask fork the worker processes from this
one instead of spawning them afresh (distributed.worker.multiprocessing-
method: fork). Each worker process then starts with the networks in
memory, shared with the others until written, which it only does in the
networks' buffers; a worker that Dask restarts is forked again.

It plans OpenCV's threads in each worker process: T, else the cores this
process may use shared among the N worker processes (one each when N is
the number of cores), and logs that plan. A machine whose memory cannot
hold the networks and N workers (its memory available, estimated as the
local batch does) stops the start with that message.

Dask's nanny measures a worker's memory by its resident set, which counts
the shared networks in every worker: --memory-limit 0 keeps it from
pausing or restarting workers for memory they share.
"""

from __future__ import annotations

import logging
from typing import Any

import dask

from talvaro_inspect import machine
from talvaro_inspect.errors import CannotFit, NetworksError
from talvaro_inspect.running import daskworker, footprint, planning, worker
from talvaro_inspect.wording import plural

logger = logging.getLogger("distributed.preloading")


def worker_options(nanny: Any) -> daskworker.Options:
    """The options of talvaro_inspect.daskworker, from the nanny's arguments
    for its worker's preloads (one list for all, or one per preload)."""
    argv = list(nanny.preload_argv or [])
    if argv and isinstance(argv[0], (list, tuple)):
        preloads = list(nanny.preload or [])
        index = preloads.index(daskworker.PRELOAD) if daskworker.PRELOAD in preloads else 0
        argv = list(argv[index]) if index < len(argv) else []
    return daskworker.options(argv)


def plan_for(nanny: Any, threads: int | None) -> tuple[str, int]:
    """What the machine runs, in words ('15 worker processes x 1 OpenCV
    thread (...)'), and OpenCV's threads in each worker process. Raises
    CannotFit when its memory cannot hold the networks and them."""
    processes = max(1, len(type(nanny)._instances))
    here = machine.this_machine()
    needs = footprint.estimate(worker_options(nanny).networks)
    if here.available is not None and needs.needed(processes, forked=True) > here.available:
        raise planning.asked_too_much(here, needs, processes, "--nworkers", forked=True)
    each, shared = planning.threads_of_each(here, processes, threads)
    why = "as asked (--talvaro-threads)" if threads else "%s on this machine%s" % (plural(here.cores, "core"), shared)
    return "%d worker process%s x %s (%s)" % (processes, "" if processes == 1 else "es",
                                              plural(each, "OpenCV thread"), why), each


def dask_setup(nanny: Any) -> None:
    """Once for all the nannies of this process (worker.this_process): the
    networks loaded and run, the threads planned, and Dask made to fork."""
    if worker.this_process.nanny_started:
        return
    worker.this_process.nanny_started = True
    options = worker_options(nanny)
    try:
        line, threads = plan_for(nanny, options.threads)
    except CannotFit as exc:
        logger.error("talvaro: %s", exc)  # before Dask's traceback of the nanny that failed to start
        raise
    try:
        worker.load(options.networks)
    except NetworksError as exc:
        # Each worker process then fails to load them itself, and says why.
        logger.error("talvaro: the networks do not load here: %s", exc)
        return
    worker.set_threads(1)
    worker.warm_up()
    worker.plan_threads(threads)
    dask.config.set({"distributed.worker.multiprocessing-method": "fork"})
    logger.info("talvaro: %s, forked once the networks have run", line)
