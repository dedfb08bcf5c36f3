"""What a test run leaves behind is found (talvaro_dev.leftovers, around
tools/run-tests): a process still running, whatever session it went to,
and anything left in the run's temporary folders, through TMPDIR or by a
name written in the code; each is listed, fails the run, and is killed or
removed. A run stopped by SIGTERM or Ctrl-C, tools/run-tests itself on a
selection that has a PostgreSQL server and a Dask cluster running, ends
every process it started and exits with 128 + the signal's number."""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import uuid

import pytest

from talvaro_dev import leftovers
from talvaro_dev.run_tests import Build, is_built

from support import paths
from support.sessions import MARK, all_gone, end_session, kill_marked, rest_of_output, start_in_session

RUN_SECONDS = 300  # for a run below to end, on the busiest machine
# Where the run's processes can write by name only in a mount namespace of its own.
IN_A_NAMESPACE = pytest.mark.skipif(os.geteuid() != 0, reason="a mount namespace needs root")
LEFT_RUNNING = "setsid sleep 600 </dev/null >/dev/null 2>&1 &"


def leftovers_command(*command):
    return [sys.executable, "-m", "talvaro_dev.leftovers", *command]


def environment(mark):
    return dict(os.environ, PYTHONPATH=paths.TOOLS, PYTHONDONTWRITEBYTECODE="1", **{MARK: mark})


def folders_of(output):
    """The run's temporary folders, as its first line names them (this
    process's view of them)."""
    line = re.search(r"^\[leftovers\] temporary folders: (.*)$", output, re.M).group(1)
    return [pair.split(" ")[0] for pair in line.split(", ")]


def case(name, code, status, listed, needs_a_namespace=False):
    """A case of the table below: the command's shell code, its exit
    status and what is listed as left."""
    return pytest.param(code, status, listed, id=name, marks=[IN_A_NAMESPACE] if needs_a_namespace else [])


CASES = [
    case("nothing left", "exit 3", 3, []),
    case("killed by a signal", "kill -KILL $$", 128 + signal.SIGKILL, []),
    case("a process in a session of its own", LEFT_RUNNING, 1, [r"left running: \d+ \S+ sleep 600"]),
    case("a folder through TMPDIR", "mktemp -d >/dev/null", 1, [r"left in the temporary folder: /\S+/tmp\.\w+"]),
    case("a file and a failure", 'echo x > "$TMPDIR/kept"; exit 2', 2, [r"left in the temporary folder: /\S+/kept"]),
    case("a folder in /tmp by name", "mkdir /tmp/left-by-name; touch /tmp/left-by-name/a", 1,
         [r"left in the temporary folder: /tmp/left-by-name \(1 inside\)"], needs_a_namespace=True),
    case("a file in /dev/shm by name", "touch /dev/shm/left-by-name", 1,
         [r"left in the temporary folder: /dev/shm/left-by-name"], needs_a_namespace=True),
]


@pytest.mark.parametrize("code, status, listed", CASES)
def test_what_a_command_leaves_is_listed_then_ended(code, status, listed):
    mark = uuid.uuid4().hex
    try:
        done = subprocess.run(leftovers_command("sh", "-c", code), env=environment(mark), capture_output=True,
                              text=True, timeout=RUN_SECONDS)
        assert done.returncode == status, done.stdout + done.stderr
        said = re.findall(r"^\[leftovers\] (left .*)$", done.stdout, re.M)
        assert len(said) == len(listed) and all(re.fullmatch(want, line) for want, line in zip(listed, said)), said
        assert ("FAILED: the run left" in done.stdout) is bool(listed)
        assert all_gone(mark), "a process of the run outlived it"
        for folder in folders_of(done.stdout):
            assert not os.path.exists(os.path.dirname(folder))
        assert not os.path.exists("/tmp/left-by-name") and not os.path.exists("/dev/shm/left-by-name")
    finally:
        kill_marked(mark)


@IN_A_NAMESPACE
def test_the_folder_it_runs_in_stays_in_place_inside_tmp():
    """A clone of the project may lie in /tmp, as may the folder a command
    is run in: it stays in place, while the rest of /tmp is the run's."""
    folder = tempfile.mkdtemp(prefix="talvaro-leftovers-test-", dir=leftovers.SYSTEM_TMP)
    try:
        with open(os.path.join(folder, "outside"), "w") as outside:
            outside.write("seen\n")
        code = 'cat outside; echo written > inside; ls /tmp | grep -c "^%s$"' % os.path.basename(folder)
        done = subprocess.run(leftovers_command("sh", "-c", code), cwd=folder, env=environment(uuid.uuid4().hex),
                              capture_output=True, text=True, timeout=RUN_SECONDS)
        assert done.returncode == 0, done.stdout + done.stderr
        assert "\nseen\n1\n" in done.stdout
        assert "the run left no process running and nothing in its temporary folders" in done.stdout
        assert sorted(os.listdir(folder)) == ["inside", "outside"]
    finally:
        shutil.rmtree(folder)


STOPPABLE = LEFT_RUNNING + " echo ready; exec sleep 1000"


@pytest.mark.parametrize("how", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_a_stopped_command_ends_with_all_it_left(how):
    mark = uuid.uuid4().hex
    run = start_in_session(leftovers_command("sh", "-c", STOPPABLE), env=environment(mark), stdout=subprocess.PIPE,
                           text=True)
    try:
        lines = [run.stdout.readline()]
        while lines[-1] not in ("ready\n", ""):
            lines.append(run.stdout.readline())
        assert lines[-1] == "ready\n", lines
        run.send_signal(how)
        output = "".join(lines) + rest_of_output(run, timeout=RUN_SECONDS)[0]
        assert run.returncode == 128 + how, output
        assert re.search(r"^\[leftovers\] ended 1 processes still running: \d+ \S+ sleep 600$", output, re.M), output
        assert output.rstrip().endswith("[leftovers] stopped by %s" % signal.Signals(how).name)
        assert all_gone(mark)
        for folder in folders_of(output):
            assert not os.path.exists(os.path.dirname(folder))
    finally:
        end_session(run)
        kill_marked(mark)


# ---- tools/run-tests stopped ----------------------------------------------------

RUN_TESTS = os.path.join(paths.REPO, "tools", "run-tests")
# A selection that has a PostgreSQL server (the review's tests on it) and a
# Dask cluster (its scheduler and workers) running soon after the start.
SELECTION = ["--only", "debian", "--suites", "batch,review", "--no-build", "--", "-k", "test_dask or postgresql"]
RUNNING = {"a PostgreSQL server": "/postgres -D ", "a Dask worker": "distributed.cli.dask_worker"}
# run-tests in a process group of its own, as a shell runs a command
OWN_GROUP = "import os, sys; os.setpgid(0, 0); os.execv(sys.argv[1], sys.argv[1:])"


def command_lines(pid, depth=None):
    """The command lines of the processes below `pid` (with `depth` 0, its own)."""
    found = []
    for child in [pid] if depth == 0 else leftovers.descendants(pid):
        try:
            with open("/proc/%d/cmdline" % child, "rb") as cmdline:
                found.append(cmdline.read().replace(b"\0", b" ").decode("utf-8", "replace"))
        except OSError:
            pass
    return found


@pytest.mark.skipif(not all(is_built(Build(tag, "")) for tag in ("debian", "debian-mismatch")),
                    reason="tools/run-tests --no-build needs build/debian and build/debian-mismatch")
@pytest.mark.parametrize("how, to", [(signal.SIGTERM, "the command"), (signal.SIGINT, "its process group")],
                         ids=["SIGTERM", "Ctrl-C"])
def test_run_tests_stopped_ends_every_process_it_started(tmp_path, how, to):
    """run-tests runs below a watcher (the leftovers check itself, its own
    test above), to which whatever run-tests leaves comes back."""
    mark = uuid.uuid4().hex
    with open(tmp_path / "output", "w+") as output:
        watcher = start_in_session(leftovers_command(sys.executable, "-c", OWN_GROUP, RUN_TESTS, *SELECTION),
                                   env=environment(mark), stdout=output, stderr=subprocess.STDOUT)
        try:
            deadline = time.monotonic() + RUN_SECONDS
            seen = set()
            while seen != set(RUNNING):
                assert watcher.poll() is None and time.monotonic() < deadline, (seen, open(output.name).read())
                lines = command_lines(watcher.pid)
                seen |= {what for what, word in RUNNING.items() if any(word in line for line in lines)}
                time.sleep(0.2)
            run_tests, = [pid for pid in leftovers.descendants(watcher.pid, depth=1)
                          if "talvaro_dev.run_tests" in " ".join(command_lines(pid, depth=0))]
            if to == "its process group":
                os.killpg(run_tests, how)
            else:
                os.kill(run_tests, how)
            status = watcher.wait(RUN_SECONDS)
        finally:
            end_session(watcher)
            kill_marked(mark)
        output.seek(0)
        said = output.read()
    assert status == 128 + how, said
    assert "[run-tests] stopped by %s: every run ended" % signal.Signals(how).name in said
    assert re.findall(r"^  debian python3 \((batch inspector|review and evaluation)\) +stopped ", said, re.M) == [
        "batch inspector", "review and evaluation"], said
    # what the watcher found once run-tests had ended
    assert not re.search(r"^\[leftovers\] left ", said, re.M), said
    assert "[leftovers] the run left no process running and nothing in its temporary folders" in said, said
