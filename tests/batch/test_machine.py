"""The cores and memory this machine lets the tool use, read from fake
/proc and /sys trees: control groups of cgroup v2, v1, both or none, their
CPU quotas and memory limits (also those of the groups above), and an
address-space limit."""

import os

import pytest

from support.fifos import returned_without_waiting
from talvaro_inspect.machine import GiB, Roots, available_memory, usable_cores

MiB = 1 << 20
MEMINFO = "MemTotal:       24000000 kB\nMemAvailable:   %d kB\nSwapTotal: 0 kB\n" % (22 * GiB // 1024)
LIMITS = ("Limit                     Soft Limit           Hard Limit           Units     \n"
          "Max stack size            8388608              unlimited            bytes     \n"
          "Max address space         %s            unlimited            bytes     \n")
STATUS = "Name:\tpython3\nVmPeak:\t  %d kB\nVmSize:\t  %d kB\n" % (GiB // 1024 + 10, GiB // 1024)
UNLIMITED_V1 = "9223372036854771712\n"  # what cgroup v1 gives for no limit

# What a hybrid machine lists: v1 hierarchies, and v2 (mounted at unified/).
V1_AND_V2 = "9:name=systemd:/\n4:memory:/box\n2:cpu,cpuacct:/box\n0::/box\n"

# /proc/self/cgroup and the files below /sys/fs/cgroup -> MiB available
# (None: MemAvailable's 22 GiB), the cores of the CPU quota (None: no quota)
TREES = [
    ("none", None, {}, None, None),
    ("v2", "0::/site/box\n", {"site/box/memory.max": "%d\n" % (300 * MiB), "site/box/memory.current": "%d\n" % (100 * MiB),
                              "site/box/cpu.max": "150000 100000\n"}, 200, 2),
    ("v2 without limits", "0::/box\n", {"box/memory.max": "max\n", "box/memory.current": "4096\n",
                                        "box/cpu.max": "max 100000\n"}, None, None),
    ("v2, the group above limits more", "0::/site/box\n", {
        "site/box/memory.max": "%d\n" % GiB, "site/box/memory.current": "0\n",
        "site/memory.max": "%d\n" % (500 * MiB), "site/memory.current": "%d\n" % (400 * MiB),
        "site/box/cpu.max": "800000 100000\n", "site/cpu.max": "100000 100000\n"}, 100, 1),
    ("v1", "4:memory:/x\n2:cpu,cpuacct:/x\n1:name=systemd:/\n", {
        "memory/x/memory.limit_in_bytes": "%d\n" % (300 * MiB), "memory/x/memory.usage_in_bytes": "%d\n" % (100 * MiB),
        "memory/memory.limit_in_bytes": UNLIMITED_V1, "memory/memory.usage_in_bytes": "%d\n" % (5 * GiB),
        "cpu,cpuacct/x/cpu.cfs_quota_us": "150000\n", "cpu,cpuacct/x/cpu.cfs_period_us": "100000\n"}, 200, 2),
    ("v1 with the cpu link", "3:cpu,cpuacct:/x\n", {
        "cpu/x/cpu.cfs_quota_us": "50000\n", "cpu/x/cpu.cfs_period_us": "100000\n"}, None, 1),
    ("v1 without limits", "4:memory:/x\n2:cpu:/x\n", {
        "memory/x/memory.limit_in_bytes": UNLIMITED_V1, "memory/x/memory.usage_in_bytes": "%d\n" % GiB,
        "cpu/x/cpu.cfs_quota_us": "-1\n", "cpu/x/cpu.cfs_period_us": "100000\n"}, None, None),
    # a container whose own group is the mount point: its path below the
    # host's root is not there
    ("v1 in a container", "4:memory:/docker/0123abcd\n", {
        "memory/memory.limit_in_bytes": "%d\n" % (300 * MiB), "memory/memory.usage_in_bytes": "%d\n" % (50 * MiB)},
     250, None),
    ("v1 and v2, v1 limits", V1_AND_V2, {
        "memory/box/memory.limit_in_bytes": "%d\n" % (300 * MiB), "memory/box/memory.usage_in_bytes": "0\n",
        "cpu/box/cpu.cfs_quota_us": "100000\n", "cpu/box/cpu.cfs_period_us": "100000\n"}, 300, 1),
    ("v1 and v2, v2 limits", V1_AND_V2, {
        "memory/box/memory.limit_in_bytes": UNLIMITED_V1, "memory/box/memory.usage_in_bytes": "0\n",
        "unified/box/memory.max": "%d\n" % (700 * MiB), "unified/box/memory.current": "%d\n" % (100 * MiB),
        "unified/box/cpu.max": "100000 100000\n"}, 600, 1),
]


def fake_tree(root, cgroup, files, limits="unlimited"):
    """A /proc and a /sys under root; returns their Roots."""
    proc, sys = root / "proc", root / "sys"
    written = {"proc/meminfo": MEMINFO, "proc/self/limits": LIMITS % limits, "proc/self/status": STATUS}
    if cgroup is not None:
        written["proc/self/cgroup"] = cgroup
    written.update({os.path.join("sys/fs/cgroup", name): text for name, text in files.items()})
    for name, text in written.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(text)
    return Roots(proc=str(proc), sys=str(sys))


def affinity():
    return len(os.sched_getaffinity(0))


@pytest.mark.parametrize("name, cgroup, files, available, cores", TREES, ids=[tree[0] for tree in TREES])
def test_the_limits_of_the_control_groups(tmp_path, name, cgroup, files, available, cores):
    roots = fake_tree(tmp_path, cgroup, files)
    assert available_memory(roots) == (22 * GiB if available is None else available * MiB)
    assert usable_cores(roots) == min(affinity(), cores or affinity())


@pytest.mark.parametrize("limit, available", [
    ("unlimited", 22 * GiB),
    (str(4 * GiB), 3 * GiB),          # 4 GiB less the 1 GiB the process maps
    (str(GiB // 2), 0),               # less than it maps already: nothing left
])
def test_an_address_space_limit_counts_what_the_process_maps(tmp_path, limit, available):
    assert available_memory(fake_tree(tmp_path, None, {}, limits=limit)) == available


def test_the_smallest_of_the_figures_counts(tmp_path):
    roots = fake_tree(tmp_path, "0::/box\n", {"box/memory.max": "%d\n" % (2 * GiB), "box/memory.current": "0\n"},
                      limits=str(4 * GiB))
    assert available_memory(roots) == 2 * GiB


def test_without_proc_nothing_is_known(tmp_path):
    assert available_memory(Roots(proc=str(tmp_path / "proc"), sys=str(tmp_path / "sys"))) is None
    assert usable_cores(Roots(proc=str(tmp_path / "proc"), sys=str(tmp_path / "sys"))) == affinity()


def test_a_fifo_in_the_tree_is_no_figure(tmp_path):
    """The files of /proc and /sys are read without ever waiting on them."""
    roots = fake_tree(tmp_path, None, {})
    os.unlink(tmp_path / "proc" / "meminfo")
    os.mkfifo(tmp_path / "proc" / "meminfo")
    assert returned_without_waiting(tmp_path / "proc" / "meminfo", available_memory, roots) is None
