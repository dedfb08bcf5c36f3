"""The watchdog of a pytest process: a process of its own (started by the
plugin support.deadline), so that no lock of the tests' interpreter, not
even one held in a deadlock, can keep it from acting.

While a test runs it samples, from /proc, the process tree of the pytest
process (itself left out): each process's CPU time (/proc/PID/stat, its
reaped children's included) and the bytes it has read and written
(/proc/PID/io). A test makes progress while any of these moves, a process
of the tree starts or ends, or one waits for the disk (state D). One that
makes none for its stall time, or that runs past its wall limit, is told to
end: the watchdog says why (a line on its standard output, for the plugin,
and on its standard error), sends TELL to the pytest process (whose
faulthandler then shows where each thread stands, and whose handler raises
in the test), and kills the processes the test started. A test that has not
ended the stall time after that is beyond help: its whole run is killed.

It reads its orders from standard input, a line each:
  start STALL WALL TEST    watch TEST (seconds as decimals); answered
                           STARTED once it knows the processes that are
                           the session's, not the test's
  stop                     the test has ended
and ends when its input ends or the pytest process is gone. Standard
library only: it runs under any interpreter, with -I."""

import os
import select
import signal
import sys
import time

TELL = signal.SIGUSR2
STARTED = "started"
# Seconds for the watchdog to answer an order: its interpreter may still be
# starting on a busy machine.
ANSWER_SECONDS = 60
# The longest between two samples; shorter stall times sample more often.
SAMPLE_SECONDS = 1.0


def read(path):
    with open(path, "rb") as f:
        return f.read().decode("ascii", "replace")


def stat_fields(pid):
    """(parent, start time, state, CPU ticks with reaped children's) of a
    process, or None when it has gone."""
    try:
        # the command name may hold spaces and parentheses: the fields follow the last ")"
        fields = read("/proc/%d/stat" % pid).rsplit(")", 1)[1].split()
    except (OSError, IndexError):
        return None
    return int(fields[1]), int(fields[19]), fields[0], sum(int(f) for f in fields[11:15])  # utime ... cstime


def children(pid):
    """The children of a process, from each of its threads' list; None where
    the kernel keeps no such lists."""
    try:
        threads = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return []
    found = []
    for thread in threads:
        try:
            found += [int(child) for child in read("/proc/%d/task/%s/children" % (pid, thread)).split()]
        except FileNotFoundError:
            if os.path.exists("/proc/%d/task/%s" % (pid, thread)):
                return None  # no children lists in this kernel
        except OSError:
            pass
    return found


def all_children():
    """{parent: [children]} of every process, from all of /proc."""
    table = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            fields = stat_fields(int(entry))
            if fields:
                table.setdefault(fields[0], []).append(int(entry))
    return table


def io_bytes(pid):
    """rchar + wchar of /proc/PID/io, None where it cannot be read."""
    try:
        counters = dict(line.split(":", 1) for line in read("/proc/%d/io" % pid).splitlines() if ":" in line)
        return int(counters["rchar"]) + int(counters["wchar"])
    except (OSError, KeyError, ValueError):
        return None


def descendants(root, left_out):
    """The pids of `root` and all its descendants, without the process
    `left_out` and its own descendants."""
    table = None
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        if pid == left_out:
            continue
        found.append(pid)
        below = children(pid) if table is None else None
        if below is None:
            table = table or all_children()
            below = table.get(pid, [])
        todo += below
    return found


class Sample:
    """The tree's counters at one moment: {(pid, start time): (ticks, io)},
    and whether any of its processes waits for the disk."""

    def __init__(self, root, left_out):
        self.counters = {}
        self.on_disk = False
        for pid in descendants(root, left_out):
            fields = stat_fields(pid)
            if fields:
                _, started, state, ticks = fields
                self.counters[pid, started] = (ticks, io_bytes(pid))
                self.on_disk = self.on_disk or state == "D"

    def processes(self):
        return set(self.counters)


class Watch:
    """One test being watched."""

    def __init__(self, stall, wall, test, sample):
        self.stall, self.wall, self.test = stall, wall, test
        self.started = self.progressed = time.monotonic()
        self.before = sample.processes()  # the session's own, not the test's
        self.last = sample
        self.told = None  # when it was told to end

    def observe(self, sample, now):
        if sample.counters != self.last.counters or sample.on_disk:
            self.progressed = now
        self.last = sample

    def overdue(self, now):
        """Why the test must end, or None."""
        if now - self.progressed >= self.stall:
            below = len(self.last.counters) - 1
            return ("%s made no progress for %.0f s: neither its process nor the %d below it used CPU time or "
                    "did I/O" % (self.test, now - self.progressed, below))
        if now - self.started >= self.wall:
            return "%s is still running after %.0f s, the wall limit of a test" % (self.test, now - self.started)
        return None


def say(stream, line):
    stream.write(line + "\n")
    stream.flush()


def kill(pids):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def tell(watch, target, now):
    """Says why the test must end, shows its threads and kills what it started."""
    reason = watch.overdue(now)
    say(sys.stdout, reason)
    say(sys.stderr, "\n[deadline] %s; where the test's threads stand:" % reason)
    os.kill(target, TELL)
    sample = Sample(target, os.getpid())
    kill(pid for pid, started in sample.processes() - watch.before if pid != target)
    watch.told = now


def give_up(watch, target):
    """The test did not end once told: its run is killed, with everything it started."""
    say(sys.stderr, "[deadline] %s did not end within %.0f s of being told to: its run is killed"
        % (watch.test, watch.stall))
    sample = Sample(target, os.getpid())
    kill([target] + [pid for pid, _ in sample.processes() if pid != target])


def main():
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # Ctrl-C is for the tests; the watchdog ends with them
    target = os.getppid()
    orders = sys.stdin.fileno()
    pending = b""
    watch = None
    while True:
        interval = min(SAMPLE_SECONDS, watch.stall / 4) if watch else 5 * SAMPLE_SECONDS
        if select.select([orders], [], [], interval)[0]:
            chunk = os.read(orders, 4096)
            if not chunk:
                return
            pending += chunk
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                words = line.decode("utf-8", "replace").split(" ", 3)
                if words[0] == "start":
                    watch = Watch(float(words[1]), float(words[2]), words[3], Sample(target, os.getpid()))
                    say(sys.stdout, STARTED)
                elif words[0] == "stop":
                    watch = None
        if os.getppid() != target:
            return  # the pytest process is gone
        if watch is None:
            continue
        now = time.monotonic()
        watch.observe(Sample(target, os.getpid()), now)
        if watch.told is not None:
            if now - watch.told >= watch.stall:
                give_up(watch, target)
                return
        elif watch.overdue(now):
            tell(watch, target, now)


if __name__ == "__main__":
    main()
