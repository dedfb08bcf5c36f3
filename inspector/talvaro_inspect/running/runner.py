"""What every runner of a batch is: the one interface through which the
command runs its inspections, in this process, in local worker processes
or on a Dask cluster (runners.make_runner gives the one a batch asks for).

A runner goes through these steps, each once:

    runner.load()          # the networks loaded (NetworksError when they
                           # cannot be); nothing on disk changes before
    runner.fit(plan)       # the local plan of workers and threads, once the
                           # photographs to inspect are known (else ignored)
    with runner:           # the workers started (NetworksError), and ended
        for inspection in runner.results(tasks, stopping):
            ...            # as they come in; RunnerLost when the runner
                           # goes away
    runner.close()         # after load, whatever happened

`description` says where it runs (for the line that says so and the
summary), `startup_seconds` how long loading and starting took.
`left_running()` is true when a call of the runner still runs in this
process after a second Ctrl-C cut its wait short: the process must then
end without waiting for it.
"""

from __future__ import annotations

from collections.abc import Callable, Iterator, Sequence
from types import TracebackType
from typing import Protocol

from talvaro_inspect.results.records import Inspection, Task
from talvaro_inspect.running.planning import Plan

# True once the batch is asked to stop (the first Ctrl-C): no inspection
# starts, the ones in hand finish.
Stopping = Callable[[], bool]


class Runner(Protocol):
    @property
    def description(self) -> str | None: ...

    @property
    def startup_seconds(self) -> float | None: ...

    def load(self) -> None: ...

    def fit(self, plan: Plan) -> None: ...

    def __enter__(self) -> Runner: ...

    def __exit__(self, kind: type[BaseException] | None, value: BaseException | None,
                 traceback: TracebackType | None) -> None: ...

    def results(self, tasks: Sequence[Task], stopping: Stopping) -> Iterator[Inspection]: ...

    def close(self) -> None: ...

    def left_running(self) -> bool: ...
