"""Builds the module for every CPython present and runs the test suites.

Debian's python3 runs every suite, with the real OpenCV binding where a test
needs it. Each supported pyenv CPython that is present runs the frame
suite on the recording stand-in of the binding; absent ones are reported as
skipped. Every interpreter also builds its own wheel and installs it into a
fresh venv (the package suite). Exits non-zero when any build or test fails.
"""

import argparse
import glob
import os
import signal
import subprocess
import sys
import time

from talvaro_dev.build import BUILD, DEBIAN_PYTHON, PYENV_MINORS, ROOT, build, pyenv_interpreters

# Debian's pure-Python packages lent to the pyenv interpreters: the tests'
# (pytest) and the wheel builder's (setuptools and wheel).
SHIM_PACKAGES = ("pytest", "_pytest", "pluggy", "iniconfig", "packaging", "attr",
                 "py.py", "exceptiongroup", "tomli",
                 "setuptools", "pkg_resources", "_distutils_hack", "wheel")
# Lent with their metadata too: setuptools finds its setup() keywords and
# commands through the entry points that its metadata declares.
SHIM_DISTRIBUTIONS = ("setuptools", "wheel")
# A whole pytest run is stopped after this long: a run that hangs fails
# instead of holding CI until its own limit. The slowest run takes about a
# minute; each test has a deadline of its own as well (pytest.ini).
RUN_TIME_LIMIT = 900  # seconds
NO_TESTS_COLLECTED = 5  # pytest's exit status when the selection is empty


def log(*parts):
    print("[run-tests]", *parts, flush=True)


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


def run_pytest(label, python, suites, env, pytest_args):
    """Runs pytest on `suites`; returns the outcome ("passed", "no tests
    selected", "FAILED", "FAILED (timed out)") and the seconds it took."""
    command = [python, "-m", "pytest", "-p", "no:cacheprovider", "-q", "-rs", *suites, *pytest_args]
    log("%s: %s" % (label, " ".join(os.path.relpath(s, ROOT) for s in suites)))
    started = time.monotonic()
    # A session of its own, so that a run that hangs can be ended with all
    # the processes it started.
    process = subprocess.Popen(command, cwd=ROOT, env=env, start_new_session=True)
    try:
        status = process.wait(timeout=RUN_TIME_LIMIT)
    except subprocess.TimeoutExpired:
        log("%s: stopped after %d s; where its threads stand:" % (label, RUN_TIME_LIMIT))
        end_session(process, signal.SIGABRT)  # pytest's faulthandler shows every thread
        return "FAILED (timed out)", time.monotonic() - started
    except BaseException:
        end_session(process, signal.SIGKILL)
        raise
    outcome = {0: "passed", NO_TESTS_COLLECTED: "no tests selected"}.get(status, "FAILED")
    return outcome, time.monotonic() - started


def end_session(process, first_signal):
    """Sends `first_signal` to the run, then ends every process of its session."""
    try:
        process.send_signal(first_signal)
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        pass
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    process.wait()


def main():
    parser = argparse.ArgumentParser(prog="tools/run-tests", description=__doc__.splitlines()[0])
    parser.add_argument("--only", help="comma-separated interpreters to run: debian and/or %s ... %s"
                        % (PYENV_MINORS[0], PYENV_MINORS[-1]))
    parser.add_argument("pytest_args", nargs="*", help="passed on to pytest (after --)")
    args = parser.parse_args()
    only = set(args.only.split(",")) if args.only else None

    results = []  # (label, outcome, seconds)
    base_env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1", TALVARO_REPO=ROOT)
    base_env.pop("PYTHONPATH", None)

    if only is None or "debian" in only:
        build_dir = build("debian", DEBIAN_PYTHON)
        mismatch_dir = build("debian-mismatch", DEBIAN_PYTHON, "-DTALVARO_BUILT_FOR=3.9")
        env = dict(base_env, TALVARO_BUILD=build_dir, TALVARO_MISMATCH_BUILD=mismatch_dir)
        # Each suite in its own process: the module imports once per process,
        # on the stand-in for the frame suite and on the real binding otherwise.
        for suite, label in (("frame", "stand-in"), ("real", "real binding"), ("batch", "batch inspector"),
                             ("package", "wheel")):
            outcome, seconds = run_pytest("debian python3", DEBIAN_PYTHON, [os.path.join(ROOT, "tests", suite)],
                                          env, args.pytest_args)
            results.append(("debian python3 (%s)" % label, outcome, seconds))

        # The frame and real-binding suites again on a build with
        # AddressSanitizer and UndefinedBehaviorSanitizer; the interpreter is
        # not instrumented, so the sanitizer runtimes are preloaded and leak
        # detection is off. The C++ runtime is preloaded with them: otherwise
        # the first C++ exception thrown inside OpenCV aborts the process.
        # Any report aborts the process and fails the run.
        asan_dir = build("debian-asan", DEBIAN_PYTHON, "-DTALVARO_SANITIZE=ON", "-DCMAKE_BUILD_TYPE=RelWithDebInfo")
        runtimes = [subprocess.run(["g++", "-print-file-name=" + lib], capture_output=True, text=True,
                                   check=True).stdout.strip() for lib in ("libasan.so", "libubsan.so", "libstdc++.so")]
        env = dict(base_env, TALVARO_BUILD=asan_dir, LD_PRELOAD=" ".join(runtimes), PYTHONMALLOC="malloc",
                   ASAN_OPTIONS="detect_leaks=0:halt_on_error=1",
                   UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1")
        for suite, label in (("frame", "stand-in"), ("real", "real binding")):
            outcome, seconds = run_pytest("debian python3, sanitizers", DEBIAN_PYTHON,
                                          [os.path.join(ROOT, "tests", suite)], env, args.pytest_args)
            results.append(("debian python3 (%s, ASan+UBSan)" % label, outcome, seconds))

    interpreters = pyenv_interpreters()
    shim = debian_packages_shim() if interpreters else None
    for minor in PYENV_MINORS:
        if only is not None and minor not in only:
            continue
        label = "pyenv CPython " + minor
        exe = interpreters.get(minor)
        if not exe:
            results.append((label, "skipped (not installed)", 0.0))
            continue
        build_dir = build("py" + minor, exe)
        env = dict(base_env, TALVARO_BUILD=build_dir, PYTHONPATH=shim)
        for suite, kind in (("frame", "stand-in"), ("package", "wheel")):
            outcome, seconds = run_pytest(label, exe, [os.path.join(ROOT, "tests", suite)], env, args.pytest_args)
            results.append(("%s (%s)" % (label, kind), outcome, seconds))

    print()
    for label, outcome, seconds in results:
        print("  %-44s %-26s %6.1fs" % (label, outcome, seconds))
    failed = [r for r in results if r[1].startswith("FAILED")]
    print("\n%s" % ("FAILED: %d of %d runs" % (len(failed), len(results)) if failed else "all runs passed"))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
