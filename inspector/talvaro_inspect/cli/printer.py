"""What talvaro-inspect says, and where: lines on standard output (none with
-q), notes on standard error (none with -q), and failures and problems on
standard error always; paths as they are shown; the closing lines.

Each line is written above the progress bar (it does not break it), with
what is not printable in it escaped (names above all), and flushed at
once: once the reader of a stream has closed it (`| head -1`), nothing
more is printed on it, and the batch goes on.
"""

from __future__ import annotations

import os
import sys
from collections.abc import Sequence
from typing import TextIO

from tqdm import tqdm

from talvaro_inspect.labels import counts_text
from talvaro_inspect.results.summary import INSPECTED, SKIPPED, Photograph, Summary
from talvaro_inspect.wording import plural, printable

TOOL = "talvaro-inspect"


def shown(path: str) -> str:
    """A path as it is printed: relative to the current folder when it is
    below it; what is no absolute path (a URL) as it is."""
    if not os.path.isabs(path):
        return path
    relative = os.path.relpath(path)
    return path if relative.startswith("..") else relative


def names_text(paths: Sequence[str], most: int = 3) -> str:
    """'a.jpg, b.jpg, c.jpg' or, for more than `most`, the first ones and '...'."""
    names = [shown(path) for path in paths]
    return ", ".join(names[:most] + ["..."] * (len(names) > most))


def redirect_to_devnull(stream: TextIO) -> None:
    """What is still to be written on `stream`, whose reader has gone, and
    all it is given from now on goes to /dev/null: no later write, nor the
    flush as the interpreter ends, fails on it."""
    devnull = os.open(os.devnull, os.O_WRONLY)
    try:
        os.dup2(devnull, stream.fileno())
    finally:
        os.close(devnull)


class Printer:
    """The command's lines; `quiet` (-q) leaves out all but the failures and
    the problems."""

    def __init__(self, quiet: bool = False):
        self.quiet = quiet

    def _write(self, text: str, stream: TextIO) -> None:
        try:
            tqdm.write(printable(text), file=stream)
            stream.flush()
        except BrokenPipeError:
            redirect_to_devnull(stream)

    def say(self, text: str) -> None:
        """A line on standard error, -q or not."""
        self._write(text, sys.stderr)

    def problem(self, text: str) -> None:
        """What went wrong or was left out, in the tool's name, on standard
        error: 'talvaro-inspect: ...'."""
        self.say("%s: %s" % (TOOL, text))

    def note(self, text: str) -> None:
        """A line of information on standard error, left out with -q."""
        if not self.quiet:
            self.say(text)

    def tell(self, text: str) -> None:
        """A line on standard output, left out with -q."""
        if not self.quiet:
            self._write(text, sys.stdout)

    def failed(self, path: str, failure: str) -> None:
        """A photograph that failed: 'FAILED site7.jpg: NameClash: ...'."""
        self.say("FAILED %s: %s" % (shown(path), failure))

    def inspected_damaged(self, path: str, reason: str) -> None:
        self.say("DAMAGED %s: %s; inspected all the same (--accept-damaged)" % (shown(path), reason))

    def inspected(self, photograph: Photograph) -> None:
        """A photograph's line of --verbose: its counts and its time."""
        damaged = ", damaged: %s" % photograph.damaged if photograph.damaged else ""
        self.tell("%s: %s (%.2f s)%s" % (shown(photograph.path), counts_text(photograph.counts),
                                         photograph.seconds or 0.0, damaged))

    def closing_lines(self, summary: Summary) -> None:
        """What was done, the detections and the failures, on standard
        output."""
        inspected = len(summary.of(INSPECTED))
        line = "inspected " + plural(inspected, "photograph")
        if inspected and summary.batch_seconds and summary.rate:
            line += " in %.1f s (%.1f per second)" % (summary.batch_seconds, summary.rate)
        line += ", %d already done, %d failed" % (len(summary.of(SKIPPED)), len(summary.failures))
        if summary.runner_lost or summary.interrupted:
            line = "%s: %s; %d not started" % ("stopped" if summary.runner_lost else "interrupted", line,
                                               len(summary.not_started))
        self.tell(line)
        self.tell("detections: " + ", ".join("%s %d" % item for item in summary.totals.items()))
        if summary.failures:
            self.tell("failed:")
            for p in summary.failures:
                self.tell("  %s: %s" % (shown(p.path), p.failure.text() if p.failure else ""))
        if summary.damaged:
            self.tell("damaged, inspected all the same:")
            for p in summary.damaged:
                self.tell("  %s: %s" % (shown(p.path), p.damaged))
