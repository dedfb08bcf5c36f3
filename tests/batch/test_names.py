"""Photographs with names that a terminal would obey (escape sequences, a
newline) or that are not UTF-8: every name printed is escaped, the CSV,
JSON and HTML summaries carry every path exactly (an undecodable byte as an
escape), and no name stops the summary from being written."""

import csv
import json
import os
import re

import pytest

from support.batch import run_tool, write_picture

# (name as it is on disk, as it is printed)
NAMES = [("\x1b[31mred\x1b[0m.jpg", "\\x1b[31mred\\x1b[0m.jpg"),
         ("new\nline.jpg", "new\\nline.jpg"),
         ("tab\tand\u202eoverride.jpg", "tab\\tand\\u202eoverride.jpg"),
         (os.fsdecode(b"caf\xe9.jpg"), "caf\\xe9.jpg")]           # Latin-1, not UTF-8
UNDECODABLE = NAMES[-1][0]
WHERE = "Talvaro.py line 90, in Talvaro.webcam_detect"


# How the name that is not UTF-8 fails: refused by the tool's check, or with
# --accept-damaged inspected, and refused by the module before imread.
# (options, the exception text its failure begins with, where it arose)
REFUSALS = {
    "checked": ([], "DamagedPhotograph: name is not valid UTF-8, OpenCV cannot open it: rename the file", ""),
    "inspected": (["--accept-damaged"], "UnicodeEncodeError: ", WHERE),
}


@pytest.fixture(scope="module", params=sorted(REFUSALS))
def batch(request, networks, tmp_path_factory):
    options, error, where = REFUSALS[request.param]
    root = tmp_path_factory.mktemp("names")
    site = root / "site"
    for name, _ in NAMES:
        write_picture(os.path.join(site, name), "wall")
    # in one process: the lines come in the order of the photographs
    done = run_tool("--networks", networks, "--workers", 1, "--verbose", "--summary", root / "summary", *options,
                    site, cwd=root)
    return root, done, error, where


def test_every_name_printed_is_escaped(batch):
    root, done, error, where = batch
    assert done.returncode == 1, done.stderr
    output = done.stdout + done.stderr
    assert not re.search(r"[\x00-\x08\x0b-\x1f\x7f\u202e]", output.replace("\r", "")), output
    # one line per inspected photograph, none forged
    verbose = [line for line in done.stdout.splitlines() if line.endswith(" s)")]
    assert [re.sub(r" \(\d+\.\d\d s\)$", "", line) for line in verbose] == [
        "site/%s: no detections" % shown for name, shown in sorted(NAMES[:-1])]
    # the name that is not UTF-8 fails where the check or the module refuses it
    place = r".+ \(%s\)" % re.escape(where) if where else ""
    assert re.search(r"^FAILED site/caf\\xe9\.jpg: %s%s$" % (re.escape(error), place), done.stderr, re.M), done.stderr
    assert "  site/caf\\xe9.jpg: " + error in done.stdout


def test_the_summary_carries_every_path(batch):
    root, _, error, where = batch
    site = str(root / "site")
    with open(root / "summary" / "summary.csv", newline="", encoding="utf-8") as f:
        rows = {row["photograph"]: row for row in csv.DictReader(f)}
    assert set(rows) == {os.path.join(site, name) for name, _ in NAMES[:-1]} | {site + "/caf\\xe9.jpg", ""}
    assert rows[site + "/caf\\xe9.jpg"]["status"] == "failed"
    assert rows[site + "/caf\\xe9.jpg"]["where"] == where
    assert rows[site + "/caf\\xe9.jpg"]["error"].startswith(error)

    summary = json.loads((root / "summary" / "summary.json").read_text(encoding="ascii"))
    assert {p["path"] for p in summary["photographs"]} == {os.path.join(site, name) for name, _ in NAMES}
    assert [f["path"] for f in summary["failures"]] == [os.path.join(site, UNDECODABLE)]

    page = (root / "summary" / "report.html").read_text(encoding="utf-8")
    for name, shown in NAMES:
        assert ">%s<" % shown in page, shown
    assert not re.search(r"[\x00-\x08\x0b-\x1f\x7f\u202e]", page)
