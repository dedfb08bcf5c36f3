"""Ctrl-C: the batch stops after the photographs in hand (one per worker)
and says what was done."""

import errno
import json
import os
import signal
import subprocess
import time

import cv2
import pytest

from support.batch import picture, result_files, tool_env, write_picture
from support.paths import LAUNCHER
from support.sessions import end_session, start_in_session

COUNT = 40


@pytest.fixture(scope="module")
def photographs(tmp_path_factory):
    """Large grainy photographs, so that a batch takes seconds."""
    root = tmp_path_factory.mktemp("many")
    first = write_picture(root / "p00.jpg", "switchboard", size=(2400, 1800), noise=12)
    for i in range(1, COUNT):
        os.link(first, root / ("p%02d.jpg" % i))
    return root


@pytest.fixture(scope="module")
def long_photograph(tmp_path_factory):
    """A WebP photograph whose inspection takes seconds: its annotated image
    is written lossless, and the grain makes that slow."""
    path = str(tmp_path_factory.mktemp("long") / "long.webp")
    assert cv2.imwrite(path, picture("switchboard", (3200, 2400), noise=12), [cv2.IMWRITE_WEBP_QUALITY, 80])
    return path


@pytest.fixture()
def batch(request):
    """Starts the tool in a process group of its own, as a shell does; the
    group is ended when the test ends."""
    started = []

    def start(*args):
        # standard error into the same pipe: the line Ctrl-C prints stands
        # among the photographs' lines in the order they were written
        process = start_in_session([LAUNCHER, *map(str, args)], env=tool_env(), text=True,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        started.append(process)
        return process

    yield start
    for process in started:  # its workers too, even once the tool itself has ended
        end_session(process)


@pytest.mark.parametrize("workers", [1, 2])
def test_ctrl_c_stops_after_the_current_photograph(networks, photographs, tmp_path, batch, workers):
    for i in range(COUNT):
        for f in result_files(photographs / ("p%02d.jpg" % i)):
            if os.path.exists(f):
                os.remove(f)
    process = batch("--networks", networks, "--verbose", "--no-progress", "--summary", tmp_path,
                    "--workers", workers, photographs)
    first = process.stdout.readline()
    while first.startswith("networks loaded"):
        first = process.stdout.readline()
    assert first.startswith(str(photographs)), first  # the first photograph is done
    os.killpg(process.pid, signal.SIGINT)  # Ctrl-C reaches the whole group
    rest, _ = process.communicate(timeout=300)
    assert process.returncode == 130, rest
    assert "stopping after the current photograph" in rest
    # The photographs in flight when Ctrl-C came, at most one per worker,
    # are the only ones that finish after it.
    before, after = rest.split("stopping after the current photograph", 1)
    finished_before = 1 + ("\n" + before).count("\n" + str(photographs))
    finished_after = after.count("\n" + str(photographs))
    assert finished_after <= workers, rest

    summary = json.loads((tmp_path / "summary.json").read_text())
    assert summary["interrupted"] is True
    done = {p["path"] for p in summary["photographs"]}
    assert 0 < len(done) < COUNT
    assert len(done) == finished_before + finished_after
    assert all(p["status"] == "inspected" for p in summary["photographs"])
    assert sorted(done | set(summary["not_started"])) == [str(photographs / ("p%02d.jpg" % i))
                                                          for i in range(COUNT)]
    # done means complete: both files; not started means untouched
    for i in range(COUNT):
        path = str(photographs / ("p%02d.jpg" % i))
        assert [os.path.exists(f) for f in result_files(path)] == [path in done] * 2, path
    assert "interrupted: inspected %d photograph" % len(done) in rest
    assert "%d not started" % (COUNT - len(done)) in rest


@pytest.mark.parametrize("workers", [1, 2])
def test_ctrl_c_ends_a_batch_held_up_by_a_fifo(networks, photographs, tmp_path, batch, workers):
    """A photograph that becomes a FIFO once the batch has begun holds its
    worker up for ever; Ctrl-C, pressed twice at most, still ends the run,
    and nothing is left reading the FIFO."""
    site = tmp_path / "site"
    site.mkdir()
    names = ["p%02d.jpg" % i for i in range(12)] + ["zz.jpg"]
    for name in names:
        os.link(photographs / "p00.jpg", site / name)
    process = batch("--networks", networks, "--verbose", "--no-progress", "--workers", workers, site)
    assert process.stdout.readline().startswith("networks loaded")  # the photographs are planned
    os.mkfifo(tmp_path / "fifo")
    os.rename(tmp_path / "fifo", site / "zz.jpg")
    done = [process.stdout.readline() for _ in names[:-1]]
    assert all(line.startswith(str(site)) for line in done), done
    time.sleep(1)
    assert process.poll() is None  # held up by the FIFO
    presses = 0
    while process.poll() is None and presses < 2:
        os.killpg(process.pid, signal.SIGINT)
        presses += 1
        try:
            process.wait(timeout=3)
        except subprocess.TimeoutExpired:
            pass
    rest, _ = process.communicate(timeout=30)
    assert process.returncode == 130, rest
    with pytest.raises(OSError) as nobody:  # a FIFO without a reader cannot be opened so
        os.open(site / "zz.jpg", os.O_WRONLY | os.O_NONBLOCK)
    assert nobody.value.errno == errno.ENXIO


@pytest.mark.parametrize("workers", [1, 2])
def test_a_second_ctrl_c_aborts_during_a_long_photograph(networks, long_photograph, tmp_path, batch, workers):
    """The first Ctrl-C is answered at once, during the photograph; the
    second ends the run at once, without waiting for the photograph."""
    names = ["a.webp", "b.webp"]
    for name in names:
        os.link(long_photograph, tmp_path / name)
    process = batch("--networks", networks, "--verbose", "--no-progress", "--workers", workers, tmp_path)
    assert process.stdout.readline().startswith("networks loaded")
    time.sleep(0.5)
    os.killpg(process.pid, signal.SIGINT)
    assert process.stdout.readline() == "stopping after the current photograph (Ctrl-C again to abort)\n"
    os.killpg(process.pid, signal.SIGINT)
    rest, _ = process.communicate(timeout=30)
    assert process.returncode == 130, rest
    assert rest == "talvaro-inspect: aborted\n"
    assert not any(os.path.exists(result_files(tmp_path / name)[0]) for name in names)
