"""The commands in tools/: each answers --help with its usage, naming
itself, without an error; setup-machine installs what the main job and an
install need, and the test machinery only with --tests."""

import os
import subprocess

import pytest

from support import paths
from support.packaging import user_env

COMMANDS = ("bench", "demo", "install", "run-tests", "setup-machine")


def test_the_table_names_every_command():
    found = {name for name in os.listdir(paths.TOOLS)
             if os.path.isfile(os.path.join(paths.TOOLS, name)) and os.access(os.path.join(paths.TOOLS, name), os.X_OK)}
    assert found == set(COMMANDS)


@pytest.mark.parametrize("command", COMMANDS)
@pytest.mark.parametrize("option", ["--help", "-h"])
def test_a_command_answers_help_with_its_usage(tmp_path, command, option):
    done = subprocess.run([os.path.join(paths.TOOLS, command), option], env=user_env(tmp_path), cwd=str(tmp_path),
                          capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stderr) == (0, "")
    assert "tools/" + command in done.stdout, done.stdout


# What the main job and an install need at run time, and what only the
# tests and benchmarks do.
RUN_TIME_PACKAGES = {"cmake", "g++", "python3-dev", "python3-venv", "python3-pip", "python3-setuptools",
                     "python3-wheel", "python3-opencv", "python3-numpy", "python3-tqdm", "python3-pil"}
TEST_PACKAGES = {"python3-pytest", "python3-hypothesis", "python3-mypy", "python3-distributed", "python3-build",
                 "chromium", "tesseract-ocr", "python3-lxml", "libimage-exiftool-perl"}
# Stand-ins for the package tools: dpkg-query finds nothing installed, the
# others write down what they were asked.
PACKAGE_TOOLS = {
    "dpkg-query": "exit 1",
    "apt-get": 'echo "apt-get $*" >>"$REQUESTS"',
    "npm": 'echo "npm $*" >>"$REQUESTS"',
    "sudo": 'exec "$@"',
}


@pytest.mark.parametrize("options, installs, leaves, npm", [
    ((), RUN_TIME_PACKAGES, TEST_PACKAGES, False),
    (("--tests",), RUN_TIME_PACKAGES | TEST_PACKAGES, set(), True),
], ids=["main job", "tests"])
def test_setup_machine_installs_the_test_machinery_only_for_the_tests(tmp_path, options, installs, leaves, npm):
    tools = tmp_path / "tools"
    tools.mkdir()
    for name, body in PACKAGE_TOOLS.items():
        (tools / name).write_text("#!/bin/sh\n%s\n" % body)
        (tools / name).chmod(0o755)
    requests = tmp_path / "requests"
    env = user_env(tmp_path, PATH="%s:/usr/bin:/bin" % tools, REQUESTS=str(requests))
    done = subprocess.run([os.path.join(paths.TOOLS, "setup-machine"), *options], env=env, capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    lines = requests.read_text().splitlines()
    installed = {word for line in lines if line.startswith("apt-get install") for word in line.split()[2:]
                 if not word.startswith("-")}
    assert installs <= installed and not leaves & installed, installed
    assert any(line.startswith("npm install") and " pyright@" in line for line in lines) == npm, lines
