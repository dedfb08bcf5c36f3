"""Building the module with CMake for one interpreter, into build/<tag>,
and finding the interpreters to build for."""

import os
import re
import shutil
import subprocess
import sys

from talvaro_dev import ROOT

BUILD = os.path.join(ROOT, "build")
DEBIAN_PYTHON = "/usr/bin/python3"


def supported_pythons():
    """(oldest, newest) CPython (major, minor) the module builds for, as
    CMakeLists.txt names them (the one place that states them)."""
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as cmake:
        text = cmake.read()
    found = [re.search(r"set\(TALVARO_%s_PYTHON (\d+)\.(\d+)\)" % which, text) for which in ("OLDEST", "NEWEST")]
    if not all(found):
        raise SystemExit("CMakeLists.txt does not name TALVARO_OLDEST_PYTHON and TALVARO_NEWEST_PYTHON")
    return [(int(m.group(1)), int(m.group(2))) for m in found]


def supported_minors():
    """Each supported CPython as "MAJOR.MINOR", oldest first."""
    (major, oldest), (newest_major, newest) = supported_pythons()
    assert major == newest_major, "the supported range spans one major version"
    return tuple("%d.%d" % (major, minor) for minor in range(oldest, newest + 1))


PYENV_MINORS = supported_minors()


def pyenv_interpreters():
    """(minor, executable) for each supported pyenv CPython, newest patch first."""
    found = {}
    pyenv = shutil.which("pyenv")
    if not pyenv:
        return found
    root = subprocess.run([pyenv, "root"], capture_output=True, text=True).stdout.strip()
    versions = subprocess.run([pyenv, "versions", "--bare"], capture_output=True, text=True).stdout.split()
    for version in sorted(versions, key=lambda v: [int(x) for x in re.findall(r"\d+", v)], reverse=True):
        m = re.fullmatch(r"(3\.\d+)\.\d+", version)
        exe = os.path.join(root, "versions", version, "bin", "python")
        if m and m.group(1) in PYENV_MINORS and m.group(1) not in found and os.access(exe, os.X_OK):
            found[m.group(1)] = exe
    return found


class BuildFailed(Exception):
    """A configuration that did not build: its tag and CMake's output."""

    def __init__(self, tag, output):
        super().__init__("build %s failed" % tag)
        self.tag, self.output = tag, output


def build_quietly(tag, python, *options, jobs=None):
    """Configures and builds the module for `python` into build/<tag>, with
    at most `jobs` compilers at once (default: one per core); returns the
    directory, or raises BuildFailed with what CMake said."""
    directory = os.path.join(BUILD, tag)
    configure = ["cmake", "-S", ROOT, "-B", directory, "-DPython_EXECUTABLE=" + python, *options]
    for command in (configure, ["cmake", "--build", directory, "-j", str(jobs or os.cpu_count() or 2)]):
        done = subprocess.run(command, capture_output=True, text=True)
        if done.returncode:
            raise BuildFailed(tag, done.stdout + done.stderr)
    return directory


def build(tag, python, *options, jobs=None):
    """build_quietly, which on a failure prints CMake's output and ends the
    command."""
    try:
        return build_quietly(tag, python, *options, jobs=jobs)
    except BuildFailed as failed:
        sys.stdout.write(failed.output)
        raise SystemExit("[run-tests] %s" % failed) from None
