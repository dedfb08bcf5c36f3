"""Figures that tests measure, as lines "name value unit", printed after the
run. A suite's conftest imports `figures` and `pytest_terminal_summary`."""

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
