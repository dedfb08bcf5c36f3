"""talvaro-review's worker processes: the turns their changes take on
SQLite (never two at once, and a process killed in its turn holds up no
other), a worker killed is replaced while the others go on answering, the
command killed takes its workers with it, and changes sent at once through
several workers are each kept once, on SQLite and on PostgreSQL."""

import fcntl
import os
import signal
import threading
import time

import pytest

from support.review import STOP_SECONDS, ReviewServer, batch, summary  # noqa: F401  (fixtures)
from talvaro_inspect.review.turns import shared_turns

TURNS_EACH = 150


def fork(child):
    """Runs child() in a forked process (exit status 0 when it returns)."""
    pid = os.fork()
    if pid == 0:
        status = 1
        try:
            child()
            status = 0
        finally:
            os._exit(status)
    return pid


def ended_well(pid):
    _, status = os.waitpid(pid, 0)
    return os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0


def test_the_turns_of_processes_never_overlap(tmp_path):
    turns = shared_turns()
    log = os.open(str(tmp_path / "log"), os.O_WRONLY | os.O_CREAT | os.O_APPEND)

    def take_turns():
        mine = b"%d" % os.getpid()
        for _ in range(TURNS_EACH):
            with turns.turn():
                os.write(log, b"<" + mine + b"\n")
                time.sleep(0.0002)  # long enough for another to come in, were it let in
                os.write(log, b">" + mine + b"\n")

    children = [fork(take_turns) for _ in range(3)]
    assert all(ended_well(pid) for pid in children)
    lines = (tmp_path / "log").read_text().split()
    assert len(lines) == 2 * 3 * TURNS_EACH
    for start, end in zip(lines[::2], lines[1::2]):
        assert start[0] == "<" and end == ">" + start[1:], (start, end)


def test_a_process_killed_in_its_turn_holds_up_no_other():
    turns = shared_turns()
    ready_read, ready_write = os.pipe()

    def hold_forever():
        with turns.turn():
            os.write(ready_write, b"x")
            time.sleep(3600)

    holder = fork(hold_forever)
    try:
        assert os.read(ready_read, 1) == b"x"
        with pytest.raises(OSError):   # the turn is the holder's
            fcntl.lockf(turns.shared, fcntl.LOCK_EX | fcntl.LOCK_NB)
    finally:
        os.kill(holder, signal.SIGKILL)
        os.waitpid(holder, 0)
    fcntl.lockf(turns.shared, fcntl.LOCK_EX | fcntl.LOCK_NB)
    fcntl.lockf(turns.shared, fcntl.LOCK_UN)


def until(condition, what):
    deadline = time.monotonic() + STOP_SECONDS
    while not condition():
        assert time.monotonic() < deadline, what
        time.sleep(0.05)


def test_a_worker_killed_is_replaced_and_the_others_answer(summary):
    with ReviewServer(summary, "--workers", "2", "--reviewer", "ann") as server:
        until(lambda: len(server.workers()) == 2, "two workers")
        first, second = server.workers()
        os.kill(first, signal.SIGKILL)
        until(lambda: len(server.workers()) == 2 and first not in server.workers(), "a worker in its place")
        assert second in server.workers()
        assert "a server process was ended by signal 9 (SIGKILL); another takes its place" in server.stderr()
        for _ in range(6):   # on new connections, whichever worker takes them
            with server.client() as api:
                assert api.get("/api/site").status_code == 200
        assert server.kill(signal.SIGTERM) == 0


def test_the_command_killed_takes_its_workers_with_it(summary):
    with ReviewServer(summary, "--workers", "3") as server:
        until(lambda: len(server.workers()) == 3, "three workers")
        workers = server.workers()
        assert server.kill(signal.SIGKILL) == -signal.SIGKILL   # and its whole group gone (ReviewServer.kill)
        assert not any(os.path.exists("/proc/%d/cmdline" % pid) and open("/proc/%d/stat" % pid).read()
                       .rsplit(")", 1)[1].split()[0] not in "ZX" for pid in workers)


def test_changes_sent_at_once_through_several_workers_are_each_kept_once(summary, database):
    where = ["--database", database] if database else []
    with ReviewServer(summary, "--workers", "3", *where) as server:
        with server.client() as api:
            start = api.get("/api/site").json()["progress"]
            boxes = [box for listed in api.get("/api/photographs").json()["photographs"]
                     for box in api.get("/api/photographs/%d" % listed["id"]).json()["boxes"]
                     if box["verdict"] == "undecided"]
        assert len(boxes) >= 7
        contested, rest = boxes[0], boxes[1:]
        reviewers = 6
        answers = [[] for _ in range(reviewers)]
        ready = threading.Barrier(reviewers)

        def review(number):
            mine = [contested] + rest[number::reviewers]
            with server.client() as api:   # a connection of its own, so spread over the workers
                ready.wait(STOP_SECONDS)
                for box in mine:
                    verdict = "rejected" if number % 2 else "accepted"
                    answers[number].append((box["id"], api.post("/api/boxes/%d" % box["id"], json={
                        "version": box["version"], "verdict": verdict, "reviewer": "r%d" % number}).status_code))

        threads = [threading.Thread(target=review, args=(number,)) for number in range(reviewers)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(STOP_SECONDS)
        assert not any(thread.is_alive() for thread in threads)
        on_contested = sorted(status for made in answers for box_id, status in made if box_id == contested["id"])
        assert on_contested == [200] + [409] * (reviewers - 1)
        assert all(status == 200 for made in answers for box_id, status in made if box_id != contested["id"])
        with server.client() as api:
            for box in boxes:
                history = api.get("/api/boxes/%d/history" % box["id"]).json()["changes"]
                assert len(history) == 1, history
            progress = api.get("/api/site").json()["progress"]
        assert progress["decided"] == start["decided"] + len(boxes)
