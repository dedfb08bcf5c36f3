"""How many worker processes a local batch starts and how many OpenCV
threads each one runs, from the machine's cores and memory and the
networks' footprint, before anything is loaded.

OpenCV's threads speed one detection up far less than the cores they take
(on 15 cores, 15 threads make a YOLOv4 detection 4.6 times faster), so by
default every core runs a worker of its own with one thread: as many
workers as the cores this process may use, at most one per photograph,
and no more than fit in 80% of the memory available. Cores left over when
there are fewer workers are shared among them as threads.
"""

from __future__ import annotations

from dataclasses import dataclass

from talvaro_inspect.errors import CannotFit
from talvaro_inspect.machine import PLANNED_SHARE, Machine, gib
from talvaro_inspect.running.footprint import Footprint
from talvaro_inspect.wording import plural

@dataclass(frozen=True)
class Plan:
    """The worker processes and the OpenCV threads of each, and why."""

    workers: int
    threads: int
    reason: str

    def description(self) -> str:
        """'15 worker processes x 1 OpenCV thread', 'this process with 15 OpenCV threads'."""
        threads = plural(self.threads, "OpenCV thread")
        if self.workers == 1:
            return "this process with " + threads
        return "%d worker processes x %s" % (self.workers, threads)


def workers_that_fit(footprint: Footprint, memory: int, forked: bool = False) -> int:
    """The most workers whose batch needs at most `memory` bytes (0 when not
    even the one of a run in this process fits); with `forked`, of workers
    that are all forked (Footprint.needed)."""
    count = max(0, (memory - footprint.shared) // footprint.per_worker) if footprint.per_worker else 0
    if count >= 2 or forked:
        return int(count)
    return 1 if footprint.needed(1) <= memory else 0


def _memory_text(footprint: Footprint) -> str:
    return "about %s for the networks, %s more a worker" % (gib(footprint.shared), gib(footprint.per_worker))


def threads_of_each(machine: Machine, workers: int, threads: int | None) -> tuple[int, str]:
    """The threads of each of `workers` (`threads` when asked for, else the
    cores shared among them), and what to say of them when the cores are
    shared."""
    if threads:
        return threads, ""
    share = max(1, machine.cores // workers)
    return share, (", the %s shared among them" % plural(machine.cores, "core") if share > 1 < workers else "")


def _available(machine: Machine) -> int:
    """The memory available on `machine`, which a refusal for want of it
    knows."""
    if machine.available is None:
        raise ValueError("the memory available is not known: nothing is refused for want of it")
    return machine.available


def asked_too_much(machine: Machine, footprint: Footprint, workers: int, option: str = "--workers",
                   forked: bool = False) -> CannotFit:
    """The refusal of `workers` that do not fit, which `option` asked for
    (`forked`: see Footprint.needed)."""
    available = _available(machine)
    fit = workers_that_fit(footprint, available, forked)
    return CannotFit("%s %d needs about %s of memory (%s), but %s are available: %s"
                     % (option, workers, gib(footprint.needed(workers, forked)), _memory_text(footprint),
                        gib(available), "at most %d fit" % fit if fit else "not even one worker fits"),
                     asked=True)


def _networks_too_large(machine: Machine, footprint: Footprint) -> CannotFit:
    needed, available = footprint.needed(1), _available(machine)
    if needed <= available:
        return CannotFit("the networks need about %s of memory to inspect, more than %d%% of the %s available; "
                         "--workers 1 lets them use all of it"
                         % (gib(needed), 100 * PLANNED_SHARE, gib(available)), asked=False)
    return CannotFit("the networks need about %s of memory to inspect, but %s are available"
                     % (gib(needed), gib(available)), asked=False)


def plan_workers(machine: Machine, footprint: Footprint, photographs: int,
                 workers: int | None = None, threads: int | None = None) -> Plan:
    """The plan for `photographs` to inspect. `workers` and `threads` are
    the command line's --workers and --threads (None: chosen here). Raises
    CannotFit when the batch would need more memory than is available (for
    the default: more than PLANNED_SHARE of it)."""
    photographs = max(1, photographs)
    asked_threads, capped = threads, ""
    if threads and threads > machine.cores:  # OpenCV's thread pool would not start more anyway
        threads, capped = machine.cores, "; --threads %d cut to the %s this process may use" % (
            threads, plural(machine.cores, "core"))
    if workers is not None:
        count = min(workers, photographs)
        if machine.available is not None and footprint.needed(count) > machine.available:
            raise asked_too_much(machine, footprint, count)
        reason = "as asked (--workers %d)" % workers
        if count < workers:
            reason += ", one per photograph to inspect"
        per_worker, sharing = threads_of_each(machine, count, threads)
        return Plan(count, per_worker, reason + sharing + capped)

    by_cores = max(1, machine.cores // threads) if threads else machine.cores
    if machine.available is None:
        fit, memory = by_cores, "; memory available unknown"
    else:
        fit = workers_that_fit(footprint, int(PLANNED_SHARE * machine.available))
        if fit == 0:
            raise _networks_too_large(machine, footprint)
        memory = " (%s, within %d%% of the %s available)" % (_memory_text(footprint), 100 * PLANNED_SHARE,
                                                             gib(machine.available))
    count = min(by_cores, photographs, fit)
    if count == by_cores:
        reason = ("one per %d cores (--threads %d)" % (threads, asked_threads or threads) if threads and threads > 1
                  else "one per core this process may use (%d)" % machine.cores)
    elif count == photographs:
        reason = "one per photograph to inspect"
    else:
        reason = "as many as fit in memory"
    per_worker, sharing = threads_of_each(machine, count, threads)
    if count == fit and machine.available is not None:
        return Plan(count, per_worker, reason + memory + sharing + capped)
    if machine.available is not None:
        memory = "; memory for %s%s" % (plural(fit, "worker"), memory)
    return Plan(count, per_worker, reason + sharing + memory + capped)
