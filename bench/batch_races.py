"""Two races against the batch, counted: results that another file's bytes
or another batch's image could slip into.

    /usr/bin/python3 bench/batch_races.py [BUILD_DIR] [--experiment rewrite,cards] [--runs N]

rewrite: 40 photographs (BMP, so that both pictures take the same bytes)
are rewritten in place again and again while a batch inspects them, each
time with the other of two pictures and its modification time put back.
Each record names the SHA-256 of one picture's bytes; its log tells which
picture the networks saw. Counted per run: the records whose SHA-256 names
the picture the networks did not see ("wrong"), those whose SHA-256 is of
neither picture (a read torn by a rewrite: the bytes the networks saw
cannot be told here), and the photographs that failed (written to while
they were inspected).

cards: 900 photographs inspected once; then, while other batches inspect
the folder again and again (on other networks, then on these, in turn), a
batch with --skip-done --summary on these networks. Counted: its skipped
photographs, and among their report cards those whose thumbnail is of the
other networks' annotated image ("wrong") or that have none.

Prints lines "name value unit". BUILD_DIR holds the built module (default:
$TALVARO_BUILD, else build/debian).
"""

import argparse
import base64
import hashlib
import html.parser
import json
import os
import subprocess
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
LAUNCHER = os.path.join(ROOT, "inspector", "talvaro-inspect")
sys.path[:0] = [os.path.join(ROOT, "tools"), os.path.join(ROOT, "tests"), os.path.join(ROOT, "inspector")]

import cv2  # noqa: E402
import numpy as np  # noqa: E402

from support.networks import write_other_networks  # noqa: E402
from talvaro_dev import demo_networks, painting  # noqa: E402
from talvaro_inspect.module import record_path, result_names  # noqa: E402

REWRITTEN = 40
CARDS = 900


def environment(build):
    return dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [build, os.environ.get("PYTHONPATH")])),
                PYTHONDONTWRITEBYTECODE="1")


def tool(build, *args, **options):
    return subprocess.run([LAUNCHER, "--no-progress", *map(str, args)], env=environment(build), capture_output=True,
                          text=True, **options)


def painted(kind, width, height):
    """A picture the hand-made networks see a breaker in ("switchboard") or a
    transformer in ("yard")."""
    image = painting.canvas(width, height)
    if kind == "switchboard":
        painting.junction_in_breaker(image, 2, 3, 1, 1)
    else:
        painting.cell(image, "transformer", 3, 3)
    painting.cell(image, "busway", 10, 2)
    return image


def encoded(image, extension):
    ok, data = cv2.imencode(extension, image)
    assert ok
    return data.tobytes()


def seen_in_log(photograph):
    """Which picture the log of `photograph` is of, by its detections."""
    with open(result_names(photograph).log) as log:
        labels = {line.split("\t")[0] for line in log.read().splitlines()}
    return "switchboard" if "breaker" in labels else "yard" if "transformer" in labels else None


# -- in-place rewrites ---------------------------------------------------------

def rewrite_until(stop, paths, pictures, kept):
    """Rewrites each photograph in place with the other picture, its
    modification time put back, until `stop` is set."""
    now = {path: 0 for path in paths}
    while not stop.is_set():
        for path in paths:
            now[path] ^= 1
            descriptor = os.open(path, os.O_WRONLY)
            try:
                os.pwrite(descriptor, pictures[now[path]][1], 0)
            finally:
                os.close(descriptor)
            os.utime(path, ns=kept[path])


def rewrite_experiment(build, networks, scratch, runs, size):
    pictures = [(kind, encoded(painted(kind, *size), ".bmp")) for kind in ("switchboard", "yard")]
    assert len(pictures[0][1]) == len(pictures[1][1])
    by_sha = {hashlib.sha256(data).hexdigest(): kind for kind, data in pictures}
    totals = {"wrong": 0, "torn": 0, "failed": 0, "records": 0}
    for run in range(runs):
        folder = os.path.join(scratch, "rewrite%d" % run)
        os.makedirs(folder)
        paths = [os.path.join(folder, "p%02d.bmp" % i) for i in range(REWRITTEN)]
        for path in paths:
            with open(path, "wb") as out:
                out.write(pictures[0][1])
        kept = {path: (os.stat(path).st_atime_ns, os.stat(path).st_mtime_ns) for path in paths}
        stop = threading.Event()
        rewriter = threading.Thread(target=rewrite_until, args=(stop, paths, pictures, kept))
        rewriter.start()
        try:
            done = tool(build, "--networks", networks, folder)
        finally:
            stop.set()
            rewriter.join()
        counts = {"wrong": 0, "torn": 0, "failed": done.stderr.count("FAILED "), "records": 0}
        for path in paths:
            if not os.path.exists(record_path(path)):
                continue
            with open(record_path(path)) as data:
                named = by_sha.get(json.load(data)["photograph"]["sha256"])
            counts["records"] += 1
            if named is None:
                counts["torn"] += 1
            elif named != seen_in_log(path):
                counts["wrong"] += 1
        for key, value in counts.items():
            totals[key] += value
        print("rewrite_run_%d_records %d count" % (run, counts["records"]))
        print("rewrite_run_%d_wrong %d count" % (run, counts["wrong"]))
        print("rewrite_run_%d_torn %d count" % (run, counts["torn"]))
        print("rewrite_run_%d_failed %d count" % (run, counts["failed"]))
    for key in ("records", "wrong", "torn", "failed"):
        print("rewrite_%s %d count" % (key, totals[key]))


# -- report cards beside another batch -----------------------------------------

class Cards(html.parser.HTMLParser):
    """The thumbnails of a report by the annotated image's name."""

    def __init__(self, text):
        super().__init__()
        self.images = {}
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "img":
            self.images[attrs["alt"]] = base64.b64decode(attrs["src"].split(",", 1)[1])


def decoded(jpeg):
    return cv2.imdecode(np.frombuffer(jpeg, np.uint8), cv2.IMREAD_COLOR).astype(np.int16)


def churn_until(stop, build, folder, networks_in_turn):
    """Inspects the folder again and again, on each network folder in turn."""
    turn = 0
    while not stop.is_set():
        tool(build, "--networks", networks_in_turn[turn % len(networks_in_turn)], folder)
        turn += 1


def cards_experiment(build, networks, other, scratch, runs):
    first = painted("switchboard", demo_networks.INPUT, demo_networks.INPUT)
    references = {}
    for name, nets in (("these", networks), ("other", other)):
        alone = os.path.join(scratch, "reference-" + name)
        os.makedirs(alone)
        cv2.imwrite(os.path.join(alone, "p.jpg"), first)
        assert tool(build, "--networks", nets, "--summary", os.path.join(alone, "s"), alone).returncode == 0
        with open(os.path.join(alone, "s", "report.html")) as page:
            references[name] = decoded(Cards(page.read()).images["p_ai.jpg"])
    assert np.abs(references["these"] - references["other"]).sum() > 0
    for run in range(runs):
        folder = os.path.join(scratch, "cards%d" % run)
        os.makedirs(folder)
        cv2.imwrite(os.path.join(folder, "p0000.jpg"), first)
        for i in range(1, CARDS):
            os.link(os.path.join(folder, "p0000.jpg"), os.path.join(folder, "p%04d.jpg" % i))
        assert tool(build, "--networks", networks, folder).returncode == 0
        stop = threading.Event()
        churn = threading.Thread(target=churn_until, args=(stop, build, folder, [other, networks]))
        churn.start()
        try:
            summary = os.path.join(scratch, "summary%d" % run)
            tool(build, "--networks", networks, "--skip-done", "--summary", summary, folder)
        finally:
            stop.set()
            churn.join()
        with open(os.path.join(summary, "summary.json")) as data:
            skipped = [p for p in json.load(data)["photographs"] if p["status"] == "skipped"]
        with open(os.path.join(summary, "report.html")) as page:
            images = Cards(page.read()).images
        wrong = none = 0
        for photograph in skipped:
            jpeg = images.get(os.path.basename(photograph["annotated"]))
            if jpeg is None:
                none += 1
                continue
            image = decoded(jpeg)
            distances = {name: np.abs(image - reference).sum() for name, reference in references.items()}
            wrong += min(distances, key=distances.get) == "other"
        print("cards_run_%d_skipped %d count" % (run, len(skipped)))
        print("cards_run_%d_wrong %d count" % (run, wrong))
        print("cards_run_%d_without_thumbnail %d count" % (run, none))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build", nargs="?", default=os.environ.get("TALVARO_BUILD")
                        or os.path.join(ROOT, "build", "debian"))
    parser.add_argument("--experiment", default="rewrite,cards", help="rewrite, cards or both (default)")
    parser.add_argument("--runs", type=int, default=3, help="runs of each experiment (default 3)")
    parser.add_argument("--size", default="1200x900", help="size of the rewritten photographs (default 1200x900)")
    args = parser.parse_args()
    experiments = args.experiment.split(",")
    print("cores %d count" % len(os.sched_getaffinity(0)))
    print("load_average %.1f" % os.getloadavg()[0])
    with tempfile.TemporaryDirectory(prefix="talvaro-races-") as scratch:
        networks = os.path.join(scratch, "networks")
        demo_networks.write_networks(networks)
        if "rewrite" in experiments:
            rewrite_experiment(args.build, networks, scratch, args.runs, tuple(map(int, args.size.split("x"))))
        if "cards" in experiments:
            other = write_other_networks(os.path.join(scratch, "other-networks"))
            cards_experiment(args.build, networks, other, scratch, args.runs)
    return 0


if __name__ == "__main__":
    sys.exit(main())
