"""Where the results come from: the tool's version, the module's build,
every network file's size and SHA-256, the thresholds the module applies,
the start time and the host, in summary.json and the report; the record
kept beside each photograph's results; --skip-done inspecting again what
other networks or another version wrote; --version."""

import datetime
import json
import os
import re
import shutil
import socket
import struct
import subprocess

import pytest

from support import paths
from support.batch import EXPECTED, result_files, run_tool
from talvaro_inspect import __version__
from talvaro_inspect.module import NETWORK_FILES, record_path


def sha256sum(path):
    """The SHA-256 of a file as coreutils' sha256sum gives it."""
    return subprocess.run(["sha256sum", str(path)], capture_output=True, text=True, check=True).stdout.split()[0]


def thresholds_of_the_listing():
    """{network: confidence threshold}, the NMS thresholds and the input
    parameters (scale, width, height), read off the module's listing: each
    procedure's detection model, its input parameters and its detect call."""
    with open(os.path.join(paths.REPO, "module", "Talvaro.py")) as listing:
        text = listing.read()
    confidence, nms, inputs = {}, set(), set()
    for body in text.split("\ndef ")[1:]:
        if "dnn_DetectionModel" not in body:
            continue  # a helper of the listing, no detector
        network = re.search(r"dnn_DetectionModel\((\w+)_net\)", body).group(1)
        threshold = re.search(r"confThreshold=([\d.]+), nmsThreshold=([\d.]+)", body)
        confidence[network] = float(threshold.group(1))
        nms.add(float(threshold.group(2)))
        given = re.search(r"setInputParams\(scale=1 / (\d+), size=\((\d+), (\d+)\)", body)
        inputs.add((1 / int(given.group(1)), int(given.group(2)), int(given.group(3))))
    return confidence, nms, inputs


@pytest.fixture(scope="module")
def batch(networks, tmp_path_factory):
    root = tmp_path_factory.mktemp("provenance")
    site = root / "site"
    shutil.copytree(os.path.join(paths.REPO, "demo", "sample"), site, ignore=shutil.ignore_patterns("*.md", "*.py"))
    before = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    done = run_tool("--networks", networks, "--summary", root / "summary", site)
    after = datetime.datetime.now(datetime.timezone.utc)
    assert done.returncode == 0, done.stderr
    with open(root / "summary" / "summary.json") as data:
        return site, root / "summary", json.load(data)["provenance"], (before, after)


def test_the_summary_names_version_module_networks_thresholds_start_and_host(networks, batch):
    site, _, provenance, (before, after) = batch
    assert provenance["version"] == __version__
    module = provenance["module"]
    assert module["file"] == paths.module_file()
    assert module["sha256"] == sha256sum(module["file"])
    assert module["built_for"] in os.path.basename(module["file"])
    assert module["interpreter"].startswith("CPython 3.")
    assert provenance["networks_folder"] == str(networks)
    assert [(f["name"], f["size"], f["sha256"]) for f in provenance["networks"]] == [
        (name, os.path.getsize(networks / name), sha256sum(networks / name)) for name in NETWORK_FILES]
    confidence, nms, inputs = thresholds_of_the_listing()
    assert provenance["thresholds"]["confidence"] == confidence
    assert {provenance["thresholds"]["nms"]} == nms
    assert {(provenance["thresholds"]["pixel_scale"], *provenance["thresholds"]["input_size"])} == inputs
    assert before <= datetime.datetime.fromisoformat(provenance["started"]) <= after
    assert provenance["host"] == socket.gethostname()


def test_the_report_names_them_too(batch):
    _, summary, provenance, _ = batch
    page = (summary / "report.html").read_text()
    section = page[page.index("<section class=provenance>"):]
    for text in [provenance["version"], provenance["started"], provenance["host"], provenance["module"]["sha256"],
                 provenance["module"]["file"]] + [f["sha256"] for f in provenance["networks"]]:
        assert ">%s<" % text in section, text
    for f in provenance["networks"]:
        assert ">%s (%d bytes)<" % (f["name"], f["size"]) in section


def test_a_record_beside_each_photographs_results(batch):
    site, _, provenance, _ = batch
    for name in ("site7.jpg", "yard3.jpg"):
        with open(record_path(str(site / name))) as data:
            record = json.load(data)
        assert (record["version"], record["networks_sha256"]) == (provenance["version"],
                                                                   provenance["networks_sha256"])
        assert record["networks"] == {f["name"]: f["sha256"] for f in provenance["networks"]}
        with open(result_files(site / name)[1]) as log:  # the log holds detection records only
            assert all(re.fullmatch(r"\w+\t[\d.]+\t-?\d+,-?\d+,-?\d+,-?\d+", line) for line in log.read().splitlines())


def other_networks(networks, folder):
    """A copy of the networks whose fan weights differ in the last bit of
    their last number (the same size, loaded as well)."""
    shutil.copytree(networks, folder)
    weights = folder / "yolov4-fan_10000.weights"
    data = bytearray(weights.read_bytes())
    last = struct.unpack("<I", data[-4:])[0] ^ 1
    data[-4:] = struct.pack("<I", last)
    weights.write_bytes(bytes(data))
    return folder


def older_version(site):
    for name in EXPECTED:
        path = record_path(str(site / name))
        with open(path) as data:
            record = json.load(data)
        with open(path, "w") as data:
            json.dump(dict(record, version="0.9"), data)


def no_records(site):
    for name in EXPECTED:
        os.remove(record_path(str(site / name)))


# what changes after a first run, and which networks the second run uses
CHANGES = [("other networks", None, True), ("records of an older version", older_version, False),
           ("results without records", no_records, False)]


@pytest.mark.parametrize("change, other", [c[1:] for c in CHANGES], ids=[c[0] for c in CHANGES])
def test_skip_done_inspects_again_what_others_wrote(networks, site, tmp_path, change, other):
    first = run_tool("--networks", networks, "-r", site)
    assert first.returncode == 0, first.stderr
    if change:
        change(site)
    second_networks = other_networks(networks, tmp_path / "other") if other else networks
    before = {name: os.stat(result_files(site / name)[1]).st_mtime_ns for name in EXPECTED}
    second = run_tool("--networks", second_networks, "-r", "--skip-done", "--no-progress", "--summary",
                      tmp_path / "summary", site)
    assert second.returncode == 0, second.stderr
    assert second.stderr == "inspecting again 4 photographs whose results came from other networks or another " \
                            "version\n"
    assert all(os.stat(result_files(site / name)[1]).st_mtime_ns != before[name] for name in EXPECTED)
    with open(tmp_path / "summary" / "summary.json") as data:
        networks_sha256 = json.load(data)["provenance"]["networks_sha256"]
    for name in EXPECTED:
        with open(record_path(str(site / name))) as data:
            record = json.load(data)
            assert (record["networks_sha256"], record["version"]) == (networks_sha256, __version__)
    third = run_tool("--networks", second_networks, "-r", "--skip-done", "--no-progress", site)
    assert third.stderr == "skipping 4 photographs already done\n"


def test_version():
    done = subprocess.run([paths.LAUNCHER, "--version"], capture_output=True, text=True)
    assert (done.returncode, done.stdout, done.stderr) == (0, "talvaro-inspect %s\n" % __version__, "")
