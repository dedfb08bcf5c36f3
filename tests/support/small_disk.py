"""A batch run with one of its folders on a small file system: a tmpfs of
a given size mounted there, in a mount namespace of the run's own, so that
no privilege is needed. The disk fills up where the test wants it to."""

from support.batch import run_tool
from support.read_only import UNSHARE, require_mount_namespaces

# sh -c SMALL_DISK sh SIZE FOLDER COPY COMMAND...: mounts the tmpfs on
# FOLDER, runs COMMAND, copies what FOLDER then holds into COPY (the tmpfs
# goes with the namespace) and exits with COMMAND's status.
SMALL_DISK = """
mount -t tmpfs -o size="$1" tmpfs "$2" || exit 99
folder=$2 copy=$3
shift 3
"$@"
status=$?
cp -a "$folder/." "$copy" || exit 98
exit $status
"""


# sh -c FILLED_SMALL_DISK sh SIZE FOLDER COPY SOURCE COMMAND...: the same,
# with what the folder SOURCE holds copied onto the tmpfs first.
FILLED_SMALL_DISK = """
mount -t tmpfs -o size="$1" tmpfs "$2" || exit 99
cp -a "$4/." "$2" || exit 97
folder=$2 copy=$3
shift 4
"$@"
status=$?
cp -a "$folder/." "$copy" || exit 98
exit $status
"""


def run_tool_on_a_small_disk(size, folder, copy, *args, filled_from=None):
    """Runs talvaro-inspect with `args` while `folder` is a tmpfs of `size`
    ("60k"), holding first (with `filled_from`) what that folder holds;
    what the run left in it is copied into the folder `copy`. Returns the
    completed process (see run_tool). The test is skipped where there are
    no mount namespaces."""
    require_mount_namespaces()
    copy.mkdir()
    script, filled = (SMALL_DISK, []) if filled_from is None else (FILLED_SMALL_DISK, [str(filled_from)])
    return run_tool(*args, prefix=UNSHARE + ["sh", "-c", script, "sh", size, str(folder), str(copy), *filled])
