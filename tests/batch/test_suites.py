"""Bare pytest from the project's root runs every suite, each in a pytest
process of its own (the module imports once per process: on the stand-in
for the frame and package suites, on the real binding for the others)."""

import re
import subprocess
import sys

import pytest

from support import paths

SUITES = ("frame", "real", "batch", "review", "package")


def test_bare_pytest_collects_every_suite_in_a_process_of_its_own():
    done = subprocess.run([sys.executable, "-m", "pytest", "--collect-only", "-q", "-p", "no:cacheprovider"],
                          cwd=paths.REPO, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
    headers = re.findall(r"^== tests/(\w+): ", done.stdout, re.M)
    assert headers == list(SUITES), done.stdout
    for suite in SUITES:
        assert re.search(r"^tests/%s/test_\w+\.py::" % suite, done.stdout, re.M), suite
    assert re.findall(r"^  tests/(\w+) +passed$", done.stdout, re.M) == list(SUITES)


def test_one_suite_named_runs_in_this_process():
    done = subprocess.run([sys.executable, "-m", "pytest", "--collect-only", "-q", "-p", "no:cacheprovider",
                           "tests/frame/test_listing.py"], cwd=paths.REPO, capture_output=True, text=True,
                          timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "== tests/" not in done.stdout
    assert "tests/frame/test_listing.py::" in done.stdout


# Each of these suites' conftests imports its binding (the stand-in, the
# real one) as it loads: in one process the second one fails.
@pytest.mark.parametrize("named, listed", [
    (["tests/frame", "tests/real"], ["tests/frame/test_listing.py::", "tests/real/test_import.py::"]),
    (["tests/real/test_import.py", "tests/frame/test_listing.py::test_the_build_puts_the_listing_next_to_the_module"],
     ["tests/frame/test_listing.py::test_the_build_puts_the_listing_next_to_the_module", "tests/real/test_import.py::"]),
], ids=["by folder", "by file and test"])
def test_several_suites_named_run_each_in_a_process_of_its_own(named, listed):
    done = subprocess.run([sys.executable, "-m", "pytest", "--collect-only", "-q", "-p", "no:cacheprovider", *named],
                          cwd=paths.REPO, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
    assert re.findall(r"^== tests/(\w+): ", done.stdout, re.M) == ["frame", "real"], done.stdout
    for test in listed:
        assert re.search(r"^%s" % re.escape(test), done.stdout, re.M), test
    assert re.findall(r"^  tests/(\w+) +passed$", done.stdout, re.M) == ["frame", "real"]
