"""What this machine lets the tool use: the cores this process may run on
and the memory available, each also within the limits of the process's
control groups (a container; cgroup v2, v1 or both) and, for memory, its
address-space limit (ulimit -v); and a process's proportional set size.

Standard library only, Linux's /proc and /sys (Roots: the real ones, or a
tree made for a test): where they are missing the figures are None
(memory) or what os reports (cores).
"""

from __future__ import annotations

import math
import os
from dataclasses import dataclass

from talvaro_inspect.regular_file import open_regular

GiB = 1 << 30
# Of the memory available, what a batch plans to use by default: for its
# workers (running.planning) and for the decodes of the damage check.
PLANNED_SHARE = 0.8


def gib(size: int) -> str:
    """A number of bytes in GiB, as the tool writes it: '2.6 GiB'."""
    return "%.1f GiB" % (size / GiB)


@dataclass(frozen=True)
class Machine:
    """The cores this process may use and the bytes of memory available to
    it (None when unknown)."""

    cores: int
    available: int | None


@dataclass(frozen=True)
class Roots:
    """Where the figures are read: the folders that stand for /proc and
    /sys."""

    proc: str = "/proc"
    sys: str = "/sys"

    def cgroup(self, *names: str) -> str:
        """A path below the control groups' mount point (/sys/fs/cgroup)."""
        return os.path.join(self.sys, "fs", "cgroup", *names)


SYSTEM = Roots()


@dataclass(frozen=True)
class Group:
    """The folder of a control group, of cgroup v2 or v1 (`version`)."""

    folder: str
    version: int


# The files of a group's limits, by cgroup version: its memory limit and
# what it uses; its CPU quota and period (v2: both in cpu.max).
MEMORY_FILES = {2: ("memory.max", "memory.current"), 1: ("memory.limit_in_bytes", "memory.usage_in_bytes")}
CPU_FILES = {2: ("cpu.max",), 1: ("cpu.cfs_quota_us", "cpu.cfs_period_us")}


def _read(path: str) -> str | None:
    try:
        with open_regular(path) as f:
            return f.read().decode("ascii", errors="replace")
    except OSError:
        return None


def _with_groups_above(top: str, relative: str) -> list[str]:
    """The folder of the group at `relative` below the hierarchy's mount
    point `top`, and of each group above it, innermost first. (In a
    container the mount point may be its own group, whose folder below it
    does not exist: the walk up reaches it.)"""
    folders = []
    relative = relative.strip().strip("/")
    while True:
        folders.append(os.path.join(top, relative) if relative else top)
        if not relative:
            return folders
        relative = os.path.dirname(relative)


def _control_groups(controller: str, roots: Roots) -> list[Group]:
    """The groups of this process that can limit `controller` ("memory",
    "cpu"), each with the groups above it, innermost first: those of cgroup
    v2 (mounted at /sys/fs/cgroup, or at /sys/fs/cgroup/unified beside v1)
    and of the v1 hierarchy of the controller (mounted at
    /sys/fs/cgroup/CONTROLLER, or named after all its controllers, such as
    cpu,cpuacct). None without control groups (an empty list)."""
    groups = []
    for line in (_read(os.path.join(roots.proc, "self", "cgroup")) or "").splitlines():
        fields = line.split(":", 2)
        if len(fields) != 3:
            continue
        hierarchy, controllers, relative = fields
        if hierarchy == "0" and not controllers:
            tops = [(roots.cgroup(), 2), (roots.cgroup("unified"), 2)]
        elif controller in controllers.split(","):
            tops = [(roots.cgroup(name), 1) for name in dict.fromkeys([controller, controllers])]
        else:
            continue
        groups += [Group(folder, version) for top, version in tops for folder in _with_groups_above(top, relative)]
    return groups


def _group_core_limit(group: Group) -> int | None:
    """The cores a group's CPU quota amounts to (v2: cpu.max "QUOTA
    PERIOD"; v1: cpu.cfs_quota_us, -1 for none, and cpu.cfs_period_us)."""
    fields = " ".join((_read(os.path.join(group.folder, name)) or "") for name in CPU_FILES[group.version]).split()
    if len(fields) != 2:
        return None
    try:
        quota, period = int(fields[0]), int(fields[1])
    except ValueError:  # "max": no quota
        return None
    if quota <= 0 or period <= 0:
        return None
    return max(1, math.ceil(quota / period))


def _group_memory_left(group: Group) -> int | None:
    """What a group's memory limit leaves: the limit less what the group
    uses (v2: memory.max, "max" for none, and memory.current; v1:
    memory.limit_in_bytes, a huge number for none, and
    memory.usage_in_bytes)."""
    limit, used = ((_read(os.path.join(group.folder, name)) or "").strip() for name in MEMORY_FILES[group.version])
    if not limit.isdigit() or not used.isdigit():
        return None
    return max(0, int(limit) - int(used))


def _kilobytes(path: str, key: str) -> int | None:
    """A figure in kB of a /proc file of "KEY: VALUE kB" lines
    (/proc/meminfo "MemAvailable:", /proc/self/status "VmSize:"), in bytes."""
    for line in (_read(path) or "").splitlines():
        fields = line.split()
        if fields[:1] == [key] and len(fields) >= 2 and fields[1].isdigit():
            return int(fields[1]) * 1024
    return None


def _address_space_left(roots: Roots) -> int | None:
    """What the address-space limit of this process (RLIMIT_AS, ulimit -v:
    "Max address space" of /proc/self/limits) leaves: the limit less what
    the process maps already (VmSize of /proc/self/status). None without a
    limit."""
    limit = None
    for line in (_read(os.path.join(roots.proc, "self", "limits")) or "").splitlines():
        if line.startswith("Max address space"):
            soft = line[len("Max address space"):].split()[:1]
            limit = int(soft[0]) if soft and soft[0].isdigit() else None
    if limit is None:
        return None
    mapped = _kilobytes(os.path.join(roots.proc, "self", "status"), "VmSize:") or 0
    return max(0, limit - mapped)


def usable_cores(roots: Roots = SYSTEM) -> int:
    """The cores this process may run on (its affinity, as taskset sets it),
    within its control groups' CPU quotas."""
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 1)
    limits = [limit for limit in map(_group_core_limit, _control_groups("cpu", roots)) if limit]
    return max(1, min([cores] + limits))


def available_memory(roots: Roots = SYSTEM) -> int | None:
    """The bytes of memory available for new work: MemAvailable of
    /proc/meminfo, within what the control groups' memory limits and the
    address-space limit leave."""
    figures = [_kilobytes(os.path.join(roots.proc, "meminfo"), "MemAvailable:"), _address_space_left(roots)]
    figures += map(_group_memory_left, _control_groups("memory", roots))
    known = [figure for figure in figures if figure is not None]
    return min(known) if known else None


def this_machine(roots: Roots = SYSTEM) -> Machine:
    return Machine(usable_cores(roots), available_memory(roots))


def proportional_set_size(pid: int | str = "self") -> int | None:
    """A process's proportional set size in bytes (Pss of
    /proc/PID/smaps_rollup): its private memory plus its share of the
    memory it shares with other processes, such as forked workers sharing
    the networks. None when it cannot be read."""
    return _kilobytes(os.path.join(SYSTEM.proc, str(pid), "smaps_rollup"), "Pss:")
