"""Shared by every suite: the built module on the import path, the shared
plugins (a deadline for every test among them), and one suite per pytest
process."""

import os
import sys

import pytest

from support import paths

pytest_plugins = ["support.deadline", "support.figures", "support.networks"]

# The module under test, from TALVARO_BUILD (default build/debian).
sys.path.insert(0, paths.BUILD)

# Each suite imports the module once per process, on the stand-in of the
# binding (frame) or on the real one (real, batch).
SUITES = [os.path.join(paths.TESTS, suite) for suite in ("frame", "real", "batch")]


def covers(path, suite):
    return suite == path or suite.startswith(path + os.sep) or path.startswith(suite + os.sep)


@pytest.hookimpl(tryfirst=True)
def pytest_cmdline_main(config):
    named = [os.path.abspath(os.path.join(str(config.invocation_params.dir), arg.split("::")[0]))
             for arg in config.args]
    if len([suite for suite in SUITES if any(covers(path, suite) for path in named)]) > 1:
        raise pytest.UsageError("tests/frame, tests/real and tests/batch each need a pytest process of their "
                                "own: run them all with tools/run-tests, or name one of them.")
