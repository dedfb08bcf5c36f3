"""What this machine lets the tool use: the cores this process may run on
and the memory available, each also within the limits of the process's
control group (a container); and a process's proportional set size.

Standard library only, Linux's /proc and /sys: where they are missing the
figures are None (memory) or what os reports (cores).
"""

from __future__ import annotations

import math
import os
from dataclasses import dataclass

GiB = 1 << 30
CGROUP_ROOT = "/sys/fs/cgroup"


@dataclass(frozen=True)
class Machine:
    """The cores this process may use and the bytes of memory available to
    it (None when unknown)."""

    cores: int
    available: int | None


def _read(path: str) -> str | None:
    try:
        with open(path, encoding="ascii", errors="replace") as f:
            return f.read()
    except OSError:
        return None


def _control_groups() -> list[str]:
    """The folders of this process's control group (cgroup v2) and of each
    group above it, innermost first; none without cgroup v2."""
    text = _read("/proc/self/cgroup") or ""
    own = next((line[3:] for line in text.splitlines() if line.startswith("0::")), None)
    if own is None:
        return []
    folders = []
    relative = own.strip().strip("/")
    while True:
        folders.append(os.path.join(CGROUP_ROOT, relative) if relative else CGROUP_ROOT)
        if not relative:
            return folders
        relative = os.path.dirname(relative)


def _group_core_limit(folder: str) -> int | None:
    """The cores a group's CPU quota (cpu.max "QUOTA PERIOD") amounts to."""
    fields = (_read(os.path.join(folder, "cpu.max")) or "").split()
    if len(fields) != 2 or fields[0] == "max":
        return None
    try:
        return max(1, math.ceil(int(fields[0]) / int(fields[1])))
    except (ValueError, ZeroDivisionError):
        return None


def _group_memory_left(folder: str) -> int | None:
    """What a group's memory limit leaves (memory.max - memory.current)."""
    limit = (_read(os.path.join(folder, "memory.max")) or "").strip()
    current = (_read(os.path.join(folder, "memory.current")) or "").strip()
    if not limit.isdigit() or not current.isdigit():
        return None
    return max(0, int(limit) - int(current))


def usable_cores() -> int:
    """The cores this process may run on (its affinity, as taskset sets it),
    within its control group's CPU quota."""
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 1)
    limits = [limit for limit in map(_group_core_limit, _control_groups()) if limit]
    return max(1, min([cores] + limits))


def available_memory() -> int | None:
    """The bytes of memory available for new work: MemAvailable of
    /proc/meminfo, within what the control group's limits leave."""
    figures = []
    for line in (_read("/proc/meminfo") or "").splitlines():
        fields = line.split()
        if fields[:1] == ["MemAvailable:"] and len(fields) >= 2 and fields[1].isdigit():
            figures.append(int(fields[1]) * 1024)
    figures += [left for left in map(_group_memory_left, _control_groups()) if left is not None]
    return min(figures) if figures else None


def this_machine() -> Machine:
    return Machine(usable_cores(), available_memory())


def proportional_set_size(pid: int | str = "self") -> int | None:
    """A process's proportional set size in bytes (Pss of
    /proc/PID/smaps_rollup): its private memory plus its share of the
    memory it shares with other processes, such as forked workers sharing
    the networks. None when it cannot be read."""
    for line in (_read("/proc/%s/smaps_rollup" % pid) or "").splitlines():
        fields = line.split()
        if fields[:1] == ["Pss:"] and len(fields) >= 2 and fields[1].isdigit():
            return int(fields[1]) * 1024
    return None
