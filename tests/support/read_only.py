"""A batch run over a read-only photo folder: a tmpfs mounted on the folder
and made read-only, in a mount namespace of the test's own."""

import shutil
import subprocess

import pytest

from support.python import run_result

UNSHARE = ["unshare", "--user", "--map-root-user", "--mount"]
READ_ONLY_BATCH = """
import io, os, shutil, subprocess, sys
from support.python import result
from talvaro_inspect import cli
site = %(site)r
subprocess.run(["mount", "-t", "tmpfs", "tmpfs", site], check=True)
shutil.copy(%(photograph)r, site)
subprocess.run(["mount", "-o", "remount,ro", site], check=True)
sys.stderr = io.StringIO()
status = cli.main(["--networks", %(networks)r, "--no-progress"] + %(options)r + [os.path.join(site, %(name)r)])
result({"status": status, "err": sys.stderr.getvalue()})
"""


def require_mount_namespaces():
    """Skips the test where UNSHARE cannot make a mount namespace."""
    if not shutil.which("unshare") or subprocess.run(UNSHARE + ["true"], capture_output=True).returncode:
        pytest.skip("no mount namespaces on this machine")


def read_only_batch(networks, site, photograph, options=()):
    """Runs the tool on `photograph`, copied into the folder `site` once it
    is a read-only tmpfs; returns its exit status and standard error. The
    test is skipped where there are no mount namespaces."""
    require_mount_namespaces()
    code = READ_ONLY_BATCH % {"site": str(site), "photograph": str(photograph), "networks": str(networks),
                              "options": list(map(str, options)), "name": photograph.split("/")[-1]}
    got = run_result(code, standin=False, prefix=UNSHARE)
    return got["status"], got["err"]
