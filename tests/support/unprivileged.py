"""Commands run as an ordinary user with the network unreachable: the user
"nobody", in a network namespace of its own (a loopback that is down), in a
folder that user owns. The test process itself runs as root (as CI does),
which may make namespaces and drop its privileges."""

import grp
import os
import pwd
import shutil
import subprocess
import tempfile

USER, GROUP = "nobody", "nogroup"
# unshare makes the namespace while still root; setpriv then becomes the user.
PREFIX = ["unshare", "--net", "setpriv", "--reuid=" + USER, "--regid=" + GROUP, "--clear-groups", "--"]


def unavailable():
    """Why commands cannot run this way here, or None when they can."""
    if os.geteuid() != 0:
        return "becoming another user needs root (CI runs as root)"
    if not all(shutil.which(tool) for tool in ("unshare", "setpriv")):
        return "needs unshare and setpriv (util-linux)"
    done = subprocess.run(PREFIX + ["true"], capture_output=True, text=True)
    return "no network namespace for the user: %s" % done.stderr.strip() if done.returncode else None


def user_directory():
    """A new folder under /tmp that the user owns (pytest's own are root's
    alone); removed by the caller."""
    directory = tempfile.mkdtemp(prefix="talvaro-user-", dir="/tmp")
    os.chmod(directory, 0o755)
    hand_over(directory)
    return directory


def hand_over(path):
    """Makes `path` and everything below it the user's."""
    uid, gid = pwd.getpwnam(USER).pw_uid, grp.getgrnam(GROUP).gr_gid
    os.chown(path, uid, gid)
    for root, dirs, files in os.walk(path):
        for name in dirs + files:
            os.chown(os.path.join(root, name), uid, gid, follow_symlinks=False)


def run_as_user(args, cwd, env, timeout=600):
    """Runs `args` as the user, without network; the completed process (text)."""
    return subprocess.run(PREFIX + [str(arg) for arg in args], cwd=str(cwd), env=env,
                          capture_output=True, text=True, timeout=timeout)
