"""Ctrl-C: the batch stops after the photographs in hand (one per worker)
and says what was done. A reader of its output that goes away stops
nothing."""

import errno
import json
import os
import signal
import subprocess
import time

import cv2
import pytest

from support.batch import pausing_env, picture, run_paused, result_files, tool_env, write_picture
from support.paths import LAUNCHER
from support.sessions import end_session, group_gone, rest_of_output, session_of, start_in_session
from support.videos import write_video
from talvaro_inspect.running.worker import NO_CUDA_BACK_END, NO_CUDA_DEVICE

COUNT = 40


def next_line(process):
    """The next line the batch writes, passing over the one that says, before
    the networks load, that they run on the CPU."""
    line = process.stdout.readline()
    return process.stdout.readline() if line.rstrip("\n") in (NO_CUDA_BACK_END, NO_CUDA_DEVICE) else line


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
    first = next_line(process)
    while first.startswith("networks loaded"):
        first = process.stdout.readline()
    assert first.startswith(str(photographs)), first  # the first photograph is done
    os.killpg(process.pid, signal.SIGINT)  # Ctrl-C reaches the whole group
    rest, _ = rest_of_output(process, timeout=300)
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
def test_a_photograph_that_becomes_a_fifo_holds_nothing_up(networks, photographs, tmp_path, batch, workers):
    """A photograph that becomes a FIFO once the batch has begun is never
    opened as one (it would hold its worker up for ever): it fails as not
    a regular file, and the batch ends without anything reading the FIFO."""
    site = tmp_path / "site"
    site.mkdir()
    names = ["p%02d.jpg" % i for i in range(12)] + ["zz.jpg"]
    for name in names:
        os.link(photographs / "p00.jpg", site / name)
    process = batch("--networks", networks, "--verbose", "--no-progress", "--workers", workers, site)
    assert next_line(process).startswith("networks loaded")  # the photographs are planned
    os.mkfifo(tmp_path / "fifo")
    os.rename(tmp_path / "fifo", site / "zz.jpg")
    rest, _ = process.communicate(timeout=300)
    assert process.returncode == 1, rest
    assert "FAILED %s: NotARegularFile: " % (site / "zz.jpg") in rest
    assert "inspected 12 photographs" in rest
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
    assert next_line(process).startswith("networks loaded")
    time.sleep(0.5)
    os.killpg(process.pid, signal.SIGINT)
    assert process.stdout.readline() == "stopping after the current photograph (Ctrl-C again to abort)\n"
    os.killpg(process.pid, signal.SIGINT)
    rest, _ = rest_of_output(process, timeout=30)
    assert process.returncode == 130, rest
    assert rest == "talvaro-inspect: aborted\n"
    assert not any(os.path.exists(result_files(tmp_path / name)[0]) for name in names)


def test_a_closed_standard_output_ends_the_printing_not_the_batch(networks, tmp_path):
    """`talvaro-inspect --verbose ... | grep -m 1`: grep goes after the first
    photograph's line, while the second is held (see support/pausing_worker);
    the batch then inspects the rest and writes its summary and export
    without a word about the closed pipe."""
    site, summary = tmp_path / "site", tmp_path / "summary"
    (tmp_path / "pause").mkdir()
    release = tmp_path / "pause" / "go"
    first = write_picture(site / "a.jpg", "panel")
    names = ["a.jpg", "pause.jpg", "z.jpg"]
    for name in names[1:]:
        os.link(first, site / name)
    tool = subprocess.Popen([LAUNCHER, "--networks", str(networks), "--workers", "1", "--verbose", "--no-progress",
                             "--summary", str(summary), "--export", "coco", str(site)],
                            env=pausing_env(tmp_path / "pause"), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    # the first line on a machine with a CUDA back end; else after the one that says there is none
    head = subprocess.Popen(["grep", "-m", "1", "-F", str(site / "a.jpg")], stdin=tool.stdout, stdout=subprocess.PIPE,
                            text=True)
    tool.stdout.close()  # head holds the only reading end
    line, _ = head.communicate(timeout=60)
    assert line.startswith(str(site / "a.jpg") + ": "), line
    release.touch()  # the pipe has no reader now
    _, err = tool.communicate(timeout=60)
    assert tool.returncode == 0, err
    assert len(err.splitlines()) == 1 and err.startswith("networks loaded in "), err
    done = json.loads((summary / "summary.json").read_text())
    assert [(p["path"], p["status"]) for p in done["photographs"]] == [(str(site / n), "inspected") for n in names]
    assert len(json.loads((summary / "coco" / "annotations.json").read_text())["images"]) == len(names)


# The steps of a batch before its inspections, each where the batch waits
# on the file named pause*: (the step, the photograph or video it waits on).
STEPS = [("collecting", "pause.jpg"), ("checking", "pause.jpg"), ("planning", "pause.jpg"),
         ("sampling", "pause.avi")]


@pytest.mark.parametrize("step, paused", STEPS, ids=[s[0] for s in STEPS])
def test_ctrl_c_in_every_step_ends_the_batch_with_its_closing_lines(networks, tmp_path, step, paused):
    """Ctrl-C while the batch collects, checks, plans or samples a video:
    the batch ends at once (after the step in hand), says what it did, and
    its summary lists every photograph it had as not started; exit 130,
    no traceback."""
    site, pause, summary = tmp_path / "site", tmp_path / "pause", tmp_path / "summary"
    names = ["a.jpg", "b.jpg", "z.jpg"]
    for name in names:
        write_picture(site / name, "panel")
    if paused.endswith(".avi"):
        write_video(site / paused, "MJPG")
    else:
        write_picture(site / paused, "panel")
    def ctrl_c(process):
        os.killpg(process.pid, signal.SIGINT)
        time.sleep(0.5)  # heard before the step goes on

    done = run_paused(["--networks", networks, "--no-progress", "--skip-done", "--summary", summary, site], pause,
                      step, ctrl_c, timeout=120)
    out, err = done.stdout, done.stderr
    assert done.returncode == 130, err
    assert "Traceback" not in err, err
    assert "stopping after the current photograph (Ctrl-C again to abort)" in err
    closing = [line for line in out.splitlines() if line.startswith("interrupted: ")]
    assert closing and closing[0].startswith("interrupted: inspected 0 photographs"), out
    done = json.loads((summary / "summary.json").read_text())
    assert done["interrupted"] is True
    assert done["inspected"] == 0
    assert [p for p in done["photographs"] if p["status"] == "inspected"] == []
    assert done["not_started"], done
    assert all(os.path.basename(p) in names + [paused] for p in done["not_started"]), done
    assert not any(os.path.exists(result_files(site / name)[1]) for name in names)


@pytest.mark.parametrize("workers", [1, 2])
def test_a_second_ctrl_c_aborts_while_a_detection_still_runs(networks, tmp_path, workers):
    """The inspection of pause.jpg is held inside the module's call (see
    support/pausing_worker) and never let go: the first Ctrl-C is
    answered, the second ends the batch at once, status 130, without
    waiting for the detection, without a summary, and with nothing of it
    left running."""
    site, pause, summary = tmp_path / "site", tmp_path / "pause", tmp_path / "summary"
    write_picture(site / "pause.jpg", "panel")
    write_picture(site / "z.jpg", "panel")
    pause.mkdir()
    process = start_in_session([LAUNCHER, "--networks", str(networks), "--workers", str(workers), "--no-progress",
                                "--summary", str(summary), str(site)], env=pausing_env(pause), text=True,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    with session_of(process):
        deadline = time.monotonic() + 120
        while not any(name.startswith("reached-") for name in os.listdir(pause)):
            assert process.poll() is None and time.monotonic() < deadline, process.communicate()
            time.sleep(0.05)
        [held] = [int(name.split("-")[1]) for name in os.listdir(pause) if name.startswith("reached-")]
        os.killpg(process.pid, signal.SIGINT)
        line = next_line(process)
        while not line.startswith("stopping"):  # the plan's line comes first
            line = process.stdout.readline()
        assert line == "stopping after the current photograph (Ctrl-C again to abort)\n"
        os.killpg(process.pid, signal.SIGINT)
        rest, _ = rest_of_output(process, timeout=60)
    assert process.returncode == 130, rest
    assert rest == "talvaro-inspect: aborted\n"
    assert not os.path.exists(pause / "go") and not any(name.startswith("ran-") for name in os.listdir(pause))
    assert group_gone(process.pid) and not os.path.exists("/proc/%d" % held)
    assert not os.path.exists(summary / "summary.json")
    assert not any(os.path.exists(name) for name in result_files(site / "pause.jpg"))
