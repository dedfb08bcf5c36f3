"""The commands in tools/: each answers --help with its usage, naming
itself, without setting anything up and without an error."""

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
