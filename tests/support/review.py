"""talvaro-review run as a user runs it, for tests: ReviewServer starts the
command on a summary folder in a session of its own, reads the address it
prints, and can send it a signal, kill it and start it again on the same
port. Its standard output and error go to files without a name (read with
.stdout() and .stderr()), so that nothing it writes can ever block it, and
nothing is left of them once they are closed, however the test ends."""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import urllib.parse

import httpx
import pytest

from support import paths
from support.batch import tool_env
from support.sessions import end_session, group_gone, living_children, run_in_session, start_in_session
from talvaro_inspect.wording import printable

LAUNCHER = os.path.join(paths.INSPECTOR, "talvaro-review")
# Seconds for the command to load a summary and print its address, or to end
# once signalled: generous, for a busy machine; never a measure of speed.
START_SECONDS = 120
STOP_SECONDS = 60
ADDRESS = re.compile(r"open (http://\S+)")


class ServerEnded(AssertionError):
    """The command ended before it printed an address."""


class ReviewServer:
    """A talvaro-review process. `url` is its address without the token
    (no trailing slash), `token` the token in the address it printed (None
    when it needs none), `opened` that whole address."""

    def __init__(self, summary_dir, *args, env=None, token=None):
        self.args = [str(summary_dir), *map(str, args)]
        self.env = env or tool_env()
        self.given_token = token  # the token of a --token-file, which the command does not print
        self.out = self.err = None
        self.said = ("", "")  # what the command wrote, kept once its files are closed
        self.process = None
        self.starts = 0
        self.url = self.opened = self.token = None
        self.start(self.args)

    def start(self, args):
        self.starts += 1
        self.close_output()
        self.out, self.err = tempfile.TemporaryFile(), tempfile.TemporaryFile()
        self.process = start_in_session([LAUNCHER, *args], stdin=subprocess.DEVNULL, stdout=self.out,
                                        stderr=self.err, env=self.env)
        deadline = time.monotonic() + START_SECONDS
        while True:
            found = ADDRESS.search(self.stdout())
            if found:
                break
            if self.process.poll() is not None:
                said = self.stdout() + self.stderr()
                self.close()
                raise ServerEnded("talvaro-review ended with %s before it printed an address:\n%s"
                                  % (self.process.returncode, said))
            if time.monotonic() > deadline:
                self.close()
                raise AssertionError("talvaro-review printed no address in %d seconds" % START_SECONDS)
            time.sleep(0.05)
        self.opened = found.group(1)
        parts = urllib.parse.urlsplit(self.opened)
        self.url = "%s://%s" % (parts.scheme, parts.netloc)
        token = urllib.parse.parse_qs(parts.query).get("token")
        self.token = token[0] if token and not token[0].startswith("<") else self.given_token

    @property
    def port(self):
        return urllib.parse.urlsplit(self.url).port

    def stdout(self):
        """What the command (as last started) has written to its standard
        output, also once the server is closed."""
        return written(self.out) if self.out is not None else self.said[0]

    def stderr(self):
        """What the command (as last started) has written to its standard
        error, also once the server is closed."""
        return written(self.err) if self.err is not None else self.said[1]

    def close_output(self):
        if self.out is not None and self.err is not None:
            self.said = (written(self.out), written(self.err))
        for output in (self.out, self.err):
            if output is not None:
                output.close()
        self.out = self.err = None

    def send(self, how):
        """Sends `how` to the command itself."""
        self.process.send_signal(how)

    def wait(self, seconds=STOP_SECONDS):
        """The command's exit status, once it has ended."""
        return self.process.wait(timeout=seconds)

    def kill(self, how=signal.SIGKILL):
        """Sends `how` and waits for the command to end, and every process
        it started with it: its exit status."""
        self.send(how)
        status = self.wait()
        assert group_gone(self.process.pid), "processes of talvaro-review outlived it"
        return status

    def workers(self):
        """The processes answering for the command."""
        return living_children(self.process.pid)

    def restart(self):
        """Starts the command again with the same arguments, on the same
        port (the one it took, when it was given none)."""
        if self.process.poll() is None:
            self.kill()
        args = self.args if "--port" in self.args else [*self.args, "--port", str(self.port)]
        self.start(args)

    def client(self, token=True, **options):
        """An httpx client of the server (with its token, as a program
        sends it, unless token=False)."""
        headers = dict(options.pop("headers", {}))
        if token and self.token:
            headers["authorization"] = "Bearer " + self.token
        return httpx.Client(base_url=self.url, headers=headers, timeout=STOP_SECONDS, **options)

    def close(self):
        if self.process is not None:   # its workers too, should they have outlived it
            end_session(self.process)
        self.close_output()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def written(output):
    """What a file the command writes holds, read without moving the offset
    that the command shares with this process."""
    return os.pread(output.fileno(), os.fstat(output.fileno()).st_size, 0).decode("utf-8", "replace")


def add_reviewer(summary_dir, reviewers, name):
    """`name` added to the reviewers file `reviewers` by talvaro-review
    --add-reviewer, as a user adds one: the token it printed once, on its
    one line (the name as the sign-off shows it)."""
    done = run_in_session([LAUNCHER, str(summary_dir), "--reviewers", str(reviewers), "--add-reviewer", name],
                          START_SECONDS, env=tool_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert done.returncode == 0, done.stderr
    (line,) = done.stdout.splitlines()
    assert line.startswith("%s's token (give it to them; the file keeps only its SHA-256): " % printable(name)), line
    return line.rsplit(" ", 1)[1]


def inspect_site(networks, folder, pictures=None):
    """The painted photographs of support.batch.SITE (or `pictures`: name
    below the site -> picture) written into folder/site and inspected by
    talvaro-inspect with its summary in folder/summary: (site, summary)."""
    from support.batch import SITE, run_tool, write_picture

    site, summary = os.path.join(str(folder), "site"), os.path.join(str(folder), "summary")
    for relative, name in (pictures or SITE).items():
        write_picture(os.path.join(site, relative), name)
    done = run_tool("--networks", networks, "-r", "--summary", summary, site)
    assert done.returncode == 0, done.stderr
    return site, summary


@pytest.fixture(scope="module")
def batch(networks, tmp_path_factory):
    """(site folder, summary folder) of one batch of the painted site, for
    the tests of a module (a module may define its own from other
    pictures)."""
    return inspect_site(networks, tmp_path_factory.mktemp("batch"))


@pytest.fixture()
def summary(batch, tmp_path):
    """A copy of the batch's summary folder: a store of its own for each
    test."""
    copy = tmp_path / "summary"
    shutil.copytree(batch[1], copy)
    return copy
