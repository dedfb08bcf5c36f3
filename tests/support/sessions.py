"""Commands that a test starts in a session of their own, so that every
process they start (the tool's workers, a shell's children) can be ended
with them: a command that outlives its timeout, or a test that fails while
it runs, leaves nothing running."""

import contextlib
import os
import signal
import subprocess
import threading
import time

from talvaro_dev import leftovers

# Seconds to collect what a command wrote once its session has been ended;
# only a process that left the session can hold its pipes open longer.
DRAIN_SECONDS = 30
# Seconds for killed processes to be gone.
SETTLE_SECONDS = 60
# An environment variable that marks the processes of one test: whatever
# they start inherits it, whichever session it is in.
MARK = "TALVARO_TEST_MARK"


def start_in_session(command, **popen_options):
    """subprocess.Popen of `command` in a new session (and so a process
    group of its own, whose id is the process's id)."""
    return subprocess.Popen(command, start_new_session=True, **popen_options)


def end_session(process, how=signal.SIGKILL):
    """Sends `how` to every process of the session `process` leads, then
    waits for `process` and closes its pipes. The group is signalled before
    its leader is waited for: until then its id cannot name another group."""
    with contextlib.suppress(ProcessLookupError):
        os.killpg(process.pid, how)
    for stream in (process.stdin, process.stdout, process.stderr):
        if stream:
            with contextlib.suppress(OSError):
                stream.close()
    process.wait()


def rest_of_output(process, timeout):
    """(the rest of what `process` writes to its standard output, and to its
    standard error when that is a pipe of its own: else None) once it has
    ended, within `timeout` seconds. Unlike communicate(), which reads the
    pipes themselves, it reads through the streams, so that what a readline()
    of the test has read ahead into a stream's buffer is not lost."""
    streams = [stream for stream in (process.stdout, process.stderr) if stream is not None]
    texts = {}
    readers = [threading.Thread(target=lambda stream=stream: texts.__setitem__(stream, stream.read()), daemon=True)
               for stream in streams]
    for reader in readers:
        reader.start()
    deadline = time.monotonic() + timeout
    for reader in readers:
        reader.join(max(0.0, deadline - time.monotonic()))
        if reader.is_alive():
            raise subprocess.TimeoutExpired(process.args, timeout)
    process.wait(timeout=max(0.0, deadline - time.monotonic()))
    return texts.get(process.stdout), texts.get(process.stderr)


def run_in_session(command, timeout, input=None, **popen_options):
    """subprocess.run of `command` in a session of its own: the completed
    process. When `timeout` (seconds) passes, or anything is raised while
    it runs (Ctrl-C, the test's deadline), every process of the session is
    killed before the error goes on; a timeout raises TimeoutExpired with
    what the command had written."""
    if input is not None:
        popen_options["stdin"] = subprocess.PIPE
    process = start_in_session(command, **popen_options)
    try:
        out, err = process.communicate(input, timeout=timeout)
    except subprocess.TimeoutExpired:
        print(where_they_stand(process.pid), flush=True)  # shown with the test's failure
        with contextlib.suppress(ProcessLookupError):
            os.killpg(process.pid, signal.SIGKILL)
        try:
            out, err = process.communicate(timeout=DRAIN_SECONDS)
        except subprocess.TimeoutExpired:
            out = err = None
            end_session(process)
        except BaseException:
            end_session(process)
            raise
        raise subprocess.TimeoutExpired(process.args, timeout, out, err) from None
    except BaseException:
        end_session(process)
        raise
    return subprocess.CompletedProcess(process.args, process.returncode, out, err)


def where_they_stand(group, seconds=30):
    """What each process of the process group `group` is doing: its line
    of ps, and the native stack of each of its threads (gdb, where it is
    there), for a command that hung."""
    lines = []
    listed = subprocess.run(["ps", "-o", "pid,ppid,stat,wchan:32,args", "-g", str(group)], capture_output=True,
                            text=True)
    lines.append(listed.stdout)
    for pid in [line.split()[0] for line in listed.stdout.splitlines()[1:] if line.split()]:
        try:
            stacks = subprocess.run(["gdb", "-batch", "-p", pid, "-ex", "thread apply all bt 30"],
                                    capture_output=True, text=True, timeout=seconds)
        except (OSError, subprocess.TimeoutExpired):
            continue
        lines.append("== process %s\n%s" % (pid, "\n".join(line for line in stacks.stdout.splitlines()
                                                              if line.startswith(("Thread", "#")))))
    return "\n".join(lines)


@contextlib.contextmanager
def session_of(process):
    """The block in which `process` (started in a session of its own) runs:
    whatever is raised in it first ends every process of the session."""
    try:
        yield process
    except BaseException:
        end_session(process)
        raise


def marked(mark):
    """The running processes whose environment holds MARK=mark."""
    wanted = ("%s=%s" % (MARK, mark)).encode()
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/environ" % entry, "rb") as environ:
                    if wanted in environ.read().split(b"\0"):
                        found.append(int(entry))
            except OSError:  # gone, or not ours to read
                pass
    return found


def all_gone(mark):
    """True once no process holds the mark (a zombie has ended), waiting at
    most SETTLE_SECONDS."""
    deadline = time.monotonic() + SETTLE_SECONDS
    while marked(mark) and time.monotonic() < deadline:
        time.sleep(0.1)
    return not marked(mark)


def kill_marked(mark):
    """Kills every process that holds the mark."""
    for pid in marked(mark):
        with contextlib.suppress(ProcessLookupError):
            os.kill(pid, signal.SIGKILL)


def living_children(pid):
    """The processes that `pid` started and that have not ended."""
    return leftovers.descendants(pid, depth=1)


def group_gone(group):
    """True once every process of the process group `group` has ended (a
    zombie has), waiting at most SETTLE_SECONDS."""
    def living():
        return [pid for pid, (_, state, of) in leftovers.standing().items()
                if of == group and not leftovers.ended(state)]
    deadline = time.monotonic() + SETTLE_SECONDS
    while living() and time.monotonic() < deadline:
        time.sleep(0.05)
    return not living()
