"""tools/run-tests builds and runs side by side: never more cores taken than
there are, each run once its builds are done, the longest suite first, and
a failed build starts nothing more and ends the runs going on."""

import threading

import pytest

from talvaro_dev.run_tests import LONGEST_SUITE, Build, BuildFailed, Run, side_by_side

WAIT_SECONDS = 60  # for runs that must go on at the same moment


class Work:
    """What side_by_side has the builds and runs do: each one noted, with
    the cores taken while it goes on."""

    def __init__(self, failing=(), together=None):
        self.lock = threading.Lock()
        self.taken = self.most = 0
        self.started = []  # (kind, name, cores, the builds it needs all done)
        self.failing = failing
        self.together = together  # a barrier the runs meet at
        self.ended = 0

    def take(self, kind, name, cores, ready):
        with self.lock:
            self.taken += cores
            self.most = max(self.most, self.taken)
            self.started.append((kind, name, cores, ready))

    def give(self, cores):
        with self.lock:
            self.taken -= cores

    def build(self, configuration, jobs):
        self.take("build", configuration.tag, jobs, True)
        try:
            if configuration.tag in self.failing:
                raise BuildFailed(configuration.tag, "it does not compile")
        finally:
            self.give(jobs)

    def run(self, run):
        self.take("run", run.label, 1, all(b.done for b in run.needs))
        try:
            if self.together:
                self.together.wait(WAIT_SECONDS)
        finally:
            self.give(1)

    def end_all(self):
        self.ended += 1


def plan():
    debian, asan, other = Build("debian", "python3"), Build("asan", "python3"), Build("other", "python3")
    runs = [Run("frame", "debian", "python3", "frame", {}, [debian]),
            Run("real", "debian", "python3", "real", {}, [debian, asan]),
            Run("batch", "debian", "python3", LONGEST_SUITE, {}, [debian]),
            Run("frame asan", "asan", "python3", "frame", {}, [asan]),
            Run("frame other", "other", "python3", "frame", {}, [other])]
    return [debian, asan, other], runs


@pytest.mark.parametrize("cores, jobs", [(1, 1), (2, 1), (4, 1), (6, 2), (15, 5)])
def test_everything_is_done_once_within_the_cores(cores, jobs):
    builds, runs = plan()
    work = Work()
    side_by_side(builds, runs, cores, work.build, work.run, work.end_all)
    assert sorted(name for kind, name, _, _ in work.started if kind == "build") == ["asan", "debian", "other"]
    assert sorted(name for kind, name, _, _ in work.started if kind == "run") == sorted(r.label for r in runs)
    assert {held for kind, _, held, _ in work.started if kind == "build"} == {jobs}
    assert all(ready for _, _, _, ready in work.started)
    assert work.most <= cores
    assert work.ended == 0


def test_the_longest_suite_runs_first_of_those_ready():
    builds, runs = plan()
    work = Work()
    side_by_side(builds, runs, 1, work.build, work.run)
    assert [name for kind, name, _, _ in work.started if kind == "run"][0] == "batch"


def test_runs_go_side_by_side():
    """Two runs that can only end together: each waits for the other."""
    debian = Build("debian", "python3")
    runs = [Run(suite, "debian", "python3", suite, {}, [debian]) for suite in ("frame", "real")]
    work = Work(together=threading.Barrier(2))
    side_by_side([debian], runs, 2, work.build, work.run)
    assert [kind for kind, _, _, _ in work.started] == ["build", "run", "run"]


def test_a_failed_build_starts_nothing_more():
    builds, runs = plan()
    work = Work(failing={"debian"})
    with pytest.raises(BuildFailed):
        side_by_side(builds, runs, 1, work.build, work.run, work.end_all)
    assert [(kind, name) for kind, name, _, _ in work.started] == [("build", "debian")]
    assert work.ended == 1
