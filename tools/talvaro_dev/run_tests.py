"""Builds the module for every CPython present and runs the test suites.

Debian's python3 runs every suite, with the real OpenCV binding where a test
needs it. Each supported pyenv CPython that is present runs the frame
suite on the recording stand-in of the binding; absent ones are reported as
skipped. Every interpreter also builds its own wheel and installs it into a
fresh venv (the package suite). Builds and runs go side by side, as many as
the cores this process may use allow; each run's output is printed whole
when it ends. Exits non-zero when any build or test fails.

The whole run goes on below a process that checks what it leaves
(talvaro_dev.leftovers): a process still running or a file left in its
temporary folders fails it. SIGINT or SIGTERM stops it: each pytest run is
interrupted (its fixtures end what they started), and whatever still runs
STOP_GRACE_SECONDS later is killed; the exit status is then 128 + the
signal's number.
"""

import argparse
import concurrent.futures
import glob
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field

from talvaro_dev import leftovers
from talvaro_dev.build import BUILD, DEBIAN_PYTHON, PYENV_MINORS, ROOT, BuildFailed, build_quietly, pyenv_interpreters

# Debian's pure-Python packages lent to the pyenv interpreters: the tests'
# (pytest) and the wheel builder's (setuptools and wheel).
SHIM_PACKAGES = ("pytest", "_pytest", "pluggy", "iniconfig", "packaging", "attr",
                 "py.py", "exceptiongroup", "tomli",
                 "setuptools", "pkg_resources", "_distutils_hack", "wheel")
# Lent with their metadata too: setuptools finds its setup() keywords and
# commands through the entry points that its metadata declares.
SHIM_DISTRIBUTIONS = ("setuptools", "wheel")
# A whole pytest run is stopped after this long: a run that hangs fails
# instead of holding CI until its own limit. The slowest run takes a few
# minutes beside the others; each test has a deadline of its own as well
# (pytest.ini).
RUN_TIME_LIMIT = 900  # seconds
NO_TESTS_COLLECTED = 5  # pytest's exit status when the selection is empty
# The suite run first among those ready: the longest one.
LONGEST_SUITE = "batch"
# The suites (folders of tests/) in the order their rows are listed, each
# with what it runs on; each needs a process of its own.
SUITE_LABELS = {"frame": "stand-in", "real": "real binding", "batch": "batch inspector",
                "review": "review and evaluation", "package": "wheel"}
SUITES = tuple(SUITE_LABELS)
# Seconds for the pytest runs to end once interrupted (this command stopped,
# or a build failed); what still runs then is killed.
STOP_GRACE_SECONDS = 20
# Set in the environment of the command that the leftovers check runs.
INSIDE = "TALVARO_RUN_TESTS_INSIDE"


def log(*parts):
    with _printing:
        print("[run-tests]", *parts, flush=True)


_printing = threading.Lock()  # one run's output is printed whole, never mixed with another's


def usable_cores():
    """The cores this process may run on."""
    return len(os.sched_getaffinity(0))


def debian_packages_shim():
    """A directory that lends Debian's pytest, setuptools and wheel to other
    interpreters (on their PYTHONPATH)."""
    shim = os.path.join(BUILD, "debian-shim")
    dist = subprocess.run([DEBIAN_PYTHON, "-c", "import os, pytest; print(os.path.dirname(os.path.dirname(pytest.__file__)))"],
                          capture_output=True, text=True, check=True).stdout.strip()
    os.makedirs(shim, exist_ok=True)
    metadata = [os.path.basename(path) for name in SHIM_DISTRIBUTIONS
                for path in glob.glob(os.path.join(dist, name + "-*.*-info"))]
    for name in SHIM_PACKAGES + tuple(metadata):
        target, link = os.path.join(dist, name), os.path.join(shim, name)
        if os.path.exists(target) and not os.path.lexists(link):
            os.symlink(target, link)
    return shim


@dataclass
class Build:
    """One configuration of the module: build/<tag>."""

    tag: str
    python: str
    options: tuple = ()
    done: bool = False

    @property
    def directory(self):
        return os.path.join(BUILD, self.tag)


@dataclass
class Run:
    """One pytest run of one suite, once the builds it needs are done; a
    row of the closing table."""

    label: str    # its row in the table
    heading: str  # what its log lines begin with
    python: str
    suite: str
    env: dict
    needs: list
    outcome: str = "not run"
    seconds: float = 0.0


@dataclass
class Skipped:
    """A row of the closing table for an interpreter that is not there."""

    label: str
    outcome: str = "skipped (not installed)"
    seconds: float = 0.0


@dataclass
class Sessions:
    """The pytest runs going on, each in a session of its own, so that all
    can be ended at once."""

    running: set = field(default_factory=set)
    lock: threading.Lock = field(default_factory=threading.Lock)
    ending: bool = False  # the runs are being ended: none has failed by itself

    def add(self, process):
        with self.lock:
            self.running.add(process)

    def remove(self, process):
        with self.lock:
            self.running.discard(process)

    def end_all(self, grace=STOP_GRACE_SECONDS):
        """Interrupts every run going on (pytest then ends its session, and
        its fixtures what they started), gives them `grace` seconds, then
        kills each run's session and every process below this one: the
        builds, and what a run left outside its session."""
        self.ending = True
        with self.lock:
            processes = list(self.running)
        for process in processes:
            with_signal(process, signal.SIGINT)
        deadline = time.monotonic() + grace
        while time.monotonic() < deadline:
            with self.lock:
                if not self.running:
                    break
            time.sleep(0.1)
        with self.lock:
            processes = list(self.running)
        for process in processes:
            with_signal(process, signal.SIGKILL)
        leftovers.kill_below(os.getpid())


def with_signal(process, number):
    try:
        os.killpg(process.pid, number)
    except ProcessLookupError:
        pass


def run_pytest(run, pytest_args, sessions):
    """Runs pytest on the run's suite, its output into a file that is
    printed whole when it ends; sets the run's outcome ("passed", "no tests
    selected", "FAILED", "FAILED (timed out)") and the seconds it took."""
    suite = os.path.join(ROOT, "tests", run.suite)
    # pytest's own temporary folders (the tests' tmp_path) go when the run ends
    temporary = tempfile.mkdtemp(prefix="pytest-%s-" % run.suite)
    command = [run.python, "-m", "pytest", "-p", "no:cacheprovider", "-q", "-rs", "--basetemp",
               os.path.join(temporary, "basetemp"), suite, *pytest_args]
    title = "%s: %s" % (run.heading, os.path.relpath(suite, ROOT))
    log("started " + title)
    started = time.monotonic()
    with tempfile.TemporaryFile("w+b") as output:
        # A session of its own, so that a run that hangs can be ended with
        # all the processes it started.
        process = subprocess.Popen(command, cwd=ROOT, env=run.env, stdin=subprocess.DEVNULL, stdout=output,
                                   stderr=subprocess.STDOUT, start_new_session=True)
        sessions.add(process)
        try:
            status = process.wait(timeout=RUN_TIME_LIMIT)
            stopped = None
        except subprocess.TimeoutExpired:
            stopped = "stopped after %d s; where its threads stood is above" % RUN_TIME_LIMIT
            end_session(process, signal.SIGABRT)  # pytest's faulthandler shows every thread
            status = None
        except BaseException:
            end_session(process, signal.SIGKILL)
            raise
        finally:
            sessions.remove(process)
            shutil.rmtree(temporary, ignore_errors=True)
        run.seconds = time.monotonic() - started
        if stopped:
            run.outcome = "FAILED (timed out)"
        elif sessions.ending and status != 0:
            run.outcome = "stopped"
        else:
            run.outcome = {0: "passed", NO_TESTS_COLLECTED: "no tests selected"}.get(status, "FAILED")
        output.seek(0)
        with _printing:
            print("[run-tests] %s" % title, flush=True)
            sys.stdout.flush()
            sys.stdout.buffer.write(output.read())
            print("[run-tests] %s: %s after %.1f s%s" % (title, run.outcome, run.seconds,
                                                           "; " + stopped if stopped else ""), flush=True)


def end_session(process, first_signal):
    """Sends `first_signal` to the run, then ends every process of its session."""
    try:
        process.send_signal(first_signal)
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        pass
    with_signal(process, signal.SIGKILL)
    process.wait()


def make_build(configuration, jobs):
    log("building %s (%d jobs)" % (configuration.tag, jobs))
    started = time.monotonic()
    build_quietly(configuration.tag, configuration.python, *configuration.options, jobs=jobs)
    log("built %s in %.1f s" % (configuration.tag, time.monotonic() - started))


def side_by_side(builds, runs, cores, build_one, run_one, end_all=lambda: None):
    """Calls build_one(build, jobs) for each of `builds` and run_one(run)
    for each of `runs`, on threads, with at most `cores` cores taken at
    once: a run takes one, a build an equal share of them (`jobs`, its
    compilers). A run starts once the builds it needs are done, before the
    builds still to start, the longest suite first. An exception of either
    (a failed build: BuildFailed), or one here (Ctrl-C), starts nothing
    more: end_all() is called, and the exception raised once the calls
    going on then have returned."""
    jobs = max(1, cores // min(len(builds), cores)) if builds else 1
    todo_builds = list(builds)
    todo_runs = sorted(runs, key=lambda run: run.suite != LONGEST_SUITE)
    going = {}  # future -> (build or run, cores it holds)
    free = cores
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=max(1, len(builds) + len(runs)))
    try:
        while todo_builds or todo_runs or going:
            for run in [run for run in todo_runs if all(b.done for b in run.needs)]:
                if free < 1 and going:
                    break
                todo_runs.remove(run)
                going[pool.submit(run_one, run)] = (run, 1)
                free -= 1
            while todo_builds and (free >= jobs or not going):
                configuration = todo_builds.pop(0)
                going[pool.submit(build_one, configuration, jobs)] = (configuration, jobs)
                free -= jobs
            if not going:
                raise RuntimeError("runs wait for builds that are not planned: %s" % [r.label for r in todo_runs])
            finished, _ = concurrent.futures.wait(going, return_when=concurrent.futures.FIRST_COMPLETED)
            for future in finished:
                job, held = going.pop(future)
                free += held
                future.result()
                if isinstance(job, Build):
                    job.done = True
    except BaseException:
        end_all()
        raise
    finally:
        pool.shutdown(wait=True)


def run_side_by_side(builds, runs, cores, pytest_args):
    """Builds and runs side by side (see side_by_side); a failure of this
    command, Ctrl-C included, ends every run going on."""
    sessions = Sessions()
    side_by_side(builds, runs, cores, make_build, lambda run: run_pytest(run, pytest_args, sessions),
                 sessions.end_all)


def plan(only, base_env):
    """The builds, and the rows of the closing table in their order: the
    runs (with the builds each needs) and the interpreters skipped."""
    builds, rows = [], []
    if only is None or "debian" in only:
        debian = Build("debian", DEBIAN_PYTHON)
        mismatch = Build("debian-mismatch", DEBIAN_PYTHON, ("-DTALVARO_BUILT_FOR=3.9",))
        builds += [debian, mismatch]
        env = dict(base_env, TALVARO_BUILD=debian.directory, TALVARO_MISMATCH_BUILD=mismatch.directory)
        # Each suite in its own process: the module imports once per process,
        # on the stand-in for the frame suite and on the real binding otherwise.
        for suite, label in SUITE_LABELS.items():
            rows.append(Run("debian python3 (%s)" % label, "debian python3", DEBIAN_PYTHON, suite, env,
                            [debian, mismatch]))

        # The frame and real-binding suites again on a build with
        # AddressSanitizer and UndefinedBehaviorSanitizer; the interpreter is
        # not instrumented, so the sanitizer runtimes are preloaded and leak
        # detection is off. The C++ runtime is preloaded with them: otherwise
        # the first C++ exception thrown inside OpenCV aborts the process.
        # Any report aborts the process and fails the run.
        asan = Build("debian-asan", DEBIAN_PYTHON, ("-DTALVARO_SANITIZE=ON", "-DCMAKE_BUILD_TYPE=RelWithDebInfo"))
        builds.append(asan)
        runtimes = [subprocess.run(["g++", "-print-file-name=" + lib], capture_output=True, text=True,
                                   check=True).stdout.strip() for lib in ("libasan.so", "libubsan.so", "libstdc++.so")]
        env = dict(base_env, TALVARO_BUILD=asan.directory, LD_PRELOAD=" ".join(runtimes), PYTHONMALLOC="malloc",
                   ASAN_OPTIONS="detect_leaks=0:halt_on_error=1",
                   UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1")
        for suite, label in [(suite, SUITE_LABELS[suite]) for suite in ("frame", "real")]:
            rows.append(Run("debian python3 (%s, ASan+UBSan)" % label, "debian python3, sanitizers",
                            DEBIAN_PYTHON, suite, env, [asan]))

    interpreters = pyenv_interpreters()
    shim = debian_packages_shim() if interpreters else None
    for minor in PYENV_MINORS:
        if only is not None and minor not in only:
            continue
        label = "pyenv CPython " + minor
        exe = interpreters.get(minor)
        if not exe:
            rows.append(Skipped(label))
            continue
        configuration = Build("py" + minor, exe)
        builds.append(configuration)
        env = dict(base_env, TALVARO_BUILD=configuration.directory, PYTHONPATH=shim)
        for suite in ("frame", "package"):
            rows.append(Run("%s (%s)" % (label, SUITE_LABELS[suite]), label, exe, suite, env, [configuration]))
    return builds, rows


def is_built(configuration):
    return bool(glob.glob(os.path.join(configuration.directory, "Talvaro.*.so")))


def main():
    parser = argparse.ArgumentParser(prog="tools/run-tests", description=__doc__.splitlines()[0])
    parser.add_argument("--only", help="comma-separated interpreters to run: debian and/or %s ... %s"
                        % (PYENV_MINORS[0], PYENV_MINORS[-1]))
    parser.add_argument("--suites", help="comma-separated suites to run: %s (default: all)" % ", ".join(SUITES))
    parser.add_argument("--no-build", action="store_true",
                        help="run on the builds in build/ as they are, building nothing")
    parser.add_argument("pytest_args", nargs="*", help="passed on to pytest (after --)")
    args = parser.parse_args()
    suites = args.suites.split(",") if args.suites else list(SUITES)
    unknown = sorted(set(suites) - set(SUITES))
    if unknown:
        parser.error("no such suite: %s (there are %s)" % (", ".join(unknown), ", ".join(SUITES)))
    if os.environ.get(INSIDE) != "1":
        return leftovers.run([sys.executable, "-m", "talvaro_dev.run_tests", *sys.argv[1:]],
                             dict(os.environ, **{INSIDE: "1"}), log, keep=[ROOT])
    return run_everything(args.only and set(args.only.split(",")), suites, args.no_build, args.pytest_args)


def run_everything(only, suites, no_build, pytest_args):
    """The builds and runs of the plan for `only` (interpreters, None for
    all) and `suites`: the exit status of the command."""
    stopping = []

    def stop(signum, frame):
        if not stopping:
            stopping.append(signum)
            raise leftovers.Stop(signum)

    for signum in leftovers.STOPPING:
        signal.signal(signum, stop)
    base_env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1", TALVARO_REPO=ROOT)
    base_env.pop("PYTHONPATH", None)
    base_env.pop(INSIDE, None)
    builds, rows = plan(only, base_env)
    rows = [row for row in rows if not isinstance(row, Run) or row.suite in suites]
    runs = [row for row in rows if isinstance(row, Run)]
    builds = [configuration for configuration in builds if any(configuration in run.needs for run in runs)]
    if no_build:
        missing = [configuration.tag for configuration in builds if not is_built(configuration)]
        if missing:
            raise SystemExit("[run-tests] not built: %s (run without --no-build)" % ", ".join(missing))
        for configuration in builds:
            configuration.done = True
        builds = []
    cores = usable_cores()
    log("%d builds and %d runs on %d cores" % (len(builds), len(runs), cores))
    try:
        run_side_by_side(builds, runs, cores, pytest_args)
    except BuildFailed as failed:
        sys.stdout.write(failed.output)
        raise SystemExit("[run-tests] %s" % failed) from None
    except leftovers.Stop as stopped:
        print_table(rows)
        log("stopped by %s: every run ended" % leftovers.signal_name(stopped.signum))
        return leftovers.STOPPED + stopped.signum

    failed = print_table(rows)
    print("\n%s" % ("FAILED: %d of %d runs" % (len(failed), len(rows)) if failed else "all runs passed"))
    return 1 if failed else 0


def print_table(rows):
    """The closing table, a row for each run in the plan's order: the rows that failed."""
    print()
    for row in rows:
        print("  %-44s %-26s %6.1fs" % (row.label, row.outcome, row.seconds))
    return [row for row in rows if row.outcome.startswith("FAILED")]


if __name__ == "__main__":
    sys.exit(main())
