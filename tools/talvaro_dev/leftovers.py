"""Running a command so that nothing it leaves behind goes unnoticed.

This process becomes the command's child subreaper: whatever process the
command starts and abandons, in whatever session, comes back to this one
instead of to init, so that every process of the run stays below it. The
command gets temporary folders of its own: where this process may (root),
the command runs in a mount namespace of its own in which /tmp and
/dev/shm are folders of the run's, so that whatever the run writes there,
through TMPDIR or by a name written in the code, is the run's and nobody
else's; elsewhere it gets its folder through TMPDIR only.

Once the command has ended, each process still running below this one and
each entry left in the run's folders is listed, then killed or removed:
either fails the run. Stopped by SIGINT or SIGTERM, the command is passed
the signal and given STOP_SECONDS to end; then every process below this
one is killed, the folders are removed, and the exit status is 128 + the
signal's number."""

import ctypes
import os
import pwd
import shutil
import signal
import subprocess
import sys
import tempfile
import time

PR_SET_CHILD_SUBREAPER = 36
CLONE_NEWNS = 0x00020000
MS_BIND, MS_REC, MS_PRIVATE = 1 << 12, 1 << 14, 1 << 18
SYSTEM_TMP = "/tmp"
SHARED_MEMORY = "/dev/shm"
PREFIX = "talvaro-run-"
# Seconds for the processes that are ending as the command ends to be gone;
# what still runs then was left behind.
SETTLE_SECONDS = 10
# Seconds for the command to end once it has been passed SIGINT or SIGTERM.
STOP_SECONDS = 60
STOPPED = 128  # plus the signal's number: the exit status of a stopped run
# The signals that stop a run.
STOPPING = (signal.SIGINT, signal.SIGTERM)

_libc = ctypes.CDLL(None, use_errno=True)


def _check(result, what):
    if result != 0:
        number = ctypes.get_errno()
        raise OSError(number, "%s: %s" % (what, os.strerror(number)))


def become_subreaper():
    """Makes this process the child subreaper of everything below it."""
    _check(_libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), "prctl(PR_SET_CHILD_SUBREAPER)")


# -- processes -----------------------------------------------------------------

def standing():
    """{pid: (parent, state, process group)} of every process there is now."""
    found = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry, "rb") as stat:
                    # the command name may hold spaces and parentheses: the fields follow the last ")"
                    fields = stat.read().rsplit(b")", 1)[1].split()
            except (OSError, IndexError):  # gone
                continue
            found[int(entry)] = (int(fields[1]), fields[0].decode(), int(fields[2]))
    return found


def ended(state):
    """Whether a process in `state` has ended (a zombie has)."""
    return state in ("Z", "X")


def descendants(pid, depth=None):
    """The processes below `pid` that have not ended; with `depth` 1, only
    its children."""
    now = standing()
    below = {}
    for child, (parent, _, _) in now.items():
        below.setdefault(parent, []).append(child)
    if depth == 1:
        return sorted(child for child in below.get(pid, []) if not ended(now[child][1]))
    found, todo = [], list(below.get(pid, []))
    while todo:
        child = todo.pop()
        if not ended(now[child][1]):
            found.append(child)
        todo += below.get(child, [])
    return sorted(found)


def describe(pid):
    """A process as a line: its id, its user and its command line."""
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as cmdline:
            command = cmdline.read().replace(b"\0", b" ").decode("utf-8", "replace").strip()
        user = os.stat("/proc/%d" % pid).st_uid
    except OSError:
        return "%d (gone)" % pid
    try:
        user = pwd.getpwuid(user).pw_name
    except KeyError:
        pass
    return "%d %s %s" % (pid, user, command or "(no command line)")


def reap():
    """Waits for every child of this process that has ended."""
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def kill_below(pid, reaping=False):
    """Kills every process below `pid` until none is left (a process that
    forks meanwhile is caught on the next round); with `reaping`, waits for
    this process's own children among them. Returns once none is left or
    STOP_SECONDS have passed."""
    deadline = time.monotonic() + STOP_SECONDS
    while True:
        living = descendants(pid)
        if not living or time.monotonic() > deadline:
            return
        for child in living:
            try:
                os.kill(child, signal.SIGKILL)
            except ProcessLookupError:
                pass
        time.sleep(0.05)
        if reaping:
            reap()


def settle(seconds=SETTLE_SECONDS):
    """Reaps this process's children as they end until nothing runs below
    it or `seconds` have passed; what runs then."""
    deadline = time.monotonic() + seconds
    while True:
        reap()
        living = descendants(os.getpid())
        if not living or time.monotonic() > deadline:
            return living
        time.sleep(0.1)


# -- folders -------------------------------------------------------------------

class Folders:
    """The run's temporary folders: one in the system's temporary folder,
    and one in /dev/shm where that is a tmpfs. Each is made of a private
    folder holding the folder the run sees, which is open to every user as
    /tmp is (sticky), for the tests that run programs as another user.

    A folder in `keep` that lies in /tmp or /dev/shm (the project's own
    clone may) stays where it is in the mount namespace: the entry of /tmp
    or /dev/shm that holds it is mounted at its name in the run's folder."""

    def __init__(self, keep=()):
        self.made = []  # the private folders, to remove
        self.kept = {}  # the run's folder -> the names in it that are mounted from outside
        self.tmp = self._make(tempfile.gettempdir(), SYSTEM_TMP, keep)
        self.shm = self._make(SHARED_MEMORY, SHARED_MEMORY, keep) if shared_memory_is_tmpfs() else None

    def _make(self, parent, seen, keep):
        private = tempfile.mkdtemp(prefix=PREFIX, dir=parent)
        self.made.append(private)
        os.chmod(private, 0o711)
        folder = os.path.join(private, "tmp")
        os.mkdir(folder)
        os.chmod(folder, 0o1777)
        names = {os.path.relpath(path, seen).split(os.sep)[0] for path in map(os.path.abspath, keep)
                 if path.startswith(seen + os.sep)}
        for name in names:
            os.mkdir(os.path.join(folder, name))
        self.kept[folder] = sorted(names)
        return folder

    def seen(self):
        """(the folder, where the run sees it) of each, in the mount namespace."""
        pairs = [(self.tmp, SYSTEM_TMP)]
        if self.shm:
            pairs.append((self.shm, SHARED_MEMORY))
        return pairs

    def enter_namespace(self):
        """In the command's process, before it runs: a mount namespace of
        its own, in which the run's folders are /tmp and /dev/shm."""
        _check(_libc.unshare(CLONE_NEWNS), "unshare(CLONE_NEWNS)")
        _check(_libc.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None), "mount --make-rprivate /")
        for folder, seen in self.seen():
            for name in self.kept[folder]:
                _check(_libc.mount(os.path.join(seen, name).encode(), os.path.join(folder, name).encode(), None,
                                   MS_BIND | MS_REC, None), "mount --rbind %s" % os.path.join(seen, name))
            _check(_libc.mount(folder.encode(), seen.encode(), None, MS_BIND | MS_REC, None),
                   "mount --rbind %s" % seen)

    def left(self, namespace):
        """What is left in the run's folders, a line each: its name as the
        run saw it, and how many files and folders it holds."""
        lines = []
        for folder, seen in self.seen():
            shown = seen if namespace else folder
            for name in sorted(set(os.listdir(folder)) - set(self.kept[folder])):
                path = os.path.join(folder, name)
                inside = sum(len(dirs) + len(files) for _, dirs, files in os.walk(path)) \
                    if os.path.isdir(path) and not os.path.islink(path) else 0
                lines.append("%s%s" % (os.path.join(shown, name), " (%d inside)" % inside if inside else ""))
        return lines

    def remove(self):
        # the folders mounted from outside are mounted in the command's
        # namespace only: here they are the empty folders made for them
        for private in self.made:
            shutil.rmtree(private, ignore_errors=True)


def shared_memory_is_tmpfs():
    try:
        with open("/proc/self/mounts") as mounts:
            return any(line.split()[1:3] == [SHARED_MEMORY, "tmpfs"] for line in mounts if len(line.split()) > 2)
    except OSError:
        return False


# -- the run -------------------------------------------------------------------

class Stop(BaseException):
    """SIGINT or SIGTERM reached this process."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


def signal_name(signum):
    return signal.Signals(signum).name


def run(command, env, say, keep=()):
    """Runs `command` (an argument list) in `env`, as the module's text
    says, the folders `keep` in their place; `say(line)` prints a line of
    the run's own. Returns the exit status: the command's, 1 when it passed
    but left something behind, or STOPPED + the signal that stopped it."""
    become_subreaper()
    folders = Folders(keep)
    running = []  # the command, while it runs

    def stop(signum, frame):
        if running:
            os.kill(running[0], signum)
        if not stopping:
            stopping.append(signum)
            raise Stop(signum)

    stopping = []
    previous = {signum: signal.signal(signum, stop) for signum in STOPPING}
    try:
        try:
            namespace = can_make_a_namespace(folders)
            say("temporary folders: %s" % (", ".join("%s as %s" % pair for pair in folders.seen()) if namespace
                                            else folders.tmp + " (TMPDIR)"))
            # a signal that comes while the command starts is taken once it has: then it is passed on
            signal.pthread_sigmask(signal.SIG_BLOCK, STOPPING)
            try:
                process = start(command, env, folders, namespace)
                running.append(process.pid)
            finally:
                signal.pthread_sigmask(signal.SIG_UNBLOCK, STOPPING)
            status = wait_for(process.pid)
            running.clear()
            process.returncode = code = os.waitstatus_to_exitcode(status)
            return check_what_is_left(code if code >= 0 else STOPPED - code, folders, namespace, say)
        except Stop as stopped:
            return end_stopped(running, stopped.signum, say)
    finally:
        for signum, handler in previous.items():
            signal.signal(signum, handler)
        folders.remove()


def can_make_a_namespace(folders):
    """Whether a child of this process can enter the run's mount namespace
    (root can)."""
    child = os.fork()
    if child == 0:
        try:
            folders.enter_namespace()
        except BaseException:
            os._exit(1)
        os._exit(0)
    return os.waitpid(child, 0)[1] == 0


def start(command, env, folders, namespace):
    """The command's process, in the run's mount namespace when
    `namespace`, else with the run's folder as TMPDIR. It gets the signals
    that this process holds back while it starts."""
    def prepare():
        signal.pthread_sigmask(signal.SIG_UNBLOCK, STOPPING)
        if namespace:
            folders.enter_namespace()

    return subprocess.Popen(command, env=dict(env, TMPDIR=SYSTEM_TMP if namespace else folders.tmp),
                            preexec_fn=prepare)


def wait_for(pid, deadline=None):
    """Reaps each child of this process as it ends until `pid` has: its wait
    status; None once `deadline` (time.monotonic) has passed."""
    while True:
        if deadline is None:
            done, status = os.waitpid(-1, 0)
        else:
            done, status = os.waitpid(-1, os.WNOHANG)
            if done == 0:
                if time.monotonic() > deadline:
                    return None
                time.sleep(0.05)
                continue
        if done == pid:
            return status


def end_stopped(running, signum, say):
    """The command was stopped: it has STOP_SECONDS to end, then everything
    still running below this process is killed."""
    if running:
        say("stopped by %s: the run has %d s to end" % (signal_name(signum), STOP_SECONDS))
        if wait_for(running[0], time.monotonic() + STOP_SECONDS) is None:
            say("the run did not end within %d s: it is killed" % STOP_SECONDS)
        running.clear()
    left = settle(0)
    if left:
        say("ended %d processes still running: %s" % (len(left), "; ".join(describe(pid) for pid in left)))
    kill_below(os.getpid(), reaping=True)
    say("stopped by %s" % signal_name(signum))
    return STOPPED + signum


def check_what_is_left(code, folders, namespace, say):
    """Lists, kills and removes what the ended command left: the exit
    status of the run."""
    processes = [describe(pid) for pid in settle()]
    kill_below(os.getpid(), reaping=True)
    files = folders.left(namespace)
    for line in processes:
        say("left running: " + line)
    for line in files:
        say("left in the temporary folder: " + line)
    if not namespace:
        say("no mount namespace here: what the run wrote into %s or %s by name was not looked for"
            % (SYSTEM_TMP, SHARED_MEMORY))
    if processes or files:
        say("FAILED: the run left %d processes running and %d entries in its temporary folders"
            % (len(processes), len(files)))
        return code or 1
    say("the run left no process running and nothing in its temporary folders")
    return code


def main():
    """python3 -m talvaro_dev.leftovers COMMAND ARG...: the command run as
    the module's text says, in the current folder."""
    if len(sys.argv) < 2:
        raise SystemExit("usage: python3 -m talvaro_dev.leftovers COMMAND [ARG...]")
    return run(sys.argv[1:], dict(os.environ), lambda line: print("[leftovers]", line, flush=True),
               keep=[os.getcwd()])


if __name__ == "__main__":
    sys.exit(main())
