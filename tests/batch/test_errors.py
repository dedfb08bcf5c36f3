"""The package's exceptions: every one an InspectError, and a failure made
of one names the type that summaries have always given it."""

import errno
import importlib
import inspect
import os

import pytest

from support.batch import logged_results
from support.paths import INSPECTOR
from talvaro_inspect.errors import FolderBusy, InspectError, NotARegularFile
from talvaro_inspect.results import summary
from talvaro_inspect.results.records import describe


def package_modules():
    root = os.path.join(INSPECTOR, "talvaro_inspect")
    for folder, _, names in os.walk(root):
        for name in sorted(names):
            if name.endswith(".py") and name != "__main__.py":
                parts = os.path.relpath(os.path.join(folder, name[:-len(".py")]), INSPECTOR).split(os.sep)
                yield ".".join(parts[:-1] if parts[-1] == "__init__" else parts)


def test_every_exception_of_the_package_is_an_inspect_error():
    defined = [value for module in map(importlib.import_module, package_modules()) for value in vars(module).values()
               if inspect.isclass(value) and issubclass(value, BaseException)
               and value.__module__.startswith("talvaro_inspect")]
    assert defined
    assert [cls.__qualname__ for cls in defined if not issubclass(cls, InspectError)] == []


def raised(exception):
    """`exception` with the traceback of being raised."""
    try:
        raise exception
    except Exception as exc:
        return exc


@pytest.mark.parametrize("exception, kind", [
    (FolderBusy(errno.EAGAIN, "another process has held its lock for 60 s", "/site"),
     "talvaro_inspect.commit.FolderBusy"),
    (NotARegularFile("/site/a_ai.txt", "a FIFO"), "talvaro_inspect.regular_file.NotARegularFile"),
    (ValueError("no"), "ValueError"),
], ids=["FolderBusy", "NotARegularFile", "built-in"])
def test_a_failure_names_the_type_summaries_give_it(exception, kind):
    assert describe(raised(exception)).type == kind


def test_a_log_that_holds_no_record_fails_its_photograph_with_the_summaries_type(tmp_path):
    photograph = summary.finished(str(tmp_path / "a.jpg"), summary.INSPECTED, 0.1,
                                  results=logged_results(tmp_path / "a.jpg", b"breaker 0.87 1,2,3,4\n"))
    assert (photograph.status, photograph.failure.type) == (summary.FAILED, "talvaro_inspect.detections.LogError")
