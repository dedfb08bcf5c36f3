"""The records a batch passes around: an exception as plain data, the
photograph a worker is to inspect, the outcome of one inspection, and the
word that a worker cannot inspect.

They are plain dataclasses of str, bytes, numbers and tuples, so that they
cross process and machine boundaries (pickle, Dask) unchanged.
"""

from __future__ import annotations

import os
import traceback
from dataclasses import dataclass, field

from talvaro_inspect.errors import InspectError
from talvaro_inspect.module import MODULE_FILE, is_hidden_temporary, outside_stage
from talvaro_inspect.results.commit import Record
from talvaro_inspect.results.thumbnails import Thumbnail


@dataclass(frozen=True)
class Failure:
    """An exception as plain data: its type, its text and where it arose.
    `entries` are the module's own traceback entries, outermost first
    ((file, line, function)); `file`, `line` and `function` are those of
    the innermost one."""

    type: str
    message: str
    file: str | None = None
    line: int | None = None
    function: str | None = None
    entries: tuple[tuple[str, int | None, str], ...] = field(default_factory=tuple)

    def __post_init__(self) -> None:
        # a kind of errors.FailureKind is kept as its plain text
        object.__setattr__(self, "type", str(self.type))

    def where(self) -> str:
        """'Talvaro.py line 76, in Talvaro.junction_model, from Talvaro.webcam_detect line 114'."""
        if not self.line:
            return ""
        text = "%s line %s, in %s" % (self.file, self.line, self.function)
        outer = self.entries[:-1]
        if outer:
            text += ", from " + ", from ".join("%s line %s" % (entry[2], entry[1]) for entry in reversed(outer))
        return text

    def exception_text(self) -> str:
        """'IndexError: list index out of range'."""
        return "%s: %s" % (self.type, self.message)

    def text(self) -> str:
        """The exception and, when known, where it arose."""
        place = self.where()
        return self.exception_text() + " (%s)" % place if place else self.exception_text()


def message(exc: BaseException) -> str:
    """The text of an exception, with the names its results take (not
    those in the stage they are made in); one about a name its user never
    heard of (a hidden temporary file of the module, a stage or what is in
    it, either of the two names of a link or a rename) says instead that
    results cannot be written in that folder, and why."""
    if isinstance(exc, OSError):
        for name in (exc.filename, exc.filename2):
            if isinstance(name, str) and (is_hidden_temporary(name) or outside_stage(name) != name):
                return "results cannot be written in the folder %s: %s" % (outside_stage(os.path.dirname(name)),
                                                                           exc.strerror)
    return outside_stage(str(exc))


def describe(exc: BaseException) -> Failure:
    """An exception as a Failure, of the type named after its class (a
    built-in one by its name alone). An exception that did not pass through
    the module has its innermost traceback entry instead of the module's."""
    cls = type(exc)
    name = cls.__qualname__ if cls.__module__ == "builtins" else cls.__module__ + "." + cls.__qualname__
    if isinstance(exc, InspectError) and exc.failure_type:
        name = exc.failure_type
    entries = [(f.filename, f.lineno, f.name) for f in traceback.extract_tb(exc.__traceback__)]
    own = [e for e in entries if e[0] == MODULE_FILE] or entries[-1:]
    file, line, function = own[-1] if own else (None, None, None)
    return Failure(name, " ".join(message(exc).split()), file, line, function, tuple(own))


@dataclass(frozen=True)
class Task:
    """One photograph for a worker to inspect: the file to read, the path
    whose results it makes (the photograph itself, or its place in the
    output folder), the batch's run, and what the batch knows of the
    photograph that its record keeps (the damage it is inspected with, a
    frame's video and time)."""

    photograph: str
    given: str
    run: str
    damaged: str | None = None
    video: str | None = None
    time: float | None = None


@dataclass(frozen=True)
class Inspection:
    """One photograph's inspection as a worker reports it (`path`: the
    task's `given`): how long it took and, when it failed, why (`seconds`
    is None when the worker died); the record of the results it committed
    (None when results of the same batch were there first: see
    commit.commit); the thumbnail of its annotated image when the batch
    asked for one."""

    path: str
    seconds: float | None
    failure: Failure | None = None
    thumbnail: Thumbnail | None = None
    record: Record | None = None


@dataclass(frozen=True)
class NoModule:
    """A worker that could not import the module; the batch stops with `reason`."""

    reason: str
