"""Local worker processes that die during a batch: only the photograph a
dead worker held fails, with how the worker ended; a new worker takes its
place, and the batch runs to its end with its closing lines and summary."""

import contextlib
import json
import os
import random
import signal
import subprocess
import time
import uuid

import cv2
import pytest
from talvaro_inspect.running import runners

from support.batch import PICTURES, dying_worker_env, log_counts, result_files, run_tool, tool_env, write_picture
from support.paths import LAUNCHER
from support.sessions import MARK, all_gone, kill_marked, marked, run_in_session, session_of, start_in_session

COUNTS = PICTURES["switchboard"]["counts"]
# Photographs on which a worker dies (support/dying_worker), and the cause
# their failure gives.
DEATHS = {"die-signal-9.jpg": "ChildProcessError: worker died: signal 9 (SIGKILL)",
          "die-exit-139.jpg": "ChildProcessError: worker died: exit 139"}


def outcomes(summary_folder):
    """{photograph: "inspected" or the failure's exception text} of a summary."""
    summary = json.loads((summary_folder / "summary.json").read_text())
    return {p["path"]: p["status"] if p["status"] != "failed" else "%s: %s" % (p["error"]["type"],
                                                                              p["error"]["message"])
            for p in summary["photographs"]}


def assert_inspected(photograph):
    assert log_counts(photograph) == COUNTS
    assert cv2.imread(result_files(photograph)[0]) is not None


def test_a_dying_worker_fails_only_the_photograph_it_held(networks, tmp_path):
    site = tmp_path / "site"
    names = ["a.jpg", "b.jpg", "c.jpg", "die-exit-139.jpg", "die-signal-9.jpg", "d.jpg", "e.jpg", "f.jpg"]
    for name in names:
        write_picture(site / name, "switchboard")
    done = run_tool("--networks", networks, "--workers", 2, "--summary", tmp_path / "summary", site,
                    env=dying_worker_env())
    assert done.returncode == 1, done.stderr
    expected = {str(site / name): DEATHS.get(name, "inspected") for name in names}
    assert outcomes(tmp_path / "summary") == expected
    for name in set(names) - set(DEATHS):
        assert_inspected(site / name)
    for name, cause in DEATHS.items():
        assert "FAILED %s: %s\n" % (site / name, cause) in done.stderr
        assert "  %s: %s\n" % (site / name, cause) in done.stdout
    assert "inspected %d photographs" % (len(names) - len(DEATHS)) in done.stdout
    assert "Traceback" not in done.stderr


def start_deaths(folder, deaths):
    """A DIE_AT_START folder for `deaths` workers that die as they start."""
    folder.mkdir()
    for i in range(deaths):
        (folder / str(i)).touch()
    return str(folder)


def test_workers_that_die_as_they_start_are_replaced(networks, tmp_path):
    site = tmp_path / "site"
    names = ["a.jpg", "b.jpg", "c.jpg"]
    for name in names:
        write_picture(site / name, "switchboard")
    env = dying_worker_env(DIE_AT_START=start_deaths(tmp_path / "deaths", 2))
    done = run_tool("--networks", networks, "--workers", 2, "--summary", tmp_path / "summary", site, env=env)
    assert done.returncode == 0, done.stderr
    assert outcomes(tmp_path / "summary") == {str(site / name): "inspected" for name in names}
    assert os.listdir(tmp_path / "deaths") == []
    for name in names:
        assert_inspected(site / name)


def test_workers_that_keep_dying_as_they_start_stop_the_batch(networks, tmp_path):
    site = tmp_path / "site"
    photographs = [write_picture(site / name, "switchboard") for name in ("a.jpg", "b.jpg")]
    env = dying_worker_env(DIE_AT_START=start_deaths(tmp_path / "deaths", 50))
    done = run_tool("--networks", networks, "--workers", 2, site, env=env)
    assert done.returncode == 3, done.stderr
    assert done.stderr == ("talvaro-inspect: 3 new worker processes in a row died while loading the networks, "
                           "the last one: signal 9 (SIGKILL)\n")
    assert not any(os.path.exists(name) for photograph in photographs for name in result_files(photograph))


# (case, what the worker processes do as they start, in the order they start
#  (START_PATTERN of support/dying_worker), the photographs in the order
#  named, the exit status, how many worker processes start)
STARTS = [
    # one dies before the batch; once a new one has loaded, the two that die
    # on their photographs are followed by two that die as they start
    ("a load in between", "LDL" + "DD" + "LL", ["die-signal-9-1.jpg", "die-signal-9-2.jpg", "a.jpg", "b.jpg"],
     1, 7),
    # each new worker dies once the other one's next answer is reported
    ("an answer in between", "LL" + "AAAA", ["die-signal-9-1.jpg"] + ["p%02d.jpg" % i for i in range(40)], 1, 7),
    # while the first one is still loading, new ones die one after the other
    ("three in a row", "W" + "D" * 10, ["a.jpg", "b.jpg"], 3, 1 + runners.LOADING_DEATHS),
]


@pytest.mark.parametrize("case, pattern, names, status, started", STARTS, ids=[s[0] for s in STARTS])
def test_deaths_while_loading_stop_the_batch_only_when_in_a_row(networks, tmp_path, case, pattern, names, status,
                                                                  started):
    site = tmp_path / "site"
    first = write_picture(site / "first.jpg", "switchboard")
    for name in names:
        os.link(first, site / name)
    starts, output = tmp_path / "starts", tmp_path / "output"
    starts.mkdir()
    mark = uuid.uuid4().hex
    env = dying_worker_env(WORKER_STARTS=str(starts), START_PATTERN=pattern, BATCH_OUTPUT=str(output),
                           PYTHONUNBUFFERED="1", **{MARK: mark})
    try:
        with open(output, "w") as out:
            done = run_in_session([LAUNCHER, "--networks", str(networks), "--workers", "2", "--verbose",
                                   "--no-progress", "--summary", str(tmp_path / "summary"),
                                   *(str(site / name) for name in names)], 300, env=env, stdout=out,
                                  stderr=subprocess.PIPE, text=True)
        assert done.returncode == status, done.stderr
        assert len(os.listdir(starts)) == started
        if status == 3:
            assert done.stderr == ("talvaro-inspect: %d new worker processes in a row died while loading the "
                                   "networks, the last one: signal 9 (SIGKILL)\n" % runners.LOADING_DEATHS)
        else:
            assert outcomes(tmp_path / "summary") == {str(site / name): DEATHS["die-signal-9.jpg"]
                                                      if name.startswith("die-") else "inspected" for name in names}
        assert all_gone(mark), "left running: %s" % marked(mark)
    finally:
        kill_marked(mark)


def children(pid):
    """The processes whose parent is `pid`."""
    found = []
    for entry in os.listdir("/proc"):
        try:
            with open("/proc/%s/stat" % entry) as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if int(fields[1]) == pid:
            found.append(int(entry))
    return found


def loaded_workers(pid):
    """The worker processes of the tool `pid` that have imported the module."""
    loaded = []
    for child in children(pid):
        try:
            with open("/proc/%d/maps" % child) as maps:
                if "/Talvaro." in maps.read():
                    loaded.append(child)
        except OSError:
            pass
    return loaded


KILLS = 8
WORKERS = 3
MANY = 150


def test_workers_killed_again_and_again(networks, tmp_path, figures):
    """kill -9 of a random worker that holds the module, again and again
    while the batch runs: each kill costs at most the photograph that worker
    held; every other one is inspected."""
    site = tmp_path / "site"
    first = write_picture(site / "p000.jpg", "switchboard", size=(2400, 1800), noise=12)
    for i in range(1, MANY):
        os.link(first, site / ("p%03d.jpg" % i))
    process = start_in_session([LAUNCHER, "--networks", str(networks), "--workers", str(WORKERS), "--no-progress",
                                "--summary", str(tmp_path / "summary"), str(site)], env=tool_env(), text=True,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    with session_of(process):
        choose = random.Random(8)
        kills = 0
        while kills < KILLS and process.poll() is None:
            loaded = loaded_workers(process.pid)
            if loaded:
                os.kill(choose.choice(loaded), signal.SIGKILL)
                kills += 1
                time.sleep(choose.uniform(0.1, 0.3))
            else:
                time.sleep(0.01)
        out, err = process.communicate(timeout=300)
    assert kills > 0, "the batch ended before a worker could be killed"
    assert process.returncode in (0, 1), err
    found = outcomes(tmp_path / "summary")
    assert sorted(found) == [str(site / ("p%03d.jpg" % i)) for i in range(MANY)]
    lost = {path for path, outcome in found.items() if outcome != "inspected"}
    assert {found[path] for path in lost} <= {DEATHS["die-signal-9.jpg"]}
    assert len(lost) <= kills
    for path in set(found) - lost:
        assert_inspected(path)
    assert "inspected %d photographs" % (MANY - len(lost)) in out
    assert "Traceback" not in err
    figures.append("batch.worker_kills %d kills" % kills)
    figures.append("batch.photographs_lost_to_killed_workers %d photographs" % len(lost))


def ended_within(pids, seconds):
    """True once none of the processes `pids` runs any more (a zombie has
    ended), waiting at most `seconds`."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        running = []
        for pid in pids:
            try:
                with open("/proc/%d/stat" % pid) as stat:
                    running += [pid] if stat.read().rsplit(")", 1)[1].split()[0] != "Z" else []
            except OSError:
                pass
        if not running:
            return True
        time.sleep(0.1)
    return False


def test_workers_end_when_the_batch_is_killed(networks, tmp_path):
    """kill -9 of the batch process itself: its forked workers see their
    pipes close and end, none is left holding the networks' memory."""
    site = tmp_path / "site"
    first = write_picture(site / "p000.jpg", "switchboard", size=(2400, 1800), noise=12)
    for i in range(1, 40):
        os.link(first, site / ("p%03d.jpg" % i))
    process = start_in_session([LAUNCHER, "--networks", str(networks), "--workers", str(WORKERS), "--no-progress",
                                str(site)], env=tool_env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 60
        workers = []
        while len(workers) < WORKERS and time.monotonic() < deadline and process.poll() is None:
            workers = loaded_workers(process.pid)
            time.sleep(0.01)
        assert len(workers) == WORKERS, "the workers did not start"
        time.sleep(0.3)  # inspecting
        os.kill(process.pid, signal.SIGKILL)
        process.wait()
        assert ended_within(workers, 30), "workers left running after the batch was killed"
    finally:
        with contextlib.suppress(ProcessLookupError):  # the group is gone when its workers have ended
            os.killpg(process.pid, signal.SIGKILL)
