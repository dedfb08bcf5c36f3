"""Shared by every suite: the built module on the import path, the shared
plugins (a deadline for every test among them), and one suite per pytest
process: a pytest asked for more than one suite (bare `pytest` from the
root asks for all five) runs each in a pytest process of its own, one
after the other, with the same options, and ends with their outcomes."""

import os
import subprocess
import sys
import types

import pytest

from support import paths
from talvaro_dev.run_tests import SUITES as SUITE_NAMES

pytest_plugins = ["support.deadline", "support.figures", "support.networks"]

# The module under test, from TALVARO_BUILD (default build/debian).
sys.path.insert(0, paths.BUILD)

# Each suite imports the module once per process, on the stand-in of the
# binding (frame, package) or on the real one (real, batch).
SUITES = [os.path.join(paths.TESTS, suite) for suite in SUITE_NAMES]
NO_TESTS_COLLECTED = 5  # pytest's exit status when the selection is empty


def covers(path, suite):
    return suite == path or suite.startswith(path + os.sep) or path.startswith(suite + os.sep)


def selection(args, here):
    """{suite: the paths named in it (the suite itself where a path named
    holds it)}, in the order of SUITES, for the paths `args` of a command
    line given in the folder `here`."""
    named = [(arg, os.path.abspath(os.path.join(here, str(arg).split("::")[0]))) for arg in args]
    chosen = {}
    for suite in SUITES:
        inside = [arg if path.startswith(suite + os.sep) or path == suite else suite
                  for arg, path in named if covers(path, suite)]
        if inside:
            chosen[suite] = list(dict.fromkeys(suite if suite in inside else arg for arg in inside))
    return chosen


@pytest.hookimpl
def pytest_plugin_registered(plugin, manager):
    """Once this file is loaded, and before pytest loads the conftest of
    each suite a path of the command line lies in: when those are several,
    none is loaded in this process (each would import the module's binding,
    the stand-in or the real one), since each suite runs in a process of its
    own (pytest_cmdline_main)."""
    if getattr(plugin, "__file__", None) != __file__:
        return
    config = manager.get_plugin("pytestconfig")
    if len(selection(config.known_args_namespace.file_or_dir, str(config.invocation_params.dir))) > 1:
        # pytest takes a plugin registered under a conftest's path for that
        # conftest, already loaded
        for suite in SUITES:
            manager.register(types.ModuleType("not loaded here"), name=os.path.join(suite, "conftest.py"))


def run_each_suite(config, chosen):
    """Runs each chosen suite in a pytest process of its own, with the
    options of this command line; returns the exit status: 0 when every
    run passed, NO_TESTS_COLLECTED when none selected a test, else that of
    the first run that failed."""
    given = [str(arg) for arg in config.invocation_params.args]
    paths_given = set(config.args)
    options = [arg for arg in given if arg not in paths_given]
    outcomes = []
    for suite, selected in chosen.items():
        name = os.path.relpath(suite, str(config.invocation_params.dir))
        print("\n== %s: %s" % (name, " ".join([sys.executable, "-m", "pytest", *options, *selected])), flush=True)
        done = subprocess.run([sys.executable, "-m", "pytest", *options, *selected],
                              cwd=str(config.invocation_params.dir))
        outcomes.append((name, done.returncode))
    print()
    for name, status in outcomes:
        print("  %-20s %s" % (name, {0: "passed", NO_TESTS_COLLECTED: "no tests selected"}.get(status, "FAILED")))
    failed = [status for _, status in outcomes if status not in (0, NO_TESTS_COLLECTED)]
    if failed:
        return failed[0]
    return NO_TESTS_COLLECTED if all(status == NO_TESTS_COLLECTED for _, status in outcomes) else 0


@pytest.hookimpl(tryfirst=True)
def pytest_cmdline_main(config):
    if config.option.help or config.option.version:
        return None
    chosen = selection(config.args, str(config.invocation_params.dir))
    if len(chosen) > 1:
        return run_each_suite(config, chosen)
    return None
