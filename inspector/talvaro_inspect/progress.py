"""How a batch shows its progress on standard error: a bar redrawn in place
on a terminal; into a file or a pipe, which keep every carriage return, a
plain line at most every few seconds; nothing when asked for none."""

from __future__ import annotations

import sys
import time
from collections.abc import Callable
from types import TracebackType
from typing import Protocol, TextIO

from tqdm import tqdm

LINE_SECONDS = 5.0  # the least time between two lines into a file or a pipe


class Progress(Protocol):
    """What a batch does with its progress: counts what is done, in a block."""

    def __enter__(self) -> Progress: ...

    def __exit__(self, kind: type[BaseException] | None, value: BaseException | None,
                 traceback: TracebackType | None) -> bool | None: ...

    def update(self, count: int = 1) -> object: ...


class Lines:
    """Progress as plain lines: 'inspecting: 12/40 photographs, 3.1 per
    second, about 9 s left', the first after LINE_SECONDS, then at most one
    every LINE_SECONDS."""

    def __init__(self, total: int, desc: str, out: TextIO | None = None,
                 clock: Callable[[], float] = time.monotonic, every: float = LINE_SECONDS):
        self.total, self.desc, self.out, self.clock, self.every = total, desc, out or sys.stderr, clock, every
        self.done = 0
        self.started = self.last = clock()

    def __enter__(self) -> Lines:
        return self

    def __exit__(self, kind: type[BaseException] | None, value: BaseException | None,
                 traceback: TracebackType | None) -> None:
        pass

    def line(self) -> str:
        elapsed = self.clock() - self.started
        text = "%s: %d/%d photographs" % (self.desc, self.done, self.total)
        if self.done and elapsed > 0:
            rate = self.done / elapsed
            text += ", %.1f per second, about %d s left" % (rate, round((self.total - self.done) / rate))
        return text

    def update(self, count: int = 1) -> None:
        self.done += count
        now = self.clock()
        if now - self.last >= self.every and self.done < self.total:
            self.last = now
            self.out.write(self.line() + "\n")
            self.out.flush()


def progress(total: int, desc: str, shown: bool, out: TextIO | None = None) -> Progress:
    """The progress display of `total` photographs: a tqdm bar when `out`
    (standard error by default) is a terminal, Lines when it is not, a
    disabled bar when not `shown`."""
    out = out or sys.stderr
    if shown and not out.isatty():
        return Lines(total, desc, out)
    bar: Progress = tqdm(total=total, unit="photo", desc=desc, file=out, disable=not shown, dynamic_ncols=True)
    return bar
