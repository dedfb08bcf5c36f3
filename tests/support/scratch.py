"""Folders for tests that write many files and make each one durable: on a
file system held in memory, where fsync costs nothing, so that how long
they take does not depend on the disk (nor on other processes writing
to it). What the files hold, and every call made on them, is the same."""

import contextlib
import os
import shutil
import tempfile

# Mount points of a tmpfs on Linux, the first writable one taken.
IN_MEMORY = ("/dev/shm",)


def memory_mount():
    """A mount point in IN_MEMORY of a tmpfs that this process may write,
    or None."""
    try:
        with open("/proc/self/mounts") as mounts:
            lines = mounts.read().splitlines()
    except OSError:
        return None
    for line in lines:
        fields = line.split()
        if (len(fields) >= 4 and fields[1] in IN_MEMORY and fields[2] == "tmpfs"
                and "ro" not in fields[3].split(",") and os.access(fields[1], os.W_OK | os.X_OK)):
            return fields[1]
    return None


@contextlib.contextmanager
def folder_in_memory(fallback):
    """A new folder on a tmpfs, removed after the block; the folder
    `fallback` (the test's temporary folder) where there is none."""
    mount = memory_mount()
    if mount is None:
        yield fallback
        return
    folder = tempfile.mkdtemp(prefix="talvaro-test-", dir=mount)
    try:
        yield folder
    finally:
        shutil.rmtree(folder, ignore_errors=True)
