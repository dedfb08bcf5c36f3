"""A batch run while one folder is reached through a second name too: a bind
mount of it, made in a mount namespace of the run's own, so that no
privilege is needed and nothing stays mounted after it."""

import os

from support.batch import run_tool
from support.read_only import UNSHARE, require_mount_namespaces

# sh -c BIND sh FOLDER ALIAS COMMAND...: mounts FOLDER on ALIAS as well,
# then runs COMMAND.
BIND = 'mount --bind "$1" "$2" || exit 99\nshift 2\nexec "$@"\n'


def run_tool_with_a_bind_mount(folder, alias, *args, cwd=None):
    """Runs talvaro-inspect with `args` while the folder `alias` (made
    empty if it is not there) is `folder` mounted a second time; returns
    the completed process (see run_tool). The test is skipped where there
    are no mount namespaces."""
    require_mount_namespaces()
    os.makedirs(alias, exist_ok=True)
    return run_tool(*args, cwd=cwd, prefix=UNSHARE + ["sh", "-c", BIND, "sh", str(folder), str(alias)])
