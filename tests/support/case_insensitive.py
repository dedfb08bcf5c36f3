"""A folder on a file system that takes a name in any letter case for the
same file, as a phone's card (FAT, exFAT), a Mac's APFS or a Windows share
do: a small FUSE file system (Debian's python3-fusepy) that passes every
call on to a folder of the test's, finding each name there whatever its
case. Run as its own process (`python3 -m support.case_insensitive
BACKING MOUNTPOINT`), it serves until it is unmounted or ended.

    with case_insensitive_mount(backing, mountpoint):
        ...   # mountpoint/Site7.JPG is backing/site7.jpg

Where FUSE cannot be mounted (no /dev/fuse, not root, no fusepy) the test
is skipped."""

import contextlib
import errno
import importlib.util
import os
import subprocess
import sys
import time

import pytest

from support import paths
from support.sessions import end_session, start_in_session

MOUNT_SECONDS = 30


@contextlib.contextmanager
def case_insensitive_mount(backing, mountpoint):
    """`mountpoint` serving `backing` case-insensitively for the block; the
    test is skipped where FUSE cannot be mounted."""
    if importlib.util.find_spec("fusepy") is None:
        pytest.skip("needs Debian's python3-fusepy (tools/setup-machine --tests)")
    if os.geteuid() != 0 or not os.path.exists("/dev/fuse"):
        pytest.skip("mounting a FUSE file system needs root and /dev/fuse")
    os.makedirs(mountpoint, exist_ok=True)
    # the file system's own process imports the support package and what it imports in turn
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([paths.TESTS, paths.TOOLS, paths.INSPECTOR]))
    server = start_in_session([sys.executable, "-m", "support.case_insensitive", str(backing), str(mountpoint)],
                              cwd=paths.TESTS, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        deadline = time.monotonic() + MOUNT_SECONDS
        while not os.path.ismount(mountpoint):
            if server.poll() is not None:
                pytest.skip("FUSE does not mount here: %s" % server.stdout.read().decode(errors="replace"))
            assert time.monotonic() < deadline, "the case-insensitive file system did not mount"
            time.sleep(0.05)
        yield mountpoint
    finally:
        if os.path.ismount(mountpoint):
            subprocess.run(["umount", str(mountpoint)], check=False)
        end_session(server)


def serve(backing, mountpoint):
    import fusepy

    class CaseInsensitive(fusepy.Operations):
        """Every path looked up in `backing`, each name in any case."""

        def __init__(self, root):
            self.root = root

        def real(self, path):
            """The path in the backing folder, each name as it is there (the
            first whose case-folded form is the same)."""
            found = self.root
            for part in [part for part in path.split("/") if part]:
                there = os.path.join(found, part)
                if not os.path.lexists(there):
                    try:
                        same = [name for name in os.listdir(found) if name.casefold() == part.casefold()]
                    except OSError:
                        same = []
                    if not same:
                        raise fusepy.FuseOSError(errno.ENOENT)
                    there = os.path.join(found, same[0])
                found = there
            return found

        def maybe(self, path):
            """The path in the backing folder of a name that may not be there
            yet."""
            try:
                return self.real(path)
            except fusepy.FuseOSError:
                head, name = os.path.split(path)
                return os.path.join(self.real(head), name)

        def access(self, path, mode):
            if not os.access(self.real(path), mode):
                raise fusepy.FuseOSError(errno.EACCES)

        def getattr(self, path, fh=None):
            status = os.lstat(self.real(path))
            return {key: getattr(status, key) for key in ("st_atime", "st_ctime", "st_gid", "st_ino", "st_mode",
                                                           "st_mtime", "st_nlink", "st_size", "st_uid")}

        def readdir(self, path, fh):
            return [".", ".."] + os.listdir(self.real(path))

        def readlink(self, path):
            return os.readlink(self.real(path))

        def statfs(self, path):
            status = os.statvfs(self.real(path))
            return {key: getattr(status, key) for key in ("f_bavail", "f_bfree", "f_blocks", "f_bsize", "f_favail",
                                                           "f_ffree", "f_files", "f_flag", "f_frsize", "f_namemax")}

        def chmod(self, path, mode):
            os.chmod(self.real(path), mode)

        def chown(self, path, uid, gid):
            os.chown(self.real(path), uid, gid)

        def mkdir(self, path, mode):
            os.mkdir(self.maybe(path), mode)

        def rmdir(self, path):
            os.rmdir(self.real(path))

        def unlink(self, path):
            os.unlink(self.real(path))

        def symlink(self, name, target):
            os.symlink(target, self.maybe(name))

        def link(self, name, target):
            os.link(self.real(target), self.maybe(name))

        def rename(self, old, new):
            os.rename(self.real(old), self.maybe(new))

        def utimens(self, path, times=None):
            os.utime(self.real(path), times)

        def open(self, path, flags):
            return os.open(self.real(path), flags)

        def create(self, path, mode, fi=None):
            return os.open(self.maybe(path), os.O_WRONLY | os.O_CREAT | os.O_EXCL, mode)

        def read(self, path, length, offset, fh):
            return os.pread(fh, length, offset)

        def write(self, path, data, offset, fh):
            return os.pwrite(fh, data, offset)

        def truncate(self, path, length, fh=None):
            os.truncate(self.real(path), length)

        def flush(self, path, fh):
            return 0

        def release(self, path, fh):
            os.close(fh)

        def fsync(self, path, datasync, fh):
            os.fsync(fh)

        def opendir(self, path):
            self.real(path)
            return 0

        def releasedir(self, path, fh):
            return 0

        def fsyncdir(self, path, datasync, fh):
            return 0

    # use_ino: a file has one inode whatever the case of the name it is
    # looked up by, as on any file system of this kind
    fusepy.FUSE(CaseInsensitive(backing), mountpoint, foreground=True, nothreads=True, allow_other=True,
                use_ino=True)


if __name__ == "__main__":
    serve(sys.argv[1], sys.argv[2])
