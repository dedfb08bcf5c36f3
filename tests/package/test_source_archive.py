"""The source archive, made by setuptools from a copy of the source tree,
offline: it holds every file CMake builds the module from (the native
sources, the listing and the stub, CMakeLists.txt and the scripts the build
runs), so that a wheel builds from it elsewhere."""

import os
import subprocess
import sys
import tarfile

import pytest

from talvaro_inspect import __version__

from support import packaging

# What CMakeLists.txt builds from: itself, and the folders it names.
BUILT_FROM = ("CMakeLists.txt", "module/", "detect/", "networks/", "build_scripts/")


@pytest.fixture(scope="module")
def members(tmp_path_factory):
    sources = packaging.copy_sources(tmp_path_factory.mktemp("sources"))
    archives = tmp_path_factory.mktemp("dist")
    lent = {"PYTHONPATH": os.environ["PYTHONPATH"]} if os.environ.get("PYTHONPATH") else {}
    done = subprocess.run([sys.executable, "setup.py", "-q", "sdist", "--dist-dir", str(archives)], cwd=str(sources),
                          env=packaging.user_env(tmp_path_factory.mktemp("home"), **lent),
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    top = "talvaro-%s/" % __version__
    with tarfile.open(os.path.join(str(archives), top[:-1] + ".tar.gz")) as archive:
        return {name[len(top):] for name in archive.getnames() if name.startswith(top)}


def test_the_source_archive_holds_every_file_the_module_is_built_from(members):
    needed = [name for name in packaging.source_files() if name.startswith(BUILT_FROM)]
    assert "build_scripts/listing_lines.py" in needed
    assert sorted(set(needed) - members) == []
