"""The build steps that pyproject.toml's metadata cannot state.

- The extension module: CMake configures and builds it for the interpreter
  that runs this build, then installs it with its listing Talvaro.py side by
  side into the wheel's tree (`cmake --install`). The listing is not Python
  (its second line) and is never imported: next to the module it lets
  tracebacks show the module's statements. It is data to setuptools, so
  nothing byte-compiles it here.
- The type stub: module/Talvaro.pyi becomes the stub-only package
  Talvaro-stubs (PEP 561), where mypy and pyright both look.
- The install step that bdist_wheel runs: it works with Debian's setuptools
  on any CPython.
- The supported CPython versions: read from CMakeLists.txt, which names them
  for the C++ sources as well.
"""

import hashlib
import os
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext
from setuptools.command.build_py import build_py
from setuptools.command.install import install

HERE = os.path.dirname(os.path.abspath(__file__))
MODULE = "Talvaro"
STUB = os.path.join("module", "Talvaro.pyi")
STUB_PACKAGE = "Talvaro-stubs"


def supported_pythons():
    """(oldest, newest) CPython MAJOR.MINOR that CMakeLists.txt builds for."""
    with open(os.path.join(HERE, "CMakeLists.txt"), encoding="utf-8") as cmake:
        text = cmake.read()
    found = [re.search(r"set\(TALVARO_%s_PYTHON (\d+)\.(\d+)\)" % which, text) for which in ("OLDEST", "NEWEST")]
    if not all(found):
        raise SystemExit("CMakeLists.txt does not name TALVARO_OLDEST_PYTHON and TALVARO_NEWEST_PYTHON")
    return [(int(m.group(1)), int(m.group(2))) for m in found]


def python_requires():
    """'>=OLDEST,<NEWEST+1', for the range CMakeLists.txt names."""
    (old_major, old_minor), (new_major, new_minor) = supported_pythons()
    return ">=%d.%d,<%d.%d" % (old_major, old_minor, new_major, new_minor + 1)


class BuildWithCMake(build_ext):
    """Builds the extension module with CMake for this interpreter."""

    def build_extension(self, ext):
        target = os.path.abspath(self.get_ext_fullpath(ext.name))
        # One CMake tree per interpreter: the build's temporary directory is
        # shared by interpreters of one version (a venv's, pyenv's, Debian's).
        tag = hashlib.sha256(sys.executable.encode()).hexdigest()[:12]
        tree = os.path.abspath(os.path.join(self.build_temp, "cmake-" + tag))
        jobs = str(self.parallel or os.cpu_count() or 2)
        for command in (
                ["cmake", "-S", HERE, "-B", tree, "-DPython_EXECUTABLE=" + sys.executable,
                 "-DCMAKE_BUILD_TYPE=Release", "-DTALVARO_BENCHMARKS=OFF"],
                ["cmake", "--build", tree, "--target", MODULE, "-j", jobs],
                ["cmake", "--install", tree, "--prefix", os.path.dirname(target)]):
            subprocess.run(command, check=True)
        if not os.path.isfile(target):
            raise SystemExit("CMake built no %s for this interpreter (%s)" % (os.path.basename(target), sys.executable))


class BuildWithStubPackage(build_py):
    """Adds the stub-only package Talvaro-stubs, made of module/Talvaro.pyi."""

    def stub_target(self):
        return os.path.join(self.build_lib, STUB_PACKAGE, "__init__.pyi")

    def run(self):
        super().run()
        os.makedirs(os.path.dirname(self.stub_target()), exist_ok=True)
        shutil.copyfile(os.path.join(HERE, STUB), self.stub_target())

    def get_outputs(self, include_bytecode=True):
        return super().get_outputs(include_bytecode) + [self.stub_target()]


class InstallAnyLayout(install):
    """Debian's setuptools asks the install command for the options that
    only Debian's own distutils defines (install_layout, prefix_option):
    lent to another CPython (a pyenv one; 3.12 and later have no distutils)
    it fails without their defaults."""

    DEBIAN_OPTIONS = ("install_layout", "prefix_option", "multiarch")

    def initialize_options(self):
        super().initialize_options()
        for name in self.DEBIAN_OPTIONS:
            if not hasattr(self, name):
                setattr(self, name, None)


setup(
    python_requires=python_requires(),
    ext_modules=[Extension(MODULE, sources=[])],
    cmdclass={"build_ext": BuildWithCMake, "build_py": BuildWithStubPackage, "install": InstallAnyLayout},
)
