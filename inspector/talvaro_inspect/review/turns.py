"""Changes that take turns: the threads of one server process behind a
lock, and, where the database lets one writer in at a time (SQLite), the
server's processes behind a POSIX record lock on one shared open file.

The database would make a second writer wait too, but by sleeping and
trying again; a lock the kernel hands on lets the next change start the
moment one ends. The kernel also lets go of the record lock when its
holder ends, however it ends, so a process killed in a change holds up
no other.
"""

from __future__ import annotations

import contextlib
import fcntl
import os
import tempfile
import threading
from collections.abc import Iterator


class Turns:
    """Turns of the changes of this process, and, with `shared` (a file
    descriptor every server process inherited), of every process."""

    def __init__(self, shared: int | None = None):
        self.threads = threading.Lock()
        self.shared = shared

    @contextlib.contextmanager
    def turn(self) -> Iterator[None]:
        """Holds the turn for the block. A record lock belongs to the
        process, not the thread: one thread at a time asks for it."""
        with self.threads:
            if self.shared is None:
                yield
                return
            fcntl.lockf(self.shared, fcntl.LOCK_EX)
            try:
                yield
            finally:
                fcntl.lockf(self.shared, fcntl.LOCK_UN)


def shared_turns() -> Turns:
    """Turns shared by this process and the ones it forks from now on: the
    lock is taken on a file that no folder names (gone with the last
    process that holds it open)."""
    descriptor, path = tempfile.mkstemp(prefix="talvaro-review-turns-")
    os.unlink(path)
    return Turns(descriptor)
