"""A result is reported only when it is the photograph's own: the record
beside each photograph's results names the photograph it was made from and
the log and annotated image committed with it, --skip-done trusts it only
when all of that is still true, and two batches on one folder can never
leave a record that vouches for another batch's results."""

import collections
import errno
import glob
import hashlib
import inspect
import json
import os
import shutil
import subprocess
import time

import cv2
import pytest

from support.batch import PICTURES, result_files, run_paused, run_tool, summary_by_name, tool_env, write_picture
from support.batch import picture as painted
from support.networks import OTHER_BUSWAY_SCORE
from support.paths import LAUNCHER
from support.preload import FAILING_FSYNC, build_preload, failing_fsync, preloading
from support.sessions import end_session, living_children, session_of, start_in_session
from talvaro_dev import demo_networks
from talvaro_inspect.errors import FailureKind, Refused
from talvaro_inspect.module import STAGE_PREFIX, record_path, result_names
from talvaro_inspect.results import commit
from talvaro_inspect.results.provenance import network_set

EXPECTED_OF = {name: collections.Counter(PICTURES[name]["counts"]) for name in ("switchboard", "yard")}


def sha256(path):
    with open(path, "rb") as data:
        return hashlib.sha256(data.read()).hexdigest()


def record_of(photograph):
    with open(record_path(str(photograph))) as data:
        return json.load(data)


def busway_scores(photograph):
    with open(result_files(photograph)[1]) as log:
        return {line.split("\t")[1] for line in log.read().splitlines() if line.startswith("busway\t")}


def assert_vouched_for(photograph, networks_by_score):
    """The record beside the photograph's results names the very log and
    annotated image on disk, the photograph as it is, and the networks
    whose busway score the log holds."""
    record = record_of(photograph)
    image, log = result_files(photograph)
    assert (record["log_sha256"], record["image_sha256"]) == (sha256(log), sha256(image)), photograph
    assert record["photograph"]["path"] == os.path.realpath(photograph)
    assert record["photograph"]["sha256"] == sha256(photograph)
    [score] = busway_scores(photograph)
    assert record["networks_sha256"] == networks_by_score[score], photograph


def stderr_lines(done):
    return [line for line in done.stderr.splitlines() if not line.startswith("inspecting:")]


# -- --skip-done and the photograph ------------------------------------------

def replace_keeping_the_time(photograph, other):
    """Another photograph in its place with the first one's modification time."""
    kept = os.stat(photograph)
    shutil.copyfile(other, photograph)
    os.utime(photograph, ns=(kept.st_atime_ns, kept.st_mtime_ns))


def same_size_other_bytes(photograph, other):
    """Other bytes of the same size and the same modification time."""
    kept = os.stat(photograph)
    data = bytearray(open(photograph, "rb").read())
    assert data[6:11] == b"JFIF\0"
    data[15] ^= 0x01  # the JFIF header's horizontal density: the same pixels
    with open(photograph, "r+b") as f:
        f.write(data)
    os.utime(photograph, ns=(kept.st_atime_ns, kept.st_mtime_ns))


def older_replacement(photograph, other):
    """Another photograph in its place, older than the first one's results."""
    shutil.copyfile(other, photograph)
    os.utime(photograph, (1_000_000_000, 1_000_000_000))


def results_as_old_as_the_photograph(photograph, other):
    """Nothing about the photograph changes; its results get its own
    modification time (a copy with cp -p, a coarse clock)."""
    taken = os.stat(photograph).st_mtime_ns
    for name in result_files(photograph) + (record_path(str(photograph)),):
        os.utime(name, ns=(taken, taken))


def a_result_changed(photograph, other):
    with open(result_files(photograph)[1], "a") as log:
        log.write("busway\t0.95\t1,2,3,4\n")


CHANGES = [  # (what happens to switchboard.jpg after the first run, what the second run says)
    (replace_keeping_the_time, "inspecting again 1 photograph whose file changed after the inspection"),
    (same_size_other_bytes, "inspecting again 1 photograph whose file changed after the inspection"),
    (older_replacement, "inspecting again 1 photograph whose file changed after the inspection"),
    (a_result_changed, "inspecting again 1 photograph whose results were changed or lost after the inspection"),
    (results_as_old_as_the_photograph, None),
]


@pytest.mark.parametrize("change, said", CHANGES, ids=[c[0].__name__ for c in CHANGES])
def test_skip_done_trusts_results_only_of_the_photograph_as_it_is(networks, site, tmp_path, change, said):
    first = run_tool("--networks", networks, "-r", "--no-progress", site)
    assert first.returncode == 0, first.stderr
    photograph = site / "switchboard.jpg"
    change(photograph, write_picture(tmp_path / "other.jpg", "yard"))
    second = run_tool("--networks", networks, "-r", "--skip-done", "--no-progress", "--summary", tmp_path / "s", site)
    assert second.returncode == 0, second.stderr
    if said is None:
        assert stderr_lines(second) == ["skipping 4 photographs already done"]
        return
    assert stderr_lines(second) == ["skipping 3 photographs already done", said]
    assert summary_by_name(tmp_path / "s")["switchboard.jpg"]["status"] == "inspected"
    assert_vouched_for(photograph, {demo_networks.EXPECTED["busway"]: network_set(str(networks)).sha256})


@pytest.mark.parametrize("first, second", [("site", "link"), ("link", "site")])
def test_skip_done_through_a_link_to_the_folder_knows_the_photographs(networks, site, tmp_path, first, second):
    """A photograph is named by its real path: a run through a link to the
    site's folder, before or after one through the folder itself, finds
    every photograph done."""
    os.symlink(site, tmp_path / "link")
    done = run_tool("--networks", networks, "-r", "--no-progress", tmp_path / first)
    assert done.returncode == 0, done.stderr
    again = run_tool("--networks", networks, "-r", "--skip-done", "--no-progress", tmp_path / second)
    assert again.returncode == 0, again.stderr
    assert stderr_lines(again) == ["skipping 4 photographs already done"]
    assert again.stdout.startswith("inspected 0 photographs, 4 already done, 0 failed\n"), again.stdout


def test_the_same_name_in_another_folder_is_another_photograph(networks, tmp_path):
    """day1/IMG_0001.jpg and day2/IMG_0001.jpg (a copy with cp -p of
    another photograph) into one output folder: the second is inspected,
    its link and its summary entry are its own."""
    for day, picture in (("day1", "switchboard"), ("day2", "yard")):
        write_picture(tmp_path / day / "IMG_0001.jpg", picture)
    taken = os.stat(tmp_path / "day1" / "IMG_0001.jpg").st_mtime_ns
    os.utime(tmp_path / "day2" / "IMG_0001.jpg", ns=(taken, taken))
    output = tmp_path / "res"
    first = run_tool("--networks", networks, "--skip-done", "--no-progress", "-o", output, tmp_path / "day1")
    assert first.returncode == 0, first.stderr
    second = run_tool("--networks", networks, "--skip-done", "--no-progress", "-o", output,
                      "--summary", tmp_path / "s", tmp_path / "day2")
    assert second.returncode == 0, second.stderr
    assert stderr_lines(second) == ["inspecting again 1 photograph whose results were made from another file"]
    [entry] = json.loads((tmp_path / "s" / "summary.json").read_text())["photographs"]
    assert (entry["path"], entry["status"], entry["counts"]["transformer"], entry["counts"]["breaker"]) == (
        str(tmp_path / "day2" / "IMG_0001.jpg"), "inspected", 1, 0)
    assert os.readlink(output / "IMG_0001.jpg") == str(tmp_path / "day2" / "IMG_0001.jpg")
    assert record_of(output / "IMG_0001.jpg")["photograph"]["path"] == str(tmp_path / "day2" / "IMG_0001.jpg")


# -- two batches on one folder ------------------------------------------------

@pytest.mark.parametrize("workers", [1, 2])
def test_a_batch_that_lost_the_race_leaves_no_record_that_lies(networks, other_networks, tmp_path, workers):
    """Batch A has inspected pause.jpg and not yet kept its results when
    batch B, on other networks, inspects the same folder whole; then A
    goes on. Whatever ends on disk, each record vouches for the log and the
    image beside it, and names the networks that wrote that log; a later
    --skip-done with B's networks inspects again exactly the photographs
    whose results are not B's."""
    site = tmp_path / "site"
    for name in ("pause.jpg", "a.jpg", "b.jpg"):
        write_picture(site / name, "switchboard")
    def b_inspects_the_whole_folder(a):
        b = run_tool("--networks", other_networks, "--no-progress", "--summary", tmp_path / "sb", site)
        assert b.returncode == 0, b.stderr

    a = run_paused(["--networks", networks, "--workers", workers, "--no-progress", "--summary", tmp_path / "sa",
                    site], tmp_path / "pause", "after", b_inspects_the_whole_folder)
    by_score = {demo_networks.EXPECTED["busway"]: network_set(str(networks)).sha256,
                OTHER_BUSWAY_SCORE: network_set(str(other_networks)).sha256}
    for name in ("pause.jpg", "a.jpg", "b.jpg"):
        assert_vouched_for(site / name, by_score)
    # A kept its own results of pause.jpg (they were committed after B's)
    assert busway_scores(site / "pause.jpg") == {demo_networks.EXPECTED["busway"]}
    assert a.returncode == 0, a.stderr
    again = run_tool("--networks", other_networks, "--skip-done", "--no-progress", site)
    assert again.returncode == 0, again.stderr
    lines = stderr_lines(again)
    assert lines[0] == "skipping 2 photographs already done", lines
    assert lines[1:] == ["inspecting again 1 photograph whose results came from other networks or another version"]
    assert all(busway_scores(site / name) == {OTHER_BUSWAY_SCORE} for name in ("pause.jpg", "a.jpg", "b.jpg"))


def test_results_replaced_by_another_batch_are_not_reported_as_this_ones(networks, other_networks, tmp_path):
    """Batch A is about to read back its results of pause.jpg when batch B,
    on other networks, replaces them: A reports the photograph as failed,
    never B's detections as its own."""
    site = tmp_path / "site"
    write_picture(site / "pause.jpg", "switchboard")
    def b_inspects_it(a):
        b = run_tool("--networks", other_networks, "--no-progress", site)
        assert b.returncode == 0, b.stderr

    a = run_paused(["--networks", networks, "--workers", "1", "--no-progress", "--summary", tmp_path / "sa", site],
                   tmp_path / "pause", "reading", b_inspects_it)
    assert a.returncode == 1, a.stderr
    assert a.stderr.splitlines()[-1] == ("FAILED %s: ResultsReplaced: another batch (networks %s) wrote its results "
                                    "while this one ran" % (site / "pause.jpg", network_set(str(other_networks)).sha256))
    [entry] = json.loads((tmp_path / "sa" / "summary.json").read_text())["photographs"]
    assert (entry["status"], entry["detections"]) == ("failed", None)
    assert_vouched_for(site / "pause.jpg", {OTHER_BUSWAY_SCORE: network_set(str(other_networks)).sha256})


# -- a photograph written to while it is inspected ------------------------------

def bmp_of(name):
    """The painted picture `name` as BMP: every picture of one size takes
    the same bytes."""
    ok, data = cv2.imencode(".bmp", painted(name))
    assert ok
    return data.tobytes()


def counts_of_the_log(photograph):
    with open(result_files(photograph)[1]) as log:
        return collections.Counter(line.split("\t")[0] for line in log.read().splitlines())


@pytest.mark.parametrize("workers", [1, 2])
def test_a_photograph_rewritten_in_place_during_its_inspection_keeps_a_record_of_the_bytes_seen(
        networks, tmp_path, workers):
    """While its inspection waits to run the module (its bytes are read),
    pause.bmp is rewritten in place with another picture of the same size,
    its modification time put back: the record's SHA-256 is of the picture
    whose detections the log holds, and --skip-done then inspects the
    photograph again, as the picture it now holds."""
    site, first, then = tmp_path / "site", bmp_of("switchboard"), bmp_of("yard")
    assert len(first) == len(then) and first != then
    site.mkdir()
    photograph = site / "pause.bmp"
    photograph.write_bytes(first)

    def rewritten_in_place(process):
        kept = os.stat(photograph)
        with open(photograph, "r+b") as data:
            data.write(then)
        os.utime(photograph, ns=(kept.st_atime_ns, kept.st_mtime_ns))

    done = run_paused(["--networks", networks, "--workers", workers, "--no-progress", site], tmp_path / "pause",
                      "before", rewritten_in_place)
    assert done.returncode == 0, done.stderr
    assert record_of(photograph)["photograph"]["sha256"] == hashlib.sha256(first).hexdigest()
    assert counts_of_the_log(photograph) == EXPECTED_OF["switchboard"]
    again = run_tool("--networks", networks, "--skip-done", "--no-progress", site)
    assert again.returncode == 0, again.stderr
    assert stderr_lines(again) == ["inspecting again 1 photograph whose file changed after the inspection"]
    assert record_of(photograph)["photograph"]["sha256"] == hashlib.sha256(then).hexdigest()
    assert counts_of_the_log(photograph) == EXPECTED_OF["yard"]


@pytest.mark.parametrize("workers", [1, 2])
def test_a_photograph_written_to_during_its_inspection_fails_and_keeps_what_it_had(networks, tmp_path, workers):
    """pause.jpg grows by a byte while the module runs on it: it fails as
    changed, and its earlier results and record stay as they were."""
    site = tmp_path / "site"
    photograph = write_picture(site / "pause.jpg", "switchboard")
    first = run_tool("--networks", networks, "--no-progress", site)
    assert first.returncode == 0, first.stderr
    before = {name: open(name, "rb").read() for name in result_files(photograph) + (record_path(photograph),)}

    def written_to(process):
        with open(photograph, "ab") as data:
            data.write(b"\0")

    done = run_paused(["--networks", networks, "--workers", workers, "--no-progress", site], tmp_path / "pause",
                      "before", written_to)
    assert done.returncode == 1, done.stderr
    assert stderr_lines(done)[-1] == ("FAILED %s: PhotographChanged: the photograph was written to while it was "
                                      "inspected" % photograph)
    assert {name: open(name, "rb").read() for name in before} == before


def test_a_commit_takes_only_the_record_of_its_own_photograph(tmp_path):
    """cab.jpg and cab.png of one batch would keep their results in one
    place (two names of one folder that the plan could not tell apart):
    the second commit is refused as a NameClash and leaves the first's
    results and record as they were; the same photograph committed again
    by the batch (a Dask task run twice) leaves them too."""
    def committed(photograph, log):
        with commit.Stage(str(tmp_path)) as stage:
            staged = os.path.join(stage.path, photograph)
            names = result_names(staged)
            for name, data in zip(names, (b"image", log)):
                with open(name, "wb") as out:
                    out.write(data)
            record = commit.Record(version="1.0", networks_sha256=None, run="the batch",
                                   photograph=commit.Identity(str(tmp_path / photograph), 1, 1, "0" * 64),
                                   log_sha256=hashlib.sha256(log).hexdigest(),
                                   image_sha256=hashlib.sha256(b"image").hexdigest())
            return commit.commit(stage, staged, str(tmp_path / photograph), record)

    assert committed("cab.jpg", b"cab.jpg's\n")
    kept = {name: open(tmp_path / name, "rb").read() for name in ("cab_ai.jpg", "cab_ai.txt", "cab_ai.json")}
    with pytest.raises(Refused) as refused:
        committed("cab.png", b"cab.png's\n")
    assert (refused.value.kind, refused.value.message) == (
        FailureKind.NAME_CLASH, "its results would take the place of those of %s, which this batch inspected: "
        "rename one of them" % (tmp_path / "cab.jpg"))
    assert not committed("cab.jpg", b"cab.jpg's again\n")
    assert {name: open(tmp_path / name, "rb").read() for name in kept} == kept
    assert sorted(os.listdir(tmp_path)) == sorted(kept)


# -- records edited by hand -----------------------------------------------------

def edited(key, value):
    """The record with `key` (photograph.KEY for one of the photograph's)
    set to `value`, as JSON text."""
    def edit(text):
        record = json.loads(text)
        within, _, name = key.rpartition(".")
        (record[within] if within else record)[name] = value
        return json.dumps(record)
    return edit


def replaced_by(text):
    return lambda _: text


# (how the record is edited, why it holds no record)
MALFORMED = [
    (edited("damaged", 5), '"damaged" is not a text: 5'),
    (edited("width", "wide"), '"width" is not a whole number from 1 to 2147483647: "wide"'),
    (edited("height", True), '"height" is not a whole number from 1 to 2147483647: true'),
    (edited("photograph.size", 10 ** 400), '"photograph.size" is not a whole number from 0 to 9223372036854775807: '
                                          '1000000000000000000000000000000000000...'),
    (edited("time", "1e400"), '"time" is not a time in seconds: "1e400"'),
    (lambda text: text.replace('"time": null', '"time": 1e400'), '"time" is not a time in seconds: Infinity'),
    (edited("log_sha256", "not a digest"), '"log_sha256" is not a SHA-256 in 64 hexadecimal digits: "not a digest"'),
    (edited("networks", {"yolov4-fan_10000.weights": 5}),
     '"networks.yolov4-fan_10000.weights" is not a SHA-256 in 64 hexadecimal digits: 5'),
    (edited("photograph", []), '"photograph" is not a JSON object'),
    (edited("version", None), '"version" is not there: null'),
    (replaced_by("[]"), "it is not a JSON object"),
    (replaced_by("{"), "it is no JSON text"),
    (replaced_by("[" * 100000), "it is no JSON text"),
    (replaced_by(" " * (1 << 20) + "{}"), "it holds more than 1048576 bytes"),
]


@pytest.mark.parametrize("edit, why", MALFORMED, ids=[why for _, why in MALFORMED])
def test_a_record_edited_by_hand_is_no_record(networks, site, tmp_path, edit, why):
    """A record that this version cannot read, whatever is wrong with it,
    is no record: --skip-done inspects its photograph again, saying why
    under --verbose, and the batch goes on."""
    first = run_tool("--networks", networks, "-r", "--no-progress", site)
    assert first.returncode == 0, first.stderr
    photograph = site / "switchboard.jpg"
    record = record_path(str(photograph))
    with open(record) as text:
        changed = edit(text.read())
    with open(record, "w") as out:
        out.write(changed)
    second = run_tool("--networks", networks, "-r", "--skip-done", "--verbose", "--no-progress",
                      "--summary", tmp_path / "s", site)
    assert second.returncode == 0, second.stderr
    assert [line for line in stderr_lines(second) if not line.startswith("networks loaded")] == [
        "inspecting %s again: its record %s: %s" % (photograph, record, why),
        "skipping 3 photographs already done",
        "inspecting again 1 photograph whose record holds none this version can read"]
    assert summary_by_name(tmp_path / "s")["switchboard.jpg"]["status"] == "inspected"
    assert_vouched_for(photograph, {demo_networks.EXPECTED["busway"]: network_set(str(networks)).sha256})


# -- the commit on a disk that fails ---------------------------------------------

def line_of(function, statement):
    """The line of `function`'s source on which `statement` stands."""
    lines, first = inspect.getsourcelines(function)
    [number] = [first + i for i, line in enumerate(lines) if line.strip() == statement]
    return number


# what fails to be made durable, the preloaded fsync's switches, the function
# and the statement the failure names, whether the results are put in place
DURABILITY = [
    ("the record", ("file", errno.EIO, "_ai.json"), commit._write_durably, "os.fsync(descriptor)", False),
    ("the results folder", ("directory", errno.EIO, "/site"), commit.fsync_folder, "os.fsync(descriptor)", True),
]


@pytest.fixture(scope="module")
def fsync_library(tmp_path_factory):
    return build_preload(tmp_path_factory.mktemp("preload"), "failing_fsync", FAILING_FSYNC)


@pytest.mark.parametrize("what, switches, function, statement, placed", DURABILITY, ids=[d[0] for d in DURABILITY])
def test_a_commit_that_cannot_make_its_results_durable_fails_the_photograph(networks, tmp_path, monkeypatch,
                                                                         fsync_library, what, switches, function,
                                                                         statement, placed):
    """The disk fails the fsync of the record (before anything is put in
    place) or of the results folder (after the renames): the photograph
    fails with the OSError, reported where it arose in the tool (no
    traceback entry of the module's), never as inspected."""
    preloading(monkeypatch, fsync_library)
    site = tmp_path / "site"
    photograph = write_picture(site / "a.jpg", "panel")
    done = run_tool("--networks", networks, "--no-progress", "--summary", tmp_path / "summary", site,
                    env=tool_env(**failing_fsync(*switches)))
    assert done.returncode == 1, done.stderr
    where = "%s line %d, in %s" % (inspect.getsourcefile(function), line_of(function, statement), function.__name__)
    assert done.stderr == "FAILED %s: OSError: [Errno 5] Input/output error (%s)\n" % (photograph, where)
    [entry] = json.loads((tmp_path / "summary" / "summary.json").read_text())["photographs"]
    assert (entry["status"], entry["error"]["function"], entry["error"]["entries"]) == (
        "failed", function.__name__, [[inspect.getsourcefile(function), line_of(function, statement),
                                        function.__name__]])
    assert [os.path.exists(name) for name in result_files(photograph) + (record_path(photograph),)] == [placed] * 3
    assert not [name for name in os.listdir(site) if name.startswith(".")]


def test_a_commit_waits_for_a_reader_of_the_folder(networks, tmp_path):
    """A reader holds the results folder's lock shared (as a batch that
    reads results back does): a commit there waits for it, with its record
    ready in its stage, and puts the results in place once it lets go."""
    site = tmp_path / "site"
    photograph = write_picture(site / "a.jpg", "panel")
    log = result_files(photograph)[1]
    reader = start_in_session(["flock", "--shared", str(site), "sleep", "600"])
    try:
        deadline = time.monotonic() + 60
        while not living_children(reader.pid):  # flock has the lock once its sleep runs
            assert time.monotonic() < deadline
            time.sleep(0.01)
        batch = start_in_session([LAUNCHER, "--networks", str(networks), "--no-progress", str(site)],
                                 env=tool_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        with session_of(batch):
            staged = os.path.join(site, STAGE_PREFIX + "*", "a_ai.json")
            while not (glob.glob(staged) or os.path.exists(log) or batch.poll() is not None):
                assert time.monotonic() < deadline
                time.sleep(0.01)
            time.sleep(1)  # a commit that did not wait would be done by now
            assert not os.path.exists(log)
            end_session(reader)
            out, err = batch.communicate(timeout=60)
        assert batch.returncode == 0, err
        assert os.path.exists(log) and os.path.exists(record_path(photograph))
    finally:
        end_session(reader)
