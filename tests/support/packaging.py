"""The distribution as a user builds and installs it: from a copy of the
source tree, offline, with pip into a fresh venv; and what the wheel must
hold."""

import os
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import zipfile

from support import paths

DISTRIBUTION = "talvaro"
COMMAND = "talvaro-inspect"
STUB_PACKAGE = "Talvaro-stubs"
LISTING = os.path.join(paths.REPO, "module", "Talvaro.py")
STUB = os.path.join(paths.REPO, "module", "Talvaro.pyi")
PACKAGE = os.path.join(paths.INSPECTOR, "talvaro_inspect")
# What pip itself adds to an installed distribution's metadata.
PIP_RECORDS = ("INSTALLER", "REQUESTED", "direct_url.json", "RECORD")


def source_files():
    """The files a clone of the repository has (with the changes not yet
    committed), by their paths in it."""
    listed = subprocess.run(["git", "-C", paths.REPO, "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                            capture_output=True, check=True).stdout.decode().split("\0")
    # not a file deleted in the working tree
    return [relative for relative in listed if relative and os.path.isfile(os.path.join(paths.REPO, relative))]


def copy_sources(destination):
    """The files of source_files() copied to `destination`: what a user
    builds from."""
    for relative in source_files():
        target = os.path.join(str(destination), relative)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(os.path.join(paths.REPO, relative), target)
    return destination


def user_env(home, **extra):
    """The environment of a user's shell: no PYTHON* or PIP_* settings of
    this machine's sessions, nothing lent to the interpreter."""
    env = {"PATH": "/usr/local/bin:/usr/bin:/bin", "HOME": str(home), "LANG": "C.UTF-8"}
    env.update(extra)
    return env


def build_wheel(python, sources, outdir, env):
    """pip builds the wheel of `sources` for `python`, offline; returns its path."""
    done = subprocess.run([python, "-m", "pip", "wheel", "--no-build-isolation", "--no-deps", "--no-index",
                           "--wheel-dir", str(outdir), str(sources)],
                          env=env, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
    return only_wheel(outdir)


def only_wheel(directory):
    wheels = [name for name in os.listdir(str(directory)) if name.endswith(".whl")]
    assert len(wheels) == 1, wheels
    return os.path.join(str(directory), wheels[0])


def wheel_tag(version_info=sys.version_info):
    """cp311-cp311-linux_x86_64 for CPython 3.11 on this machine."""
    abi = "cp%d%d" % version_info[:2]
    return "%s-%s-%s" % (abi, abi, sysconfig.get_platform().replace("-", "_").replace(".", "_"))


def module_name(ext_suffix=None):
    """The compiled module's file name for this interpreter."""
    return "Talvaro" + (ext_suffix or sysconfig.get_config_var("EXT_SUFFIX"))


def expected_members(version, ext_suffix=None):
    """Every file the wheel must hold, by its name in the wheel."""
    info = "%s-%s.dist-info/" % (DISTRIBUTION, version)
    package = ["talvaro_inspect/" + name for name in package_sources() + package_data()]
    return {module_name(ext_suffix), "Talvaro.py", STUB_PACKAGE + "/__init__.pyi", *package,
            *(info + name for name in ("METADATA", "WHEEL", "RECORD", "entry_points.txt", "top_level.txt"))}


def package_sources():
    """The Python files of the package talvaro_inspect, by their paths below
    it (its subpackages' too)."""
    return sorted(os.path.relpath(os.path.join(folder, name), PACKAGE)
                  for folder, _, names in os.walk(PACKAGE) for name in names if name.endswith(".py"))


def package_data():
    """The files the package carries besides its Python files (the review's
    page), by their paths below it."""
    static = os.path.join(PACKAGE, "review", "static")
    names = sorted(os.listdir(static)) if os.path.isdir(static) else []
    return [os.path.join("review", "static", name) for name in names]


def wheel_members(wheel):
    """name -> bytes of every file in a wheel."""
    with zipfile.ZipFile(wheel) as archive:
        return {name: archive.read(name) for name in archive.namelist() if not name.endswith("/")}


def metadata_fields(text):
    """The header fields of a METADATA or WHEEL file: name -> list of values."""
    fields = {}
    for line in text.split("\n\n")[0].splitlines():
        name, _, value = line.partition(": ")
        fields.setdefault(name, []).append(value)
    return fields


def make_venv(python, directory, env, system_site_packages=False):
    """A fresh venv of `python`; returns its interpreter. The pip that
    installs itself into it (3.9's) unpacks its CA bundle into the
    temporary folder and leaves it there: it gets a folder of its own."""
    command = [python, "-m", "venv", *(["--system-site-packages"] if system_site_packages else []), str(directory)]
    with tempfile.TemporaryDirectory(dir=os.path.dirname(os.path.abspath(str(directory)))) as scratch:
        done = subprocess.run(command, env=dict(env, TMPDIR=scratch), capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    return os.path.join(str(directory), "bin", "python")


def pip_install(venv_python, wheel, env, *options):
    """pip installs `wheel` into the venv of `venv_python`, offline."""
    done = subprocess.run([venv_python, "-m", "pip", "install", "--no-index", *options, str(wheel)],
                          env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    return done


def site_packages(venv):
    """The site-packages folder of a venv."""
    found = [os.path.join(root, "site-packages") for root, dirs, _ in os.walk(os.path.join(str(venv), "lib"))
             if "site-packages" in dirs]
    assert len(found) == 1, found
    return found[0]


def installed_files(site, version):
    """The files pip recorded for the installed distribution, as paths below
    `site` (the command is ../../../bin/talvaro-inspect)."""
    record = os.path.join(site, "%s-%s.dist-info" % (DISTRIBUTION, version), "RECORD")
    with open(record, encoding="utf-8") as lines:
        return [line.rsplit(",", 2)[0] for line in lines.read().splitlines()]


def wheel_files_installed(site, version):
    """The installed files that came out of the wheel: pip's own records and
    the byte-compiled files it made are left out."""
    return {path for path in installed_files(site, version)
            if not path.endswith(".pyc") and not path.startswith("..")
            and not (".dist-info/" in path and os.path.basename(path) in PIP_RECORDS)}
