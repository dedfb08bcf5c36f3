"""A PostgreSQL server of its own for the tests and the benchmarks: Debian's
PostgreSQL 15, its cluster made by initdb in a temporary folder, run as an
unprivileged user when this process is root (PostgreSQL refuses to run as
root, and CI runs as root), listening on 127.0.0.1 on a free port with its
socket in that folder, stopped and removed at the end.

    with PostgresServer() as server:
        url = server.create_database("review_1")   # postgresql://nobody@127.0.0.1:PORT/review_1
"""

import grp
import os
import pwd
import shutil
import signal
import socket
import subprocess
import tempfile
import time

BINARIES = "/usr/lib/postgresql/15/bin"
USER, GROUP = "nobody", "nogroup"   # who the server runs as when this process is root
# How long the server may take to start or to stop (a busy CI machine is slow).
START_SECONDS = 120
STOP_SECONDS = 60
# For tests: nothing waits for the disk (a test's cluster is thrown away).
FAST = {"fsync": "off", "synchronous_commit": "off", "full_page_writes": "off"}


def unavailable():
    """Why no server can be started here, or None when one can."""
    for name in ("initdb", "postgres"):
        if not os.access(os.path.join(BINARIES, name), os.X_OK):
            return "PostgreSQL 15 is not installed (%s/%s): tools/setup-machine --tests installs it" % (
                BINARIES, name)
    if os.geteuid() == 0 and not shutil.which("setpriv"):
        return "running PostgreSQL as %s needs setpriv (util-linux)" % USER
    return None


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class PostgresServer:
    """One PostgreSQL server in a temporary folder; `settings` are passed
    to it as -c NAME=VALUE (FAST for tests)."""

    def __init__(self, settings=None):
        self.settings = dict(settings or {})
        self.folder = None
        self.process = None
        self.port = None
        self.user = USER if os.geteuid() == 0 else pwd.getpwuid(os.geteuid()).pw_name

    # -- as the user ----------------------------------------------------------

    def _as_user(self, args):
        if os.geteuid() != 0:
            return list(args)
        return ["setpriv", "--reuid=" + USER, "--regid=" + GROUP, "--clear-groups", "--"] + list(args)

    def _hand_over(self, path):
        if os.geteuid() == 0:
            os.chown(path, pwd.getpwnam(USER).pw_uid, grp.getgrnam(GROUP).gr_gid)

    # -- life -----------------------------------------------------------------

    def start(self):
        why = unavailable()
        if why:
            raise RuntimeError(why)
        self.folder = tempfile.mkdtemp(prefix="talvaro-postgres-", dir="/tmp")
        os.chmod(self.folder, 0o755)
        self._hand_over(self.folder)
        data = os.path.join(self.folder, "data")
        sockets = os.path.join(self.folder, "sockets")
        os.mkdir(sockets, 0o755)
        self._hand_over(sockets)
        made = subprocess.run(self._as_user([os.path.join(BINARIES, "initdb"), "-D", data, "-U", self.user,
                                             "--auth=trust", "--encoding=UTF8", "--no-locale", "--no-sync"]),
                              cwd=self.folder, capture_output=True, text=True, timeout=START_SECONDS)
        if made.returncode:
            raise RuntimeError("initdb failed:\n%s%s" % (made.stdout, made.stderr))
        for attempt in range(5):
            self.port = free_port()
            if self._run(data, sockets):
                return self
        raise RuntimeError("PostgreSQL did not start:\n%s" % self.log())

    def _run(self, data, sockets):
        """Starts the server on self.port; whether it accepts connections
        (False when it ended, such as when another took the port first)."""
        settings = dict(self.settings, listen_addresses="127.0.0.1", port=str(self.port),
                        unix_socket_directories=sockets, max_connections="100")
        args = [os.path.join(BINARIES, "postgres"), "-D", data]
        for name, value in settings.items():
            args += ["-c", "%s=%s" % (name, value)]
        log = open(os.path.join(self.folder, "server.log"), "ab")
        try:
            # in this process's group: a Ctrl-C that stops the tests stops it too
            self.process = subprocess.Popen(self._as_user(args), cwd=self.folder, stdin=subprocess.DEVNULL,
                                            stdout=log, stderr=log)
        finally:
            log.close()
        deadline = time.monotonic() + START_SECONDS
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                return False
            if self._accepts():
                return True
            time.sleep(0.1)
        self.stop()
        raise RuntimeError("PostgreSQL did not accept connections within %d s:\n%s" % (START_SECONDS, self.log()))

    def _accepts(self):
        import psycopg

        try:
            psycopg.connect(self.url("postgres"), connect_timeout=5).close()
        except psycopg.OperationalError:
            return False
        return True

    def log(self):
        try:
            with open(os.path.join(self.folder, "server.log"), encoding="utf-8", errors="replace") as log:
                return log.read()
        except (OSError, TypeError):
            return ""

    def stop(self):
        """Stops the server (a fast shutdown, else a kill) and removes its folder."""
        if self.process is not None and self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
            try:
                self.process.wait(STOP_SECONDS)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(STOP_SECONDS)
        self.process = None
        if self.folder:
            shutil.rmtree(self.folder, ignore_errors=True)
            self.folder = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # -- databases ------------------------------------------------------------

    def url(self, database):
        return "postgresql://%s@127.0.0.1:%d/%s" % (self.user, self.port, database)

    def create_database(self, name):
        """A new, empty database `name` on the server; its URL."""
        import psycopg
        from psycopg import sql

        with psycopg.connect(self.url("postgres"), autocommit=True) as connection:
            connection.execute(sql.SQL("CREATE DATABASE {}").format(sql.Identifier(name)))
        return self.url(name)
