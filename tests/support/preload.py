"""Small C libraries preloaded into a child interpreter, so that a test can
make a call of the C library answer as a failing system would (a lock that
cannot be taken, an fsync that fails, a random source that is not random).
Each is built by the test with the system's C compiler; without one the test
is skipped."""

import os
import shutil
import subprocess

import pytest


def build_preload(directory, name, source):
    """Builds the C `source` into `directory`/`name`.so and returns its path."""
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler to build the preloaded library %s" % name)
    directory = str(directory)
    source_file = os.path.join(directory, name + ".c")
    with open(source_file, "w") as out:
        out.write(source)
    library = os.path.join(directory, name + ".so")
    built = subprocess.run([compiler, "-shared", "-fPIC", "-O1", "-o", library, source_file, "-ldl"],
                           capture_output=True, text=True)
    if built.returncode != 0:
        pytest.skip("the preloaded library %s does not build here:\n%s" % (name, built.stderr))
    return library


def preloading(monkeypatch, library):
    """Preloads `library` into the children this test starts; a sanitizer
    runtime that is preloaded already stays first."""
    preload = os.environ.get("LD_PRELOAD", "").split()
    monkeypatch.setenv("LD_PRELOAD", " ".join(preload + [str(library)]))
