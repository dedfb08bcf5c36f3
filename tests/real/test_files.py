"""Result files when the file system says no: a read-only log directory, a
full disk, an image that cannot be written. Each inspection raises the right
error at the right line and leaves no partial result and no temporary file;
an earlier log survives. The file systems are small tmpfs mounts made in a
mount namespace of the test's own (unshare), so no privilege is needed."""

import shutil
import subprocess

import numpy as np
import pytest

import cv2
from talvaro_dev import painting

from support.listed import entry
from support.python import run_result

UNSHARE = shutil.which("unshare")


def can_unshare():
    if not UNSHARE:
        return False
    return subprocess.run([UNSHARE, "--user", "--map-root-user", "--mount", "true"],
                          capture_output=True).returncode == 0


pytestmark = pytest.mark.skipif(not can_unshare(), reason="no mount namespaces on this machine")

CHILD = """
import os, subprocess
from talvaro_inspect.module import import_from
from support.python import describe, result
site = %(site)r
subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%(size)s", "tmpfs", site], check=True)
with open(os.path.join(site, "site7.png"), "wb") as f:
    f.write(open(%(photo)r, "rb").read())
with open(os.path.join(site, "site7_ai.txt"), "w") as f:
    f.write("an earlier log\\n")
Talvaro = import_from(%(networks)r)
%(prepare)s
outcome = None
try:
    Talvaro.webcam_detect(os.path.join(site, "site7.png"))
except Exception as exc:
    outcome = describe(exc)
    outcome["errno"] = getattr(exc, "errno", None)
files = {}
for name in sorted(os.listdir(site)):
    if name != "filler":
        with open(os.path.join(site, name), "rb") as f:
            files[name] = f.read().decode("latin-1")
result({"outcome": outcome, "files": files})
"""

FILL_THE_DISK = """
with open(os.path.join(site, "filler"), "wb", buffering=0) as f:
    try:
        while True:
            f.write(b"\\0" * 4096)
            f.flush()
    except OSError:
        pass
"""

# Leave room for the log's few records, not for the image.
FILL_ALL_BUT_A_LITTLE = """
free = os.statvfs(site).f_bavail * os.statvfs(site).f_frsize
with open(os.path.join(site, "filler"), "wb") as f:
    f.write(b"\\0" * (free - 4096))
"""

READ_ONLY = """
subprocess.run(["mount", "-o", "remount,ro", site], check=True)
"""


def inspect_in_namespace(tmp_path, networks, prepare, size="2m"):
    site = tmp_path / "site"
    site.mkdir()
    photo = tmp_path / "photo.png"
    # grey noise, far from every detector's colour, so that the image is
    # large however it is compressed
    image = np.random.RandomState(7).randint(96, 160, (416, 416, 3)).astype(np.uint8)
    painting.junction_in_breaker(image, 3, 3, 5, 6)
    painting.cell(image, "busway", 9, 6)
    assert cv2.imwrite(str(photo), image)
    code = CHILD % {"site": str(site), "size": size, "photo": str(photo), "networks": str(networks),
                    "prepare": prepare}
    return run_result(code, standin=False, prefix=[UNSHARE, "--user", "--map-root-user", "--mount"])


def test_a_read_only_log_directory_fails_before_any_detection(networks, tmp_path):
    result = inspect_in_namespace(tmp_path, networks, READ_ONLY)
    assert result["outcome"]["type"] == "OSError"
    assert result["outcome"]["errno"] == 30  # EROFS
    assert result["outcome"]["entries"] == [entry("webcam_detect", "with ")]
    assert sorted(result["files"]) == ["site7.png", "site7_ai.txt"]
    assert result["files"]["site7_ai.txt"] == "an earlier log\n"


def test_a_full_disk_keeps_the_earlier_log_and_leaves_nothing_behind(networks, tmp_path):
    result = inspect_in_namespace(tmp_path, networks, FILL_THE_DISK)
    assert result["outcome"]["type"] == "OSError"
    assert result["outcome"]["errno"] == 28  # ENOSPC
    # the records wait in the file's buffer: the flush finds the disk full
    assert result["outcome"]["entries"] == [entry("webcam_detect", "fp.flush()")]
    assert sorted(result["files"]) == ["site7.png", "site7_ai.txt"]
    assert result["files"]["site7_ai.txt"] == "an earlier log\n"


def test_an_image_that_does_not_fit_is_an_error_after_a_complete_log(networks, tmp_path):
    result = inspect_in_namespace(tmp_path, networks, FILL_ALL_BUT_A_LITTLE)
    assert result["outcome"]["type"] == "OSError"
    assert result["outcome"]["entries"] == [entry("webcam_detect", "write_image(")]
    assert "site7_ai.png" in result["outcome"]["message"]
    # no partial image; the log is the new, complete one
    assert sorted(result["files"]) == ["site7.png", "site7_ai.txt"]
    assert [line.split("\t")[0] for line in result["files"]["site7_ai.txt"].splitlines()] == [
        "breaker", "junction", "busway"]
