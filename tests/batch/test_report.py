"""The HTML report: self-contained, failures first, and - looked at in
headless Chromium - a thumbnail of every annotated image with its counts."""

import base64
import html.parser
import os
import shutil
import signal
import subprocess

import cv2
import numpy as np
import pytest

from support.batch import PICTURES, run_tool, write_picture
from talvaro_inspect.collecting.left_out import LINKED_FOLDER, LeftOut
from talvaro_inspect.results import provenance
from talvaro_inspect.results.records import Failure
from talvaro_inspect.results.report import render
from talvaro_inspect.results.summary import FAILED, INSPECTED, Photograph, Summary
from talvaro_inspect.results.thumbnails import Thumbnail

PHOTOGRAPHS = {"switchboard.jpg": "switchboard", "yard.png": "yard", "panel.jpg": "panel"}
WINDOW = (1200, 1400)


class Page(html.parser.HTMLParser):
    """The report's images, links and section order."""

    def __init__(self, text):
        super().__init__()
        self.images, self.references, self.sections = [], [], []
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "img":
            self.images.append(attrs)
        if tag == "section":
            self.sections.append(attrs.get("class"))
        for name in ("src", "href"):
            if attrs.get(name) and not attrs[name].startswith("data:"):
                self.references.append(attrs[name])


def decode(uri):
    head, data = uri.split(",", 1)
    assert head == "data:image/jpeg;base64"
    return cv2.imdecode(np.frombuffer(base64.b64decode(data), np.uint8), cv2.IMREAD_COLOR)


@pytest.fixture(scope="module")
def report(networks, tmp_path_factory):
    root = tmp_path_factory.mktemp("report")
    site = root / "site"
    for name, picture in PHOTOGRAPHS.items():
        write_picture(site / name, picture)
    (site / "broken.jpg").write_bytes(b"broken")
    done = run_tool("--networks", networks, "--summary", root / "summary", site)
    assert done.returncode == 1, done.stderr
    path = root / "summary" / "report.html"
    return site, path, path.read_text()


def test_the_report_is_self_contained(report):
    site, _, text = report
    page = Page(text)
    assert page.references == []
    assert "<link" not in text and "<script" not in text
    assert page.sections == ["failures", "totals", "photos", "provenance"]
    assert [img["alt"] for img in page.images] == ["panel_ai.jpg", "switchboard_ai.jpg", "yard_ai.png"]
    for img in page.images:
        thumb = decode(img["src"])
        assert thumb.shape[:2] == (int(img["height"]), int(img["width"])) == (240, 240)
        annotated = cv2.imread(str(site / img["alt"]))
        expected = cv2.resize(annotated, (240, 240), interpolation=cv2.INTER_AREA)
        assert np.abs(thumb.astype(int) - expected).mean() < 3


# -- names as text -------------------------------------------------------------

class Markup(html.parser.HTMLParser):
    """The tags of a page, its text (references resolved) and its
    attribute values."""

    def __init__(self, text):
        super().__init__()
        self.tags, self.text, self.values = [], [], []
        self.feed(text)
        self.close()

    def handle_starttag(self, tag, attrs):
        self.tags.append(tag)
        self.values += [value for _, value in attrs]

    def handle_data(self, data):
        self.text.append(data)


# In every name of the batch below: a tag if the page let it through, in an
# attribute's value too.
MARKUP = '"><script>'


def test_every_name_on_the_page_is_text(networks, tmp_path):
    site = "/archive/site " + MARKUP
    nets = tmp_path / ("networks " + MARKUP)
    shutil.copytree(networks, nets)
    video = site + "/clip %s.mp4" % MARKUP
    frame = "%s/clip %s_t00m01s.jpg" % (site, MARKUP)
    thumb = Thumbnail(b"\xff\xd8", 8, 6)
    photographs = [
        Photograph(site + "/bay %s.jpg" % MARKUP, INSPECTED, annotated=site + "/bay %s_ai.jpg" % MARKUP,
                   thumbnail=thumb, damaged="cut short at %s" % MARKUP),
        Photograph(site + "/cut %s.jpg" % MARKUP, FAILED,
                   failure=Failure("OSError", "cannot open cut %s.jpg" % MARKUP, "Talvaro.py", 9, MARKUP)),
        Photograph(frame, INSPECTED, annotated=frame.replace(".jpg", "_ai.jpg"), thumbnail=thumb, video=video,
                   time=1.0),
    ]
    summary = Summary(photographs, networks=str(nets), provenance=provenance.provenance(str(nets)))
    page = Markup(render(summary))
    assert "script" not in page.tags
    text = "".join(page.text)
    for shown in ("folder " + site, "networks " + str(nets), "bay %s.jpg" % MARKUP, "damaged: cut short at " + MARKUP,
                  "cut %s.jpg" % MARKUP, "OSError: cannot open cut %s.jpg" % MARKUP, "in " + MARKUP,
                  "video clip %s.mp4" % MARKUP, "clip %s_t00m01s.jpg" % MARKUP, str(nets)):
        assert shown in text, shown
    assert {"bay %s_ai.jpg" % MARKUP, "clip %s_t00m01s_ai.jpg" % MARKUP} <= set(page.values)
def test_what_was_left_out_has_a_section_before_the_provenance(report):
    site, _, text = report
    assert "left out" not in text  # nothing was
    page = render(Summary([], left_out=[LeftOut("/s/linked", LINKED_FOLDER, "/s")]))
    assert Page(page).sections == ["totals", "photos", "left-out"]
    assert "1 left out" in page and "<td>/s/linked</td><td>%s</td>" % LINKED_FOLDER in page


# -- the page in a browser ---------------------------------------------------

def tool(variable, *names):
    """A program from the setting `variable`, else the first of `names` on PATH."""
    found = os.environ.get(variable) or next(filter(None, map(shutil.which, names)), None)
    if not found:
        pytest.fail("%s not found: install it (tools/setup-machine) or set %s" % (names[0], variable))
    return found


@pytest.fixture()
def chromium(tmp_path, request):
    """screenshot(url, png, size): headless Chromium with a new profile; its
    processes are ended when the test ends."""
    executable = tool("TALVARO_CHROMIUM", "chromium", "chromium-browser")
    started = []

    def stop():
        for process in started:
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGKILL)
            process.wait()

    request.addfinalizer(stop)

    def screenshot(url, png, size):
        profile = tmp_path / ("profile%d" % len(started))
        profile.mkdir()
        command = [executable, "--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                   "--disable-component-update", "--disable-sync", "--hide-scrollbars",
                   "--force-device-scale-factor=1", "--user-data-dir=%s" % profile,
                   "--screenshot=%s" % png, "--window-size=%d,%d" % size, url]
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            command.insert(1, "--no-sandbox")
        process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                   start_new_session=True, text=True)
        started.append(process)
        output, _ = process.communicate(timeout=120)
        assert process.returncode == 0 and os.path.isfile(png), output
        return cv2.imread(str(png))

    return screenshot


def ocr_words(image):
    """Words Tesseract reads in the image: (text, left, top, width, height)
    in the image's pixels. Coloured pixels (the label swatches) are made
    white first: the text is black and grey."""
    executable = tool("TALVARO_TESSERACT", "tesseract")
    text_only = image.copy()
    text_only[cv2.cvtColor(image, cv2.COLOR_BGR2HSV)[:, :, 1] > 60] = 255
    scale = 2  # Tesseract reads 16 px text better enlarged
    big = cv2.resize(text_only, None, fx=scale, fy=scale, interpolation=cv2.INTER_CUBIC)
    ok, png = cv2.imencode(".png", big)
    done = subprocess.run([executable, "-", "-", "--psm", "3", "tsv"], input=png.tobytes(),
                          capture_output=True, timeout=120)
    assert done.returncode == 0, done.stderr
    words = []
    for line in done.stdout.decode().splitlines()[1:]:
        fields = line.split("\t")
        if len(fields) == 12 and fields[11].strip():
            left, top, width, height = (int(v) // scale for v in fields[6:10])
            words.append((fields[11].strip(), left, top, width, height))
    return words


def value_right_of(words, label, box):
    """The number written to the right of the word `label` on its row,
    within box (left, top, right, bottom); None when the label is not there."""
    left, top, right, bottom = box
    for text, x, y, w, h in words:
        if text == label and left <= x < right and top <= y < bottom:
            row = [(wx, t) for t, wx, wy, ww, wh in words
                   if wx > x + w and wx < right and abs((wy + wh / 2) - (y + h / 2)) < h and t.isdigit()]
            return int(min(row)[1]) if row else "missing"
    return None


def test_the_report_in_a_browser(report, chromium, tmp_path):
    site, path, text = report
    shot = chromium(path.as_uri(), tmp_path / "report.png", WINDOW)
    words = ocr_words(shot)

    # every thumbnail is on the screen, once
    places = {}
    for img in Page(text).images:
        thumb = decode(img["src"])
        scores = cv2.matchTemplate(shot, thumb, cv2.TM_CCOEFF_NORMED)
        _, best, _, (x, y) = cv2.minMaxLoc(scores)
        assert best > 0.95, img["alt"]
        assert (scores > 0.9).sum() < 10, img["alt"]  # one place, not a pattern found all over
        places[img["alt"].replace("_ai", "")] = (x, y, thumb.shape[1], thumb.shape[0])
    assert set(places) == set(PHOTOGRAPHS)

    # next to each thumbnail, the photograph's counts
    for name, picture in PHOTOGRAPHS.items():
        x, y, w, h = places[name]
        card = (x + w, y, x + w + 300, y + h)
        for label in ["breaker", "mc", "junction", "busway", "transformer", "fan"]:
            assert value_right_of(words, label, card) == PICTURES[picture]["counts"].get(label), (name, label)

    # the failure comes first, with its reason
    first = min(y for x, y, w, h in places.values())
    rows = [(y, t) for t, x, y, w, h in words if t == "broken.jpg"]
    assert rows and rows[0][0] < first
    row = [t for t, x, y, w, h in words if abs(y - rows[0][0]) < 8]
    assert "DamagedPhotograph:" in row and "image" in row, row

    # and the totals
    totals = (0, 0, WINDOW[0], first)
    for label in ["breaker", "mc", "junction", "busway", "transformer", "fan"]:
        expected = sum(PICTURES[p]["counts"].get(label, 0) for p in PHOTOGRAPHS.values())
        assert value_right_of(words, label, totals) == expected, label
