"""Inspections among other processes, on the real binding: two processes
with the same process id (in PID namespaces of their own, as in two
containers or on two machines sharing a folder) inspecting into one folder;
a process killed while it writes a large annotated image; a process forked
while another thread detects; OpenCV's thread pool across a fork; a file name the binding cannot open."""

import json
import os
import random
import shutil
import signal
import subprocess
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import cv2
from talvaro_dev import painting

from support.listed import entry
from support.python import run_python, run_result, start_python
from support.sanitizers import not_under_address_sanitizer

UNSHARE = shutil.which("unshare")
NAMESPACE = [UNSHARE, "--user", "--map-root-user", "--pid", "--fork"] if UNSHARE else []


def can_unshare_pids():
    return bool(UNSHARE) and subprocess.run(NAMESPACE + ["true"], capture_output=True).returncode == 0


def photo(path, kind, row, col, size=(416, 416), noise=False):
    """A PNG photograph with one target of `kind` in grid cell (row, col)."""
    width, height = size
    image = np.random.default_rng(7).integers(0, 256, (height, width, 3), np.uint8) if noise \
        else painting.canvas(width, height)
    painting.cell(image, kind, row, col)
    assert cv2.imwrite(str(path), image)
    return str(path)


# ---- the same process id in two PID namespaces -----------------------------

INSPECT_MANY = """
import os, sys, time
from talvaro_inspect.module import import_from
from support.python import result
Talvaro = import_from(sys.argv[1])
photo, expected, rounds = sys.argv[2], sys.argv[3], int(sys.argv[4])
log = photo[:photo.rindex(".")] + "_ai.txt"
open(photo + ".ready", "w").close()
while not os.path.exists(os.path.join(os.path.dirname(photo), "go")):
    time.sleep(0.001)
wrong, failed = 0, []
for _ in range(rounds):
    try:
        Talvaro.webcam_detect(photo)
    except Exception as exc:
        failed.append("%s: %s" % (type(exc).__name__, exc))
        continue
    with open(log) as f:
        if f.read() != expected:
            wrong += 1
result({"pid": os.getpid(), "wrong": wrong, "failed": failed})
"""

ROUNDS = 100


@pytest.mark.skipif(not can_unshare_pids(), reason="no PID namespaces on this machine")
def test_two_processes_with_one_pid_keep_their_logs_apart(talvaro, networks, tmp_path, figures):
    photos = [photo(tmp_path / "a.png", "busway", 3, 3), photo(tmp_path / "b.png", "fan", 8, 8)]
    expected = []
    for path in photos:
        talvaro.webcam_detect(path)
        with open(path[:-4] + "_ai.txt") as log:
            expected.append(log.read())
    assert expected[0] != expected[1]

    def inspect(n):
        return run_result(INSPECT_MANY, prefix=NAMESPACE, timeout=300, standin=False,
                          args=[str(networks), photos[n], expected[n], str(ROUNDS)])

    with ThreadPoolExecutor(2) as pool:
        running = [pool.submit(inspect, n) for n in (0, 1)]
        deadline = time.monotonic() + 60
        while not all(os.path.exists(p + ".ready") for p in photos) and time.monotonic() < deadline:
            time.sleep(0.01)
        (tmp_path / "go").touch()
        outcomes = [r.result() for r in running]
    assert [o["pid"] for o in outcomes] == [1, 1]  # the same process id in both
    figures.append("same_pid.inspections %d inspections" % (2 * ROUNDS))
    figures.append("same_pid.logs_mixed_or_lost %d logs" % sum(o["wrong"] + len(o["failed"]) for o in outcomes))
    assert [(o["wrong"], o["failed"]) for o in outcomes] == [(0, []), (0, [])]
    assert sorted(name for name in os.listdir(str(tmp_path)) if name.startswith(".")) == []


# ---- kills during the write of a large image --------------------------------

INSPECT_UNTIL_KILLED = """
import sys
from talvaro_inspect.module import import_from
Talvaro = import_from(sys.argv[1])
print("ready", flush=True)
while True:
    Talvaro.webcam_detect(sys.argv[2])
"""

KILLS = 16


def test_a_kill_leaves_under_the_final_names_the_earlier_results_or_the_new_ones(talvaro, networks, tmp_path,
                                                                                   figures):
    path = photo(tmp_path / "site7.png", "busway", 5, 5, size=(4000, 3000), noise=True)
    image, log = tmp_path / "site7_ai.png", tmp_path / "site7_ai.txt"
    started = time.monotonic()
    talvaro.webcam_detect(path)
    duration = time.monotonic() - started
    new = (image.read_bytes(), log.read_bytes())
    ok, earlier_image = cv2.imencode(".png", painting.canvas(8, 8))
    earlier = (earlier_image.tobytes(), b"an earlier log\n")
    chance = random.Random(8)
    lost, during_write, outcomes = 0, 0, set()
    for _ in range(KILLS):
        image.write_bytes(earlier[0])
        log.write_bytes(earlier[1])
        child = start_python(INSPECT_UNTIL_KILLED, args=[str(networks), path], standin=False)
        assert child.stdout.readline() == "ready\n", child.communicate()
        time.sleep(chance.uniform(0.3, 1.5) * duration)
        child.send_signal(signal.SIGKILL)
        child.communicate()
        assert child.returncode == -signal.SIGKILL
        results = (image.read_bytes(), log.read_bytes())
        if results[0] not in (earlier[0], new[0]) or results[1] not in (earlier[1], new[1]):
            lost += 1
        outcomes.add(results == new)
        hidden = list(tmp_path.glob(".talvaro-*"))  # what a killed process cannot clear away
        during_write += any(name.suffix == ".png" for name in hidden)
        for name in hidden:
            name.unlink()
    figures.append("kills.during_inspection %d kills" % KILLS)
    figures.append("kills.during_the_image_write %d kills" % during_write)
    figures.append("kills.results_lost %d results" % lost)
    assert lost == 0
    # the kills fell before the replace, after it and while the image was written
    assert outcomes == {True, False} and during_write > 0


# ---- a fork while another thread detects -------------------------------------

FORK_WHILE_DETECTING = """
import os, sys, threading, time
import numpy as np
from talvaro_inspect.module import import_from
from support.python import result
Talvaro = import_from(sys.argv[1])
photo = sys.argv[2]
small = np.zeros((64, 64, 3), np.uint8)
# OpenCV initialises its codecs on first use; a fork that lands inside that
# leaves the child waiting for the initialising thread, which it has not got.
Talvaro.webcam_detect(photo)
going = True

def inspect():
    while going:
        Talvaro.webcam_detect(photo)

failures = []

def inspect_and_note():
    try:
        inspect()
    except BaseException as exc:
        failures.append(repr(exc))

worker = threading.Thread(target=inspect_and_note)
worker.start()
blocked = 0
for _ in range(int(sys.argv[3])):
    time.sleep(0.005)
    child = os.fork()
    if child == 0:
        Talvaro.fan_model(small, small)
        Talvaro.webcam_detect(photo)
        os._exit(0)
    # a child that hangs never ends; one on a busy machine (or under the
    # sanitizers) may take seconds
    deadline = time.monotonic() + 60
    while not os.waitpid(child, os.WNOHANG)[0]:
        if time.monotonic() > deadline:
            os.kill(child, 9)
            os.waitpid(child, 0)
            blocked += 1
            break
        time.sleep(0.005)
going = False
worker.join()
result({"blocked": blocked, "failures": failures})
"""

FORKS = 20


# GCC 12's AddressSanitizer takes none of its allocator's locks around a fork
# (its runtime neither intercepts fork nor registers a handler for it): a
# child forked while another thread is inside malloc, in OpenCV or in a
# thread of its pool, finds that size class's lock held for ever and waits
# on it in its first malloc of that size: every child that hung in the
# sanitizer runs was waiting there. glibc's malloc, which the other runs
# use, takes its locks around a fork.
@not_under_address_sanitizer("AddressSanitizer's allocator is not safe across a fork while another thread "
                             "allocates")
def test_a_child_forked_while_another_thread_detects_finishes(networks, tmp_path, figures):
    path = photo(tmp_path / "site7.png", "busway", 3, 3, size=(1600, 1200))
    outcome = run_result(FORK_WHILE_DETECTING, args=[str(networks), path, str(FORKS)], timeout=300, standin=False)
    figures.append("fork.children %d children" % FORKS)
    figures.append("fork.children_blocked %d children" % outcome["blocked"])
    assert outcome == {"blocked": 0, "failures": []}


# ---- OpenCV's thread pool across a fork --------------------------------------

POOL_ACROSS_FORK = """
import os, sys, time
import cv2, numpy as np
from support.python import result
parent_threads, child_threads = int(sys.argv[1]), int(sys.argv[2])
image = np.random.default_rng(3).integers(0, 256, (1500, 2000, 3), np.uint8)
# threads the imported libraries started of their own (numpy's BLAS may);
# a forked child has none of them
others = len(os.listdir("/proc/self/task")) - 1

def blur_and_count(others=0):
    # parallel work, then the threads of this process that did it
    cv2.GaussianBlur(image, (31, 31), 0)
    return len(os.listdir("/proc/self/task")) - others

def state(thread):
    with open("/proc/self/task/%s/stat" % thread) as stat:
        return stat.read().rsplit(")", 1)[1].split()[0]

def wait_until_the_pool_sleeps():
    # TBB keeps a slot for a worker on every core but one and starts a
    # slot's thread the first time work wakes it; a worker that runs out of
    # work goes back to the list of sleeping slots a moment later. A child
    # forked while a worker is still awake finds its slot off that list and
    # wakes never-started slots instead, whose threads do start: it gets a
    # pool of some of them, how many depending on the timing and on the
    # cores beyond the pool. Forked once every worker sleeps, the child wakes
    # only the slots of threads it has not got, and runs all work on one.
    quiet, deadline = 0, time.monotonic() + 60
    while quiet < 5:
        assert time.monotonic() < deadline, "the pool's threads did not go to sleep"
        quiet = quiet + 1 if all(state(thread) == "S" for thread in os.listdir("/proc/self/task")
                                 if thread != str(os.getpid())) else 0
        time.sleep(0.01)

cv2.setNumThreads(parent_threads)
in_parent = blur_and_count(others)
wait_until_the_pool_sleeps()
reading, writing = os.pipe()
child = os.fork()
if child == 0:
    cv2.setNumThreads(child_threads)
    os.write(writing, ("%d %d" % (cv2.getNumThreads(), blur_and_count())).encode())
    os._exit(0)
os.waitpid(child, 0)
said, in_child = map(int, os.read(reading, 100).split())
result({"parent": in_parent, "child says": said, "child": in_child})
"""


# The threads of a pool in the test below: as many as TBB starts on the
# cores this process may use (it starts no more than there are).
MANY = min(4, len(os.sched_getaffinity(0)))


@pytest.mark.parametrize("parent_threads, child_threads, in_child",
                         [(1, MANY, MANY), (MANY, MANY, 1), (MANY, 1, 1), (1, 1, 1)],
                         ids=["pool started after the fork", "pool started before the fork",
                              "one thread after a started pool", "never a pool"])
def test_opencvs_thread_pool_across_a_fork(parent_threads, child_threads, in_child):
    """OpenCV's pool (TBB in Debian's build) starts on the first parallel
    work. A child forked after that, once the pool sleeps, has none of its
    threads and runs all work on one, while getNumThreads still says what it
    set (forked sooner, it may get a pool of any size: see the program): the
    batch and Dask's nannies therefore run one thread until their workers
    are forked, and each worker starts its own pool."""
    if "TBB" not in cv2.getBuildInformation().split("Parallel framework:")[1].splitlines()[0]:
        pytest.skip("OpenCV's parallel framework here is not TBB")
    if MANY < 2:
        pytest.skip("one core: no pool of threads to start")
    got = run_result(POOL_ACROSS_FORK, args=[str(parent_threads), str(child_threads)], timeout=120, standin=False)
    assert got == {"parent": parent_threads, "child says": child_threads, "child": in_child}


# ---- a name the binding cannot open ------------------------------------------

def test_a_file_name_that_is_not_utf8_is_refused_without_a_crash(networks, tmp_path):
    folder = tmp_path / "site"
    folder.mkdir()
    with open(os.path.join(os.fsencode(str(folder)), b"site\xff7.png"), "wb") as out:
        out.write(open(photo(tmp_path / "source.png", "busway", 3, 3), "rb").read())
    done = run_python("""
        import os, sys
        from talvaro_inspect.module import import_from
        from support.python import describe, result
        Talvaro = import_from(sys.argv[1])
        name, = os.listdir(sys.argv[2])  # the undecodable byte as a lone surrogate
        try:
            Talvaro.webcam_detect(os.path.join(sys.argv[2], name))
        except Exception as exc:
            result(describe(exc))
    """, args=[str(networks), str(folder)], standin=False)
    assert done.returncode == 0, done.stderr
    assert '"type": "UnicodeEncodeError"' in done.stdout
    assert json.dumps(entry("webcam_detect", "frame =")) in done.stdout
    assert os.listdir(os.fsencode(str(folder))) == [b"site\xff7.png"]
