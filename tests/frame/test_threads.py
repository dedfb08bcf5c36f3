"""Several threads calling the procedures at once, with the interpreter
switching between them as often as it can: each caller gets its own
records, and its own result files, no two detections run at once, and
nothing crashes. A process forked while another thread is inside a
detection can still call every procedure."""

import os
import sys
import threading

import pytest

from support.python import run_result
from support.threads import run_threads

THREADS = 8
ROUNDS = 150


@pytest.fixture()
def switching():
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


def test_threads_get_their_own_records_and_files(talvaro, standin, tmp_path, switching):
    standin.recording = False
    images = {}
    for t in range(THREADS):
        images[t] = standin.Image(100 + t, 200, name="thread%d" % t)
        standin.images[str(tmp_path / ("site%d.jpg" % t))] = images[t]

    def per_image(call):
        # every detector reports a box that names the thread of the image
        image = call.args[1]
        while image.parent is not None:
            image = image.parent
        t = int(image.name.split(".")[0][len("thread"):])
        return standin.found((0, 0.9, (t, t + 1, 10, 10)))

    standin.failures["DetectionModel.detect"] = per_image
    failures = []

    def work(t):
        image = images[t]
        path = str(tmp_path / ("site%d.jpg" % t))
        box = "%d,%d,%d,%d" % (t, t + 1, t + 10, t + 11)
        try:
            for _ in range(ROUNDS):
                assert talvaro.fan_model(image, image) == ["fan\t0.9\t%s\n" % box]
                assert talvaro.busway_model(ori_img=image, new_img=image) == ["busway\t0.9\t%s\n" % box]
                shifted = "%d,%d,%d,%d" % (t + 5, t + 7, t + 15, t + 17)
                assert talvaro.junction_model(image, image, 5, 6) == ["junction\t0.9\t%s\n" % shifted]
                talvaro.webcam_detect(path)
                with open(str(tmp_path / ("site%d_ai.txt" % t))) as f:
                    log = f.read()
                # the first-stage box, the junction in its crop (offset by
                # the crop's corner), and the busway
                assert log.splitlines() == [
                    "breaker\t0.9\t%s" % box,
                    "junction\t0.9\t%d,%d,%d,%d" % (2 * t, 2 * t + 2, 2 * t + 10, 2 * t + 12),
                    "busway\t0.9\t%s" % box]
        except BaseException as error:  # reported by the main thread
            failures.append((t, error))

    run_threads([threading.Thread(target=work, args=(t,), name="thread%d" % t) for t in range(THREADS)])
    assert failures == []
    # the detections took turns: none started while another thread's ran
    assert standin.overlaps == []
    assert sorted(os.listdir(tmp_path)) == sorted(
        name % t for t in range(THREADS) for name in ("site%d_ai.txt", "site%d_ai.jpg"))
    for t in range(THREADS):
        assert (tmp_path / ("site%d_ai.jpg" % t)).read_bytes() == standin.image_file(images[t].copy())


def test_a_procedure_called_from_inside_a_detection_does_not_wait_for_itself(talvaro, standin):
    image = standin.Image(10, 10)
    inner = []

    def detect_calls_back(call):
        if call.args[0].net.kind == "busway":
            inner.append(talvaro.fan_model(image, image))
        return None

    standin.failures["DetectionModel.detect"] = detect_calls_back
    standin.detections["fan"] = standin.found((0, 0.95, (1, 2, 3, 4)))
    assert talvaro.busway_model(image, image) == []
    assert inner == [["fan\t0.95\t1,2,4,6\n"]]


FORKED = """
import os, sys, threading, time, cv2
from support.python import result
import Talvaro

image = cv2.Image(10, 10)
cv2.images["site7.jpg"] = image
cv2.detections["fan"] = cv2.found((0, 0.95, (1, 2, 3, 4)))
inside, leave = threading.Event(), threading.Event()

def detect_and_wait(call):
    inside.set()
    leave.wait()

cv2.failures["DetectionModel.detect"] = detect_and_wait
held = threading.Thread(target=Talvaro.busway_model, args=(image, image))
held.start()
inside.wait()
if sys.argv[1] == "after":
    leave.set()
    held.join()
cv2.failures.clear()
child = os.fork()
if child == 0:
    # what the module asked of OpenCV's threads before the child's own code ran
    threads = [(c.args, c.kwargs) for c in cv2.calls("setNumThreads")]
    try:
        records = [Talvaro.fan_model(image, image), Talvaro.junction_model(image, image, 1, 2),
                   Talvaro.webcam_detect("site7.jpg")]
    except BaseException:
        os._exit(2)
    if records[0] != ["fan\\t0.95\\t1,2,4,6\\n"]:
        os._exit(3)
    os._exit(10 if threads == [((0,), ())] else 11 if threads == [] else 12)
deadline = time.monotonic() + 20
while time.monotonic() < deadline:
    done, status = os.waitpid(child, os.WNOHANG)
    if done:
        break
    time.sleep(0.01)
else:
    os.kill(child, 9)
    os.waitpid(child, 0)
    status = "blocked"
leave.set()
held.join()
result(status if status == "blocked" else os.waitstatus_to_exitcode(status))
"""


# The child's exit status: 10 when the module set OpenCV to one thread
# (setNumThreads(0)) before the child's code ran, 11 when it left OpenCV's
# threads alone; 2 and 3 when a procedure failed or gave a wrong record.
@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork on this system")
@pytest.mark.parametrize("fork, status", [("during", 10), ("after", 11)],
                         ids=["forked during another thread's detection: OpenCV on one thread",
                              "forked after it ended: OpenCV's threads left alone"])
def test_a_child_forked_during_another_threads_detection_can_call_every_procedure(network_dir, fork, status):
    assert run_result(FORKED, cwd=network_dir, args=[fork]) == status
