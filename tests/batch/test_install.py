"""Installing as a user does it: as an ordinary user (nobody), in a folder of
that user's, with the network unreachable.

From a copy of the source tree, `python3 -m build --no-isolation` builds the
source archive and, from it, the wheel; pip installs the wheel into a venv
made with --system-site-packages (Debian's OpenCV). Then, from folders
outside the source tree: the module imports from a folder of demonstration
networks and inspects a photograph; talvaro-inspect tells its version and
inspects a small batch; mypy and pyright find the stub and reject wrong
calls; a Python without OpenCV is told what to install; pip uninstall
leaves a venv as it was. tools/install --prefix builds the same wheel from
the tree into a venv of its own, and writes nowhere else."""

import json
import os
import re
import shutil
from dataclasses import dataclass

import pytest
import tqdm

from talvaro_dev import demo_networks, listing
from talvaro_inspect import __version__

from support import packaging, unprivileged
from support.batch import PICTURES, log_counts, write_picture
from support.stub_calls import RIGHT, WRONG, WRONG_SCRIPT, mypy_errors, pyright_errors

DEBIAN_PYTHON = "/usr/bin/python3"
# The photographs of the batch, by file name: what each holds.
PHOTOGRAPHS = {"switchboard.jpg": "switchboard", "yard.png": "yard"}


@dataclass
class Stand:
    """The user's folder after the build and the install."""

    root: str
    sources: str      # the copy of the source tree
    networks: str     # the demonstration networks
    photographs: str  # a site of PHOTOGRAPHS
    elsewhere: str    # a folder outside the source tree, to run from
    wheel: str        # built from the source archive
    sdist: str
    venv: str
    env: dict

    def run(self, *args, cwd=None, env=None):
        return unprivileged.run_as_user(args, cwd or self.elsewhere, env or self.env)

    def venv_command(self, name, venv=None):
        return os.path.join(venv or self.venv, "bin", name)

    def new_folder(self, name):
        path = os.path.join(self.root, name)
        os.mkdir(path)
        unprivileged.hand_over(path)
        return path


@pytest.fixture(scope="module")
def stand():
    reason = unprivileged.unavailable()
    if reason:
        pytest.skip(reason)
    root = unprivileged.user_directory()
    try:
        folders = {name: os.path.join(root, name) for name in ("home", "tmp", "elsewhere", "dist")}
        for folder in folders.values():
            os.mkdir(folder)
        sources = packaging.copy_sources(os.path.join(root, "sources"))
        networks = os.path.join(root, "networks")
        demo_networks.write_networks(networks)
        photographs = os.path.join(root, "site")
        for name, picture in PHOTOGRAPHS.items():
            write_picture(os.path.join(photographs, name), picture)
        unprivileged.hand_over(root)
        env = packaging.user_env(folders["home"], TMPDIR=folders["tmp"])
        stand = Stand(root, sources, networks, photographs, folders["elsewhere"], "", "", os.path.join(root, "venv"),
                      env)

        built = stand.run(DEBIAN_PYTHON, "-m", "build", "--no-isolation", "--outdir", folders["dist"], sources,
                          cwd=sources)
        assert built.returncode == 0, built.stdout + built.stderr
        stand.wheel = packaging.only_wheel(folders["dist"])
        stand.sdist = os.path.join(folders["dist"], "talvaro-%s.tar.gz" % __version__)
        assert os.path.isfile(stand.sdist), os.listdir(folders["dist"])
        # python3 -m build makes the wheel from the source archive it made
        assert "talvaro-%s.tar.gz and %s" % (__version__, os.path.basename(stand.wheel)) in built.stdout

        made = stand.run(DEBIAN_PYTHON, "-m", "venv", "--system-site-packages", stand.venv)
        assert made.returncode == 0, made.stderr
        installed = stand.run(stand.venv_command("python"), "-m", "pip", "install", "--no-index", stand.wheel)
        assert installed.returncode == 0, installed.stdout + installed.stderr
        # the listing does not byte-compile, and pip says nothing of it
        assert "rror" not in installed.stdout + installed.stderr, installed.stdout + installed.stderr
        yield stand
    finally:
        shutil.rmtree(root)


def test_the_tree_builds_the_wheel_the_source_archive_builds_into_the_prefix_alone(stand):
    prefix = os.path.join(stand.root, "prefix")
    done = stand.run(os.path.join(stand.sources, "tools", "install"), "--prefix", prefix)
    assert done.returncode == 0, done.stdout + done.stderr
    assert os.listdir(stand.env["HOME"]) == []
    site = packaging.site_packages(prefix)
    recorded = packaging.installed_files(site, __version__)
    assert all(os.path.realpath(os.path.join(site, path)).startswith(prefix + os.sep) for path in recorded)

    members = packaging.wheel_members(stand.wheel)
    record = "talvaro-%s.dist-info/RECORD" % __version__
    assert packaging.wheel_files_installed(site, __version__) == set(members) - {record}
    for name in set(members) - {record}:
        with open(os.path.join(site, name), "rb") as installed:
            assert installed.read() == members[name], name
    version = stand.run(stand.venv_command(packaging.COMMAND, prefix), "--version")
    assert (version.returncode, version.stdout) == (0, "talvaro-inspect %s\n" % __version__), version.stderr


def test_the_module_imports_from_a_network_folder_and_inspects_a_photograph(stand):
    photograph = os.path.join(stand.photographs, "switchboard.jpg")
    done = stand.run(stand.venv_command("python"), "-c", "import json, Talvaro, sys; Talvaro.webcam_detect(sys.argv[1]); "
                     "print(json.dumps(Talvaro.__file__))", photograph, cwd=stand.networks)
    assert done.returncode == 0, done.stderr
    module = json.loads(done.stdout)
    assert module == os.path.join(packaging.site_packages(stand.venv), packaging.module_name())
    assert log_counts(photograph) == PICTURES["switchboard"]["counts"]

    # The listing installed beside the module shows the statement of each
    # entry of a traceback that the host prints.
    failed = stand.run(stand.venv_command("python"), "-c", "import Talvaro; Talvaro.webcam_detect('gone.jpg')",
                       cwd=stand.networks)
    lines = failed.stderr.splitlines()
    entries = [(at, int(m.group(1))) for at, line in enumerate(lines)
               if (m := re.fullmatch(r'\s*File "Talvaro.py", line (\d+), in Talvaro.webcam_detect', line))]
    assert len(entries) == 1, failed.stderr
    at, number = entries[0]
    assert lines[at + 1].strip() == listing.source_lines()[number - 1].strip(), failed.stderr


def test_talvaro_inspect_tells_its_version_and_inspects_a_small_batch(stand):
    version = stand.run(stand.venv_command(packaging.COMMAND), "--version")
    assert (version.returncode, version.stdout) == (0, "talvaro-inspect %s\n" % __version__), version.stderr
    summary = os.path.join(stand.elsewhere, "summary")
    done = stand.run(stand.venv_command(packaging.COMMAND), "--networks", stand.networks, "--workers", "2",
                     "--no-progress", "--summary", summary, stand.photographs)
    assert done.returncode == 0, done.stdout + done.stderr
    with open(os.path.join(summary, "summary.json")) as f:
        photographs = json.load(f)["photographs"]
    counts = {os.path.basename(p["path"]): {label: n for label, n in p["counts"].items() if n} for p in photographs}
    assert counts == {name: PICTURES[picture]["counts"] for name, picture in PHOTOGRAPHS.items()}
    # the review's command of the venv: its store in the summary folder, and
    # what it gives back (nothing reviewed yet: every photograph left out)
    review = stand.venv_command("talvaro-review")
    version = stand.run(review, "--version")
    assert (version.returncode, version.stdout) == (0, "talvaro-review %s\n" % __version__), version.stderr
    truth = os.path.join(stand.elsewhere, "truth")
    exported = stand.run(review, summary, "--export", "coco", "--to", truth)
    assert exported.returncode == 0, exported.stdout + exported.stderr
    assert exported.stdout.startswith("wrote %s (2 left out" % os.path.join(truth, "coco"))
    assert os.path.isfile(os.path.join(summary, "review.sqlite"))


def mypy_verdict(stand, folder, script):
    done = stand.run(stand.venv_command("python"), "-m", "mypy", script, cwd=folder)
    assert "No module named mypy" not in done.stderr, "install Debian's mypy (tools/setup-machine --tests)"
    return done.returncode, set(mypy_errors(done.stdout, script))


def pyright_verdict(stand, folder, script):
    pyright = shutil.which("pyright")
    assert pyright, "install pyright (tools/setup-machine --tests)"
    done = stand.run(pyright, "--outputjson", "--pythonpath", stand.venv_command("python"), script, cwd=folder)
    return done.returncode, pyright_errors(json.loads(done.stdout))


# How each checker judges a script in a folder: its exit status and the
# wrong uses (or other lines) it finds an error on.
CHECKERS = {"mypy": mypy_verdict, "pyright": pyright_verdict}


@pytest.mark.parametrize("checker", sorted(CHECKERS))
def test_a_type_checker_finds_the_installed_stub(stand, checker):
    folder = stand.new_folder("typed-by-" + checker)
    for name, text in (("right.py", RIGHT), ("wrong.py", WRONG_SCRIPT)):
        with open(os.path.join(folder, name), "w") as script:
            script.write(text)
    assert CHECKERS[checker](stand, folder, "right.py") == (0, set())
    assert CHECKERS[checker](stand, folder, "wrong.py") == (1, {code for code, _ in WRONG})


def test_a_python_without_opencv_is_told_what_to_install(stand):
    venv = os.path.join(stand.root, "venv-without-opencv")
    assert stand.run(DEBIAN_PYTHON, "-m", "venv", venv).returncode == 0
    installed = stand.run(stand.venv_command("python", venv), "-m", "pip", "install", "--no-index", "--no-deps",
                          stand.wheel)
    assert installed.returncode == 0, installed.stderr
    # The package index would have brought tqdm; Debian's is lent instead.
    lent = stand.new_folder("tqdm-lent")
    os.symlink(os.path.dirname(tqdm.__file__), os.path.join(lent, "tqdm"))
    done = stand.run(stand.venv_command(packaging.COMMAND, venv), "--networks", stand.networks, stand.photographs,
                     env=dict(stand.env, PYTHONPATH=lent))
    assert (done.returncode, done.stdout) == (3, ""), done.stderr
    said = done.stderr.splitlines()
    assert len(said) == 1 and said[0].startswith("talvaro-inspect: OpenCV's Python binding cv2 is not installed"), \
        done.stderr
    assert "python3-opencv" in said[0] and "talvaro[opencv]" in said[0]


def tree(directory):
    """Every file and folder below `directory`, as relative paths."""
    return {os.path.relpath(os.path.join(root, name), directory)
            for root, dirs, files in os.walk(directory) for name in dirs + files}


def test_pip_uninstall_leaves_nothing_of_the_package(stand):
    venv = os.path.join(stand.root, "venv-to-clear")
    assert stand.run(DEBIAN_PYTHON, "-m", "venv", "--system-site-packages", venv).returncode == 0
    before = tree(venv)
    pip = [stand.venv_command("python", venv), "-m", "pip"]
    assert stand.run(*pip, "install", "--no-index", stand.wheel).returncode == 0
    # the import writes nothing that pip did not record
    assert stand.run(stand.venv_command("python", venv), "-c", "import Talvaro", cwd=stand.networks).returncode == 0
    assert os.path.join("bin", packaging.COMMAND) in tree(venv) - before
    done = stand.run(*pip, "uninstall", "-y", "talvaro")
    assert done.returncode == 0, done.stderr
    assert tree(venv) == before
