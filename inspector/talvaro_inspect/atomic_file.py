"""Files, links and folders that are replaced whole or not at all."""

from __future__ import annotations

import contextlib
import errno
import os
import secrets
import shutil
import tempfile
from collections.abc import Callable, Iterator
from typing import IO, Any


def _umask() -> int:
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


# The permissions a file made with open() gets: a hidden temporary file
# (made 0600) gets them too, or those of the file it replaces.
NEW_FILE_MODE = 0o666 & ~_umask()
# Those a folder made with os.mkdir() gets: a hidden folder (made 0700)
# that becomes a result's gets them too.
NEW_FOLDER_MODE = 0o777 & ~_umask()


# A folder whose file system cannot make its entries durable, or that may
# not be opened for it, is left as it is.
UNSYNCABLE_FOLDER = (errno.EINVAL, errno.ENOTSUP, errno.EROFS, errno.EACCES, errno.EBADF)


def sync_folder(folder: str) -> None:
    """Makes the entries of `folder` (a rename in it) durable, where its
    file system can."""
    try:
        descriptor = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        try:
            os.fsync(descriptor)
        finally:
            os.close(descriptor)
    except OSError as exc:
        if exc.errno not in UNSYNCABLE_FOLDER:
            raise


def hidden_name(path: str) -> str:
    """A hidden name beside `path`, random, for what will replace it."""
    directory, name = os.path.split(path)
    return os.path.join(directory, ".%s.%s.tmp" % (name, secrets.token_hex(8)))


@contextlib.contextmanager
def replace_atomically(path: str, binary: bool = False) -> Iterator[IO[Any]]:
    """A file to write `path` into (text: UTF-8, newlines as written; with
    `binary`, bytes): a hidden temporary file in the same folder, which
    replaces `path` in one rename once the block has written it and it is
    on disk, with the permissions of the file it replaces (or those of a
    new file); the folder's entry is then made durable too. A failure
    before the rename removes it and leaves `path` as it was; one of the
    folder's fsync after it is raised, `path` being new but maybe not yet
    on disk."""
    directory, name = os.path.split(path)
    out: IO[Any]
    if binary:
        out = tempfile.NamedTemporaryFile("wb", dir=directory or ".", prefix="." + name + ".", suffix=".tmp",
                                          delete=False)
    else:
        out = tempfile.NamedTemporaryFile("w", encoding="utf-8", newline="", dir=directory or ".",
                                          prefix="." + name + ".", suffix=".tmp", delete=False)
    try:
        with out:
            try:
                permissions = os.stat(path).st_mode & 0o7777
            except OSError:
                permissions = NEW_FILE_MODE
            os.chmod(out.fileno(), permissions)
            yield out
            out.flush()
            os.fsync(out.fileno())
        os.replace(out.name, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(out.name)
        raise
    sync_folder(directory or ".")


def create_atomically(path: str, data: bytes) -> None:
    """`path` made whole with the bytes `data`, only where no file is: a
    hidden temporary file, once on disk, is linked at `path` (with the
    permissions of a new file). FileExistsError when a file holds the name
    by then; it stays as it was."""
    directory, name = os.path.split(path)
    out = tempfile.NamedTemporaryFile(dir=directory or ".", prefix="." + name + ".", suffix=".tmp", delete=False)
    try:
        with out:
            os.chmod(out.fileno(), NEW_FILE_MODE)
            out.write(data)
            out.flush()
            os.fsync(out.fileno())
        try:
            os.link(out.name, path)
        except OSError as exc:
            if exc.errno not in (errno.EPERM, errno.EOPNOTSUPP, errno.ENOTSUP):
                raise
            # a file system without hard links: the name is checked, then taken
            if os.path.lexists(path):
                raise FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST), path) from None
            os.rename(out.name, path)
    finally:
        with contextlib.suppress(OSError):
            os.unlink(out.name)


def link_atomically(target: str, path: str) -> None:
    """`path` becomes a symbolic link to `target` in one rename, replacing
    what was there (a link made at a hidden name beside it first; an
    existing name is never followed)."""
    while True:
        hidden = hidden_name(path)
        try:
            os.symlink(target, hidden)
            break
        except FileExistsError:
            continue
    try:
        os.replace(hidden, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(hidden)
        raise


def replace_folder(built: str, path: str, owned: Callable[[str], bool]) -> None:
    """The folder `built` (complete, beside `path`) becomes `path` in one
    rename. An earlier folder at `path` is moved aside to a hidden name and
    removed, but only when `owned(folder)` says that it is one this tool
    made; else FileExistsError and `path` stays as it was. Readers see the
    earlier folder whole, no folder, or the new one whole."""
    while True:
        try:
            os.rename(built, path)
            return
        except OSError as exc:
            # only a folder in the way is moved aside: any other failure
            # (no right to write, another file system) leaves it alone
            if exc.errno not in (errno.ENOTEMPTY, errno.EEXIST) or not os.path.isdir(path) or os.path.islink(path):
                raise
            if not owned(path):
                raise FileExistsError(exc.errno, "exists and was not made by talvaro-inspect", path) from None
        with contextlib.suppress(FileNotFoundError):  # another process may have moved it first
            remove_folder(path)


def remove_folder(path: str) -> None:
    """The folder `path` moved aside to a hidden name and then removed:
    readers see it whole or not at all."""
    aside = hidden_name(path)
    os.rename(path, aside)
    shutil.rmtree(aside, ignore_errors=True)
