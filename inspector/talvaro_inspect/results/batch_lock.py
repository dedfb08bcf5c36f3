"""The folder a batch writes its summary and its exports into, held by one
batch at a time, and made ready for it: the earlier run's summary files
and exports removed, and the hidden files of writes that a kill cut short
with them.

The lock is a hidden file in the folder (".talvaro-inspect.lock", flock,
released when the batch's process ends however it ends); the folder
itself is not locked, as a results folder's lock is (commit.py): the
summary may sit among photographs.
"""

from __future__ import annotations

import contextlib
import errno
import fcntl
import os
import re
import shutil

from talvaro_inspect.errors import FolderInUse

LOCK_NAME = ".talvaro-inspect.lock"
# What the tool's own writes leave there when they are cut short: the
# hidden folder the summary files are written into, a hidden file made to
# replace one of them, a hidden folder made to become an export
# (summary_files' and atomic_file's names).
LEFT_BY_A_KILL = re.compile(r"\.(summary|report\.html|coco|yolo|voc)\..+\.tmp\Z")


def usable(directory: str) -> None:
    """OSError, before anything is written, when `directory` cannot become
    a batch's summary folder: another file holds its name, or it (or the
    folder it would be made in) cannot be written."""
    if os.path.lexists(directory) and not os.path.isdir(directory):
        raise NotADirectoryError(errno.ENOTDIR, os.strerror(errno.ENOTDIR), directory)
    existing = os.path.abspath(directory)
    while not os.path.exists(existing):
        existing = os.path.dirname(existing)
    if not os.access(existing, os.W_OK | os.X_OK):
        raise PermissionError(errno.EACCES, os.strerror(errno.EACCES), existing)


class BatchFolder:
    """The lock of one batch on `directory`. `hold` takes it where the
    folder exists (FolderInUse when another batch has it); `make_ready`
    makes the folder, takes the lock if it has not, and removes what an
    earlier run left there (`names`: the summary files and export folders
    this batch will write)."""

    def __init__(self, directory: str):
        self.directory = directory
        self.descriptor: int | None = None

    def hold(self) -> None:
        if self.descriptor is not None or not os.path.isdir(self.directory):
            return
        descriptor = os.open(os.path.join(self.directory, LOCK_NAME), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
        try:
            fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            os.close(descriptor)
            raise FolderInUse(errno.EAGAIN, "another batch is writing its summary or exports there",
                              self.directory) from None
        self.descriptor = descriptor

    def make_ready(self) -> None:
        os.makedirs(self.directory, exist_ok=True)
        self.hold()
        for name in os.listdir(self.directory):
            if LEFT_BY_A_KILL.match(name):
                path = os.path.join(self.directory, name)
                if os.path.isdir(path) and not os.path.islink(path):
                    shutil.rmtree(path, ignore_errors=True)
                else:
                    with contextlib.suppress(FileNotFoundError):
                        os.unlink(path)

    def release(self) -> None:
        if self.descriptor is not None:
            os.close(self.descriptor)
            self.descriptor = None

    def __enter__(self) -> BatchFolder:
        return self

    def __exit__(self, *exc: object) -> None:
        self.release()

