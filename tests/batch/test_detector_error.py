"""A detector that raises inside the junction stage, on the recording
stand-in of OpenCV's binding: the failure names both traceback entries and
the batch goes on."""

import os

from support import paths
from support.python import run_result

CODE = """
import io, os, sys
import cv2  # the stand-in
from PIL import Image
from support.python import result

photos = [os.path.join(%(folder)r, name) for name in ("a.jpg", "bad.jpg", "c.jpg")]
for number, path in enumerate(photos):  # whole JPEGs for the tool's check, each its own bytes; the stand-in reads:
    Image.new("RGB", (120, 100), (100 * number, 0, 0)).save(path, "JPEG")
    cv2.images[path] = cv2.Image(100, 120, name=os.path.basename(path))
cv2.detections["breaker"] = cv2.found((0, 0.875, (10, 20, 30, 40)))
cv2.detections["junction"] = cv2.found((0, 0.75, (1, 2, 3, 4)))

def detect(call):
    model, image = call.args[:2]
    if model.net.kind == "junction" and image.name.startswith("bad.jpg"):
        raise cv2.error("the detector broke")

cv2.failures["DetectionModel.detect"] = detect
from talvaro_inspect import cli
out, err = io.StringIO(), io.StringIO()
sys.stdout, sys.stderr = out, err
status = cli.main(["--networks", %(networks)r, "--no-progress"] + photos)
sys.stdout, sys.stderr = sys.__stdout__, sys.__stderr__
result({"status": status, "out": out.getvalue(), "err": err.getvalue(),
        "logs": {p: open(p[:-4] + "_ai.txt").read() for p in photos if os.path.exists(p[:-4] + "_ai.txt")}})
"""


def test_a_detector_error_inside_junction_model(tmp_path):
    networks = tmp_path / "networks"
    networks.mkdir()
    paths.write_empty_networks(networks)
    got = run_result(CODE % {"folder": str(tmp_path), "networks": str(networks)},
                     cwd=tmp_path)
    assert got["status"] == 1, got
    where = "(Talvaro.py line 76, in Talvaro.junction_model, from Talvaro.webcam_detect line 114)"
    # (names shown relative to the current directory)
    assert "FAILED bad.jpg: cv2.error: the detector broke %s\n" % where in got["err"]
    assert "  bad.jpg: cv2.error: the detector broke %s\n" % where in got["out"]
    record = "breaker\t0.875\t10,20,40,60\njunction\t0.75\t11,22,14,26\n"
    assert got["logs"] == {str(tmp_path / "a.jpg"): record, str(tmp_path / "c.jpg"): record}
    assert "inspected 2 photographs" in got["out"]
    assert not os.path.exists(tmp_path / "bad_ai.txt")
