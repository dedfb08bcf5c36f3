"""A pytest plugin (registered in the root conftest): figures that tests
measure, as lines "name value unit", printed after the run."""

import pytest

FIGURES = []


@pytest.fixture(scope="session")
def figures():
    return FIGURES


def pytest_terminal_summary(terminalreporter):
    if FIGURES:
        terminalreporter.section("figures")
        for line in FIGURES:
            terminalreporter.write_line(line)
