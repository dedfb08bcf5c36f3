"""The batch suite's helpers: the talvaro-inspect command run as a user
runs it, and the painted photographs of a site with the counts their
detection logs must give."""

import base64
import fcntl
import html.parser
import json
import os
import pty
import select
import shutil
import struct
import subprocess
import tempfile
import termios
import time

import pytest

import cv2  # Debian's binding (the batch suite runs with /usr/bin/python3)
import numpy as np

from talvaro_dev import demo_networks, painting
from talvaro_inspect.module import RECORD_SUFFIX, result_names
from talvaro_inspect.results import commit

from support import paths
from support.sessions import end_session, run_in_session, session_of, start_in_session


# What each painted photograph holds: the cells painted, and the counts per
# label its detection log must give.
PICTURES = {
    "switchboard": {"cells": [("junction_in_breaker", 2, 3, 1, 1), ("mc", 6, 6), ("busway", 10, 2)],
                    "counts": {"breaker": 1, "mc": 1, "junction": 1, "busway": 1}},
    "yard": {"cells": [("transformer", 3, 3), ("fan", 8, 8), ("busway", 1, 10)],
             "counts": {"busway": 1, "transformer": 1, "fan": 1}},
    "wall": {"cells": [], "counts": {}},
    "panel": {"cells": [("breaker", 5, 5), ("junction_in_breaker", 9, 2, 3, 2)],
              "counts": {"breaker": 2, "junction": 1}},
}
# The photographs of the `site` fixture, by name below the site's folder.
SITE = {"switchboard.jpg": "switchboard", "yard.png": "yard", "wall.jpg": "wall", "room 2/panel.jpg": "panel"}


@pytest.fixture()
def site(tmp_path):
    """A site folder: three photographs at the top, one in a sub-folder
    (a fixture: a suite's conftest imports it)."""
    root = tmp_path / "site"
    for relative, name in SITE.items():
        write_picture(root / relative, name)
    return root
EXPECTED = {name: PICTURES[picture]["counts"] for name, picture in SITE.items()}
# What the hand-made networks find in the real photograph paths.EXIF_PHOTO
# (tests/fixtures/photos/README.md): its detection log.
EXIF_PHOTO_LOG = ("busway\t0.95\t192,260,230,288\nbusway\t0.95\t231,260,269,288\n"
                  "busway\t0.95\t269,260,307,288\nbusway\t0.95\t192,288,230,316\n")
INPUT_SIZE = (demo_networks.INPUT, demo_networks.INPUT)


def picture(name, size=INPUT_SIZE, noise=0):
    """The BGR image of PICTURES[name], at `size` (width, height), with
    grain of that standard deviation (the detections stay the same)."""
    image = painting.canvas(*size)
    for cell in PICTURES[name]["cells"]:
        if cell[0] == "junction_in_breaker":
            painting.junction_in_breaker(image, *cell[1:])
        else:
            painting.cell(image, *cell)
    if noise:
        grain = np.zeros(image.shape, np.int16)
        cv2.randn(grain, 0, noise)
        image = np.clip(image.astype(np.int16) + grain, 0, 255).astype(np.uint8)
    return image


def corners(box):
    """(left, top, width, height) as the log's (left, top, right, bottom)."""
    left, top, width, height = box
    return (left, top, left + width, top + height)


def expected_records(name, size=INPUT_SIZE):
    """[(label, score text, box, stage, first-stage box of a junction)] that
    the summary must give for PICTURES[name] at `size`, in the log's order:
    the first stage by class, each class in the order of its grid cells; the
    junctions grouped by first-stage box; then busway, transformer, fan
    (these two only without first-stage boxes)."""
    width, height = size
    firsts, junctions, components = [], {}, []
    for cell in PICTURES[name]["cells"]:
        if cell[0] == "junction_in_breaker":
            row, col, a, b = cell[1:5]
            kind = cell[5] if len(cell) > 5 else "breaker"
            first = (kind, row, col)
            firsts.append(first)
            left, top, w, h = demo_networks.expected_box(kind, row, col, width, height)
            junction = demo_networks.expected_box("junction", b, a, w, h)
            junctions.setdefault(first, []).append((junction[0] + left, top + junction[1]) + junction[2:])
        elif cell[0] in demo_networks.BREAKER_CLASSES:
            firsts.append(cell)
        else:
            components.append(cell)

    def record(kind, row, col):
        return (kind, demo_networks.EXPECTED[kind], corners(demo_networks.expected_box(kind, row, col, width, height)))

    firsts.sort(key=lambda c: (demo_networks.BREAKER_CLASSES.index(c[0]), c[1], c[2]))
    found = [record(*first) + ("first stage", None) for first in firsts]
    for first in firsts:
        box = record(*first)[2]
        found += [("junction", demo_networks.EXPECTED["junction"], corners(j), "junction", box)
                  for j in junctions.get(first, [])]
    for kind in ("busway", "transformer", "fan"):
        if kind == "busway" or not firsts:
            found += [record(*c) + (kind, None) for c in sorted(components, key=lambda c: c[1:]) if c[0] == kind]
    return found


def write_picture(path, name, size=INPUT_SIZE, noise=0):
    path = str(path)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    # an explicit encoder: the file name may lack a usable extension
    ok, data = cv2.imencode(".png" if path.endswith(".png") else ".jpg", picture(name, size, noise))
    assert ok
    with open(path, "wb") as out:
        out.write(data.tobytes())
    return path


def result_files(photograph):
    """(annotated image, detection log) next to a photograph."""
    return result_names(str(photograph))


def log_counts(photograph):
    counts = {}
    with open(result_files(photograph)[1]) as log:
        for line in log.read().splitlines():
            label = line.split("\t")[0]
            counts[label] = counts.get(label, 0) + 1
    return counts


# A configuration whose one layer's output takes 692 GB at 416 x 416, with
# weights of the size it needs (16 MB, a sparse file): no machine has the
# memory for it, yet nothing would notice before loading it.
HUGE_CFG = "[net]\nchannels=3\n[convolutional]\nfilters=1000000\nsize=1\n"
HUGE_WEIGHTS = 20 + 4 * (1000000 + 3 * 1000000)


def write_huge_networks(networks, folder):
    """A copy of the network folder `networks` in `folder`, its networks
    made those of HUGE_CFG; returns `folder`."""
    shutil.copytree(networks, folder)
    for network in ("breaker", "single"):
        (folder / ("yolov4-%s.cfg" % network)).write_text(HUGE_CFG)
    for weights in folder.glob("*.weights"):
        with open(weights, "r+b") as f:
            f.truncate(HUGE_WEIGHTS)
    return folder


# Put first on the tool's PYTHONPATH: worker processes die on the photographs
# named for it, or as they start (see its sitecustomize.py).
DYING_WORKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "dying_worker")


def tool_env(**extra):
    path = [paths.BUILD] + [p for p in [os.environ.get("PYTHONPATH")] if p]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(path), PYTHONDONTWRITEBYTECODE="1")
    env.update(extra)
    return env


def dying_worker_env(**extra):
    """The tool's environment with DYING_WORKER first on its path."""
    return tool_env(PYTHONPATH=os.pathsep.join([DYING_WORKER, tool_env()["PYTHONPATH"]]), **extra)


# Put first on the tool's PYTHONPATH: every process notes its inspections and
# the thumbnails it makes in a journal (see its sitecustomize.py).
JOURNAL_WORKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "journal_worker")


def journal_env(journal):
    """The tool's environment with JOURNAL_WORKER first on its path, noting
    into the file `journal`."""
    return tool_env(PYTHONPATH=os.pathsep.join([JOURNAL_WORKER, tool_env()["PYTHONPATH"]]),
                    TALVARO_JOURNAL=str(journal))


# Put first on the tool's PYTHONPATH: the inspection of a photograph named
# "pause*" waits for a file before or after the module runs (see its
# sitecustomize.py).
PAUSING_WORKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "pausing_worker")


def pausing_env(folder, when="before"):
    """The tool's environment with PAUSING_WORKER first on its path, pausing
    `when` the module runs, in the folder `folder`."""
    return tool_env(PYTHONPATH=os.pathsep.join([PAUSING_WORKER, tool_env()["PYTHONPATH"]]),
                    TALVARO_PAUSE_DIR=str(folder), TALVARO_PAUSE=when)


def run_paused(args, pause, when="before", while_paused=lambda process: None, timeout=300):
    """Runs talvaro-inspect with `args` in a session of its own, pausing
    `when` (see PAUSING_WORKER) in the folder `pause`; once a pause is
    reached calls while_paused(process), then lets it go on; returns the
    completed process (text output). The session is ended whatever
    happens."""
    os.makedirs(pause, exist_ok=True)
    process = start_in_session([paths.LAUNCHER, *map(str, args)], env=pausing_env(pause, when),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 120
        while not any(name.startswith("reached-") for name in os.listdir(pause)):
            if process.poll() is not None or time.monotonic() > deadline:
                raise AssertionError("no pause reached: %r" % (process.communicate(),))
            time.sleep(0.05)
        while_paused(process)
        open(os.path.join(pause, "go"), "w").close()
        out, err = process.communicate(timeout=timeout)
    finally:
        end_session(process)
    return subprocess.CompletedProcess(process.args, process.returncode, out, err)


def read_journal(journal):
    """The entries JOURNAL_WORKER noted, in the order they were noted."""
    if not os.path.exists(journal):
        return []
    with open(journal) as lines:
        return [json.loads(line) for line in lines]


def logged_results(photograph, log, width=10, height=10):
    """Results a record vouches for, of a photograph whose log holds `log`
    (bytes): for the summary's own functions, without a batch."""
    record = commit.Record(version="1.0", networks_sha256=None, run=None,
                           photograph=commit.Identity(str(photograph), 1, 1, "0" * 64), log_sha256="0" * 64,
                           image_sha256="0" * 64, width=width, height=height)
    return commit.Results(record, log)


def tree(root):
    """Every file under root: relative name -> bytes; a result's record as
    what two batches that gave the same results share (its JSON without
    the batch's run, the photograph's path relative to root)."""
    files = {}
    for directory, _, names in os.walk(root):
        for name in names:
            path = os.path.join(directory, name)
            with open(path, "rb") as f:
                files[os.path.relpath(path, root)] = f.read()
            if name.endswith("_ai" + RECORD_SUFFIX):
                record = json.loads(files[os.path.relpath(path, root)])
                record["photograph"]["path"] = os.path.relpath(record["photograph"]["path"], root)
                files[os.path.relpath(path, root)] = dict(record, run=None)
    return files


def summary_by_name(folder):
    """The photographs of the summary.json in `folder`: file name -> entry."""
    with open(os.path.join(folder, "summary.json")) as data:
        return {os.path.basename(p["path"]): p for p in json.load(data)["photographs"]}


def comparable(summary, root):
    """A summary without its timings, with names relative to root."""
    photographs = [dict(p, path=os.path.relpath(p["path"], root), annotated=os.path.relpath(p["annotated"], root),
                        log=os.path.relpath(p["log"], root), seconds=None) for p in summary["photographs"]]
    failures = [dict(f, path=os.path.relpath(f["path"], root)) for f in summary["failures"]]
    damaged = [dict(d, path=os.path.relpath(d["path"], root)) for d in summary["damaged"]]
    return dict(summary, photographs=photographs, failures=failures, damaged=damaged, networks=None, runner=None,
                startup_seconds=None, batch_seconds=None, photographs_per_second=None,
                provenance=dict(summary["provenance"], started=None, run=None))


class ReportImages(html.parser.HTMLParser):
    """The images of a report page: `images` maps each one's alt text (the
    annotated image's name) to its JPEG bytes and its width and height."""

    def __init__(self, text):
        super().__init__()
        self.images = {}
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "img":
            head, data = attrs["src"].split(",", 1)
            assert head == "data:image/jpeg;base64", head
            self.images[attrs["alt"]] = (base64.b64decode(data), int(attrs["width"]), int(attrs["height"]))


def report_images(report):
    """{annotated image's name: (JPEG bytes, width, height)} of report.html."""
    with open(report, encoding="utf-8") as page:
        return ReportImages(page.read()).images


def thumbnail_as_the_report_made_it(path):
    """The thumbnail of the image file `path` as the report made it before
    the workers made them: the file decoded whole, scaled by INTER_AREA to
    fit in 320 x 240, encoded at JPEG quality 85; (JPEG bytes, width, height)."""
    image = cv2.imread(str(path))
    height, width = image.shape[:2]
    scale = min(1.0, 320 / width, 240 / height)
    if scale < 1.0:
        size = (max(1, round(width * scale)), max(1, round(height * scale)))
        image = cv2.resize(image, size, interpolation=cv2.INTER_AREA)
    ok, jpeg = cv2.imencode(".jpg", image, [cv2.IMWRITE_JPEG_QUALITY, 85])
    assert ok
    return jpeg.tobytes(), image.shape[1], image.shape[0]


def run_tool(*args, cwd=None, timeout=300, env=None, prefix=()):
    """Runs talvaro-inspect (in the environment `env`, by default
    tool_env(); through the command `prefix`, such as taskset); returns the
    completed process (text output, a byte that is not UTF-8 as a lone
    surrogate). It runs in a session of its own: on a timeout, or anything
    raised while it runs, the tool and all its workers are killed."""
    return run_in_session([*prefix, paths.LAUNCHER, *map(str, args)], timeout, cwd=cwd and str(cwd),
                          env=env or tool_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          errors="surrogateescape")


def run_tool_on_a_terminal(*args, timeout=300, env=None, columns=120):
    """Runs talvaro-inspect with its standard error on a pseudo-terminal
    `columns` wide, as in a terminal window, and its standard output into a
    file; returns (exit status, standard output, what the terminal got).
    Like run_tool, it runs in a session of its own, ended whole on a
    timeout or on anything raised while it runs."""
    terminal, tool_side = pty.openpty()
    try:
        fcntl.ioctl(tool_side, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
        with tempfile.TemporaryFile("w+") as out:
            try:
                process = start_in_session([paths.LAUNCHER, *map(str, args)], env=env or tool_env(),
                                           stdin=subprocess.DEVNULL, stdout=out, stderr=tool_side)
            finally:
                os.close(tool_side)
            with session_of(process):
                received = read_terminal(terminal, process, timeout)
                status = process.wait(timeout=timeout)
            out.seek(0)
            return status, out.read(), received.decode("utf-8", "replace")
    finally:
        os.close(terminal)


def read_terminal(terminal, process, timeout):
    """What the terminal gets until every process of the tool has closed
    its end; TimeoutExpired after `timeout` seconds."""
    received = b""
    ends = time.monotonic() + timeout
    while True:
        if not select.select([terminal], [], [], max(0.0, ends - time.monotonic()))[0]:
            raise subprocess.TimeoutExpired(process.args, timeout, received)
        try:
            chunk = os.read(terminal, 65536)
        except OSError:  # the tool has closed its end
            return received
        if not chunk:
            return received
        received += chunk
