"""One run of the command: its options, what it says, whether Ctrl-C has
asked it to stop, and, as it goes, the plan of its local workers and its
runner."""

from __future__ import annotations

import os
import signal
from types import FrameType, TracebackType
from typing import Any

from talvaro_inspect.cli.arguments import Options
from talvaro_inspect.cli.printer import Printer
from talvaro_inspect.errors import BatchEnded, ExitStatus
from talvaro_inspect.running import planning, runners
from talvaro_inspect.running.runner import Runner


class Stopping:
    """The first Ctrl-C asks the batch to stop after the photographs in
    hand (calling it says whether it has); a second one interrupts at once
    (KeyboardInterrupt)."""

    def __init__(self, printer: Printer):
        self.requested = False
        self.printer = printer

    def __call__(self) -> bool:
        return self.requested

    def handle(self, signum: int, frame: FrameType | None) -> None:
        if self.requested:
            raise KeyboardInterrupt
        self.requested = True
        self.printer.say("stopping after the current photograph (Ctrl-C again to abort)")


class Batch:
    """The command's batch. Entered, it hears Ctrl-C (Stopping): from then
    on the first one ends each step early and the batch with its closing
    lines and its summary; a second one aborts at once."""

    def __init__(self, options: Options):
        self.options = options
        self.printer = Printer(options.quiet)
        self.stopping = Stopping(self.printer)
        self.networks = os.path.abspath(options.networks)
        self.workers: planning.Plan | None = None  # the local workers and threads, once planned
        self.runner: Runner = runners.Idle()
        self._previous: Any = None

    def __enter__(self) -> Batch:
        self._previous = signal.signal(signal.SIGINT, self.stopping.handle)
        return self

    def __exit__(self, kind: type[BaseException] | None, value: BaseException | None,
                 traceback: TracebackType | None) -> None:
        if self._previous is not None:
            signal.signal(signal.SIGINT, self._previous)

    def ends(self, status: ExitStatus, problem: str | None = None) -> BatchEnded:
        """The end of the command with `status`, the `problem` said."""
        if problem:
            self.printer.problem(problem)
        return BatchEnded(status)
