"""The summary read back from the detection logs, as CSV and JSON."""

import csv
import json
import os
import subprocess
import textwrap

import pytest

from support.batch import EXPECTED, logged_results, result_files, run_tool, tool_env, write_picture
from support.paths import LAUNCHER
from support.sessions import end_session, session_of, start_in_session
from support.small_disk import run_tool_on_a_small_disk
from talvaro_inspect.atomic_file import replace_atomically
from talvaro_inspect.cli import arguments, closing
from talvaro_inspect.cli.batch import Batch
from talvaro_inspect.collecting.left_out import NOT_AN_IMAGE, LeftOut, not_regular
from talvaro_inspect.results import summary
from talvaro_inspect.results.batch_lock import LOCK_NAME
from talvaro_inspect.results.records import Failure
from talvaro_inspect.results.summary_files import SUMMARY_FILES

LABELS = ["breaker", "mc", "junction", "busway", "transformer", "fan"]


@pytest.fixture()
def batch(networks, site):
    """A batch of the site's photographs and one broken file; then the same
    again with --skip-done and a summary."""
    (site / "broken.jpg").write_bytes(b"\xff\xd8 not really")
    done = run_tool("--networks", networks, "-r", "--summary", site.parent / "first", site)
    assert done.returncode == 1, done.stderr
    write_picture(site / "late.png", "yard")
    again = run_tool("--networks", networks, "-r", "--skip-done", "--summary", site.parent / "second", site)
    assert again.returncode == 1, again.stderr
    return site, site.parent / "first", site.parent / "second"


def expected_counts(name):
    return {label: EXPECTED.get(name, EXPECTED["yard.png"]).get(label, 0) for label in LABELS}


def test_csv(batch):
    site, first, _ = batch
    with open(first / "summary.csv", newline="") as f:
        rows = list(csv.DictReader(f))
    assert list(rows[0]) == ["photograph", "status"] + LABELS + ["total", "seconds", "error", "where"]
    photographs, total = rows[:-1], rows[-1]
    assert {r["photograph"]: r["status"] for r in photographs} == dict(
        {str(site / name): "inspected" for name in EXPECTED}, **{str(site / "broken.jpg"): "failed"})
    for row in photographs:
        name = row["photograph"][len(str(site)) + 1:]
        if name == "broken.jpg":
            assert [row[label] for label in LABELS + ["total"]] == [""] * 7
            assert row["error"] == "DamagedPhotograph: not an image"
            assert row["where"] == ""  # the check found it, before the module
        else:
            counts = expected_counts(name)
            assert {label: int(row[label]) for label in LABELS} == counts
            assert int(row["total"]) == sum(counts.values())
            assert float(row["seconds"]) > 0
    sums = {label: sum(EXPECTED[n].get(label, 0) for n in EXPECTED) for label in LABELS}
    assert total["status"] == "total"
    assert {label: int(total[label]) for label in LABELS} == sums
    assert int(total["total"]) == sum(sums.values())


def test_json_after_skip_done(batch):
    """Photographs already done are in the summary, read from their logs."""
    site, _, second = batch
    data = json.loads((second / "summary.json").read_text())
    status = {p["path"][len(str(site)) + 1:]: p["status"] for p in data["photographs"]}
    assert status == dict({name: "skipped" for name in EXPECTED}, **{"broken.jpg": "failed", "late.png": "inspected"})
    for p in data["photographs"]:
        name = p["path"][len(str(site)) + 1:]
        if name == "broken.jpg":
            assert p["counts"] is None
            continue
        assert p["counts"] == expected_counts(name)
        assert (p["annotated"], p["log"]) == tuple(str(site / name).rsplit(".", 1)[0] + s
                                                   for s in ("_ai." + name.rsplit(".", 1)[1], "_ai.txt"))
    assert data["totals"] == {label: sum(expected_counts(n)[label] for n in list(EXPECTED) + ["late.png"])
                              for label in LABELS}
    [failure] = data["failures"]
    assert (failure["path"], failure["type"], failure["message"], failure["line"], failure["function"]) == (
        str(site / "broken.jpg"), "DamagedPhotograph", "not an image", None, None)
    assert (data["inspected"], data["skipped"], data["failed"]) == (1, 4, 1)
    assert data["interrupted"] is False and data["not_started"] == []


@pytest.mark.parametrize("text, counts", [
    ("", {}),
    ("breaker\t0.87\t86,54,138,106\njunction\t0.75\t90,58,94,62\nbreaker\t0.8\t1,2,3,4\n",
     {"breaker": 2, "junction": 1}),
    ("fan\t0.97\t-3,0,29,32\n", {"fan": 1}),
    ("cable\t0.5\t1,2,3,4\n", {"cable": 1}),  # a word the tool does not know is still counted
])
def test_read_log(tmp_path, text, counts):
    (tmp_path / "log.txt").write_text(text)
    assert summary.read_log(str(tmp_path / "log.txt")) == counts


@pytest.mark.parametrize("text", ["breaker 0.87 86,54,138,106\n", "breaker\t0.87\t86,54,138\n",
                                  "breaker\t0.87\n"])
def test_read_log_rejects_what_is_no_record(tmp_path, text):
    (tmp_path / "log.txt").write_text(text)
    with pytest.raises(summary.LogError):
        summary.read_log(str(tmp_path / "log.txt"))


def test_unknown_words_get_a_column(tmp_path):
    log = b"breaker\t0.87\t1,2,3,4\ncable\t0.5\t1,2,3,4\n"
    one = summary.Summary([summary.finished(str(tmp_path / "a.jpg"), summary.INSPECTED, 0.1,
                                            results=logged_results(tmp_path / "a.jpg", log))])
    summary.write_csv(one, str(tmp_path / "s.csv"))
    header, row, total = list(csv.reader(open(tmp_path / "s.csv")))
    assert header[2:9] == LABELS + ["cable"]
    assert row[2:10] == ["1", "0", "0", "0", "0", "0", "1", "2"]
    assert total[1:10] == ["total", "1", "0", "0", "0", "0", "0", "1", "2"]


LEFT_OUT = [LeftOut("/s/notes.txt", NOT_AN_IMAGE, "/s"), LeftOut("/s/pipe.jpg", not_regular("a FIFO"))]


@pytest.mark.parametrize("damaged, video", [(None, None), ("truncated image data", "/s/walk.mp4")])
def test_what_was_left_out_has_a_row_each(tmp_path, damaged, video):
    """In the CSV with its reason, whatever other columns the batch has;
    in the JSON as a list."""
    photograph = summary.finished(str(tmp_path / "a.jpg"), summary.INSPECTED, 0.1, damaged=damaged,
                                  results=logged_results(tmp_path / "a.jpg", b"breaker\t0.87\t1,2,3,4\n"))
    photograph.video, photograph.time = video, 1.0 if video else None
    batch = summary.Summary([photograph], left_out=LEFT_OUT)
    summary.write_csv(batch, str(tmp_path / "s.csv"))
    with open(tmp_path / "s.csv", newline="") as f:
        table = list(csv.reader(f))
    assert {len(row) for row in table} == {len(table[0])}
    header, row, *left_out, total = [dict(zip(table[0], cells)) for cells in table]
    assert (row["breaker"], row["reason"]) == ("1", "")
    assert (total["status"], total["breaker"], total["reason"]) == ("total", "1", "")
    assert [(r["photograph"], r["status"], r["reason"]) for r in left_out] == [
        (item.path, "left out", item.reason) for item in LEFT_OUT]
    assert {r[column] for r in left_out for column in table[0][2:] if column != "reason"} == {""}
    assert summary.to_json(batch)["left_out"] == [{"path": item.path, "reason": item.reason} for item in LEFT_OUT]


def test_a_batch_that_left_nothing_out_has_no_reason_column(tmp_path):
    summary.write_csv(summary.Summary([]), str(tmp_path / "s.csv"))
    with open(tmp_path / "s.csv", newline="") as f:
        assert "reason" not in next(csv.reader(f))


def test_a_nested_failure_names_every_entry():
    error = Failure(type="cv2.error", message="broken", file="Talvaro.py", line=76,
                    function="Talvaro.junction_model",
                    entries=(("Talvaro.py", 114, "Talvaro.webcam_detect"), ("Talvaro.py", 76, "Talvaro.junction_model")))
    assert error.text() == textwrap.dedent("""\
        cv2.error: broken (Talvaro.py line 76, in Talvaro.junction_model, from Talvaro.webcam_detect line 114)""")


def test_a_summary_that_names_a_file_fails_before_the_batch(networks, site, tmp_path):
    taken = tmp_path / "summary.csv"
    taken.write_text("kept\n")
    done = run_tool("--networks", networks, "--summary", taken, site)
    assert done.returncode == 2, done.stderr
    assert done.stderr == "talvaro-inspect: cannot write the summary into %s: Not a directory\n" % taken
    assert taken.read_text() == "kept\n"
    assert not any(os.path.exists(result_files(site / name)[1]) for name in EXPECTED)


def test_a_run_that_never_ends_leaves_no_summary_of_an_earlier_one(networks, site, tmp_path):
    folder = tmp_path / "summary"
    earlier = run_tool("--networks", networks, "--summary", folder, site)
    assert earlier.returncode == 0, earlier.stderr
    assert sorted(os.listdir(folder)) == sorted(SUMMARY_FILES + (LOCK_NAME,))
    first = write_picture(site / "big" / "p00.jpg", "switchboard", size=(2400, 1800), noise=12)
    for i in range(1, 20):
        os.link(first, site / "big" / ("p%02d.jpg" % i))
    process = start_in_session([LAUNCHER, "--networks", str(networks), "--verbose", "--no-progress",
                                "--summary", str(folder), str(site / "big")], env=tool_env(), text=True,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    with session_of(process):
        for line in process.stdout:  # until the first photograph is done
            if line.startswith(str(site / "big")):
                break
    end_session(process)
    assert line.startswith(str(site / "big")), line
    assert os.listdir(folder) == [LOCK_NAME]


def test_a_summary_file_is_replaced_whole_or_not_at_all(tmp_path):
    path = tmp_path / "summary.csv"
    path.write_text("earlier\n")
    with pytest.raises(OSError):
        with replace_atomically(str(path)) as out:
            out.write("half of it")
            raise OSError(28, "No space left on device")
    assert (path.read_text(), os.listdir(tmp_path)) == ("earlier\n", ["summary.csv"])
    with replace_atomically(str(path)) as out:
        out.write("this run\n")
    assert (path.read_text(), os.listdir(tmp_path)) == ("this run\n", ["summary.csv"])


# The file system of the --summary folder, and what fits on it: the four
# photographs' summary takes 32 kB (report.html 20 kB of it), the exports
# after it some more.
@pytest.mark.parametrize("size, summary_fits, exports_fit", [
    ("8k", False, None),    # summary.csv fits, summary.json does not
    ("16k", False, None),   # both fit, report.html does not
    ("60k", True, False),
    ("400k", True, True),
])
def test_a_full_disk_leaves_all_the_summary_files_or_none(networks, site, tmp_path, size, summary_fits,
                                                          exports_fit):
    """Each failure is one line; the exports are tried whatever became of
    the summary (None: whether they fit in what the summary left)."""
    folder, left = tmp_path / "summary", tmp_path / "left"
    folder.mkdir()
    done = run_tool_on_a_small_disk(size, folder, left, "--networks", networks, "-r", "--no-progress",
                                    "--summary", folder, "--export", "coco,yolo,voc", site)
    names = os.listdir(left)
    assert not [name for name in names if name.startswith(".") and name != LOCK_NAME], names  # nothing half-written left hidden
    said = done.stderr.splitlines()
    if summary_fits:
        assert sorted(set(names) & set(SUMMARY_FILES)) == sorted(SUMMARY_FILES)
        assert len(json.loads((left / "summary.json").read_text())["photographs"]) == len(EXPECTED)
    else:
        assert set(names).isdisjoint(SUMMARY_FILES), names
        assert said[0] == "talvaro-inspect: cannot write the summary into %s: No space left on device" % folder
        said = said[1:]
    exported = [line for line in done.stdout.splitlines() if line.startswith("exports: ")]
    assert said == [] if exported else said == ["talvaro-inspect: cannot write the export: [Errno 28] No space "
                                                "left on device"], done.stderr
    if exports_fit is not None:
        assert bool(exported) == exports_fit
    assert done.returncode == (0 if summary_fits and exported else 1), done.stderr


# How a batch ended, whether its summary can be written, its exit status.
ENDINGS = [
    ({}, True, 0), ({}, False, 1), ({"failed": True}, True, 1), ({"failed": True}, False, 1),
    ({"interrupted": True}, True, 130), ({"interrupted": True}, False, 130),
    ({"runner_lost": "the Dask scheduler tcp://127.0.0.1:1 closed the connection"}, True, 3),
    ({"runner_lost": "the Dask scheduler tcp://127.0.0.1:1 closed the connection"}, False, 3),
    ({"runner_lost": "the Dask scheduler tcp://127.0.0.1:1 closed the connection", "interrupted": True}, False, 3),
]


@pytest.mark.parametrize("ending, writable, status", ENDINGS)
def test_the_exit_status_of_a_batch_whose_summary_is_or_is_not_written(tmp_path, capsys, ending, writable, status):
    """A summary that cannot be written makes a batch that did all it was
    to do end with 1; a batch interrupted (130) or whose scheduler was lost
    (3) keeps its status, whatever became of the summary."""
    (tmp_path / "a file").write_text("not a folder")
    folder = tmp_path / "summary" if writable else tmp_path / "a file" / "summary"
    batch = Batch(arguments.parse(["--no-progress", "--summary", str(folder), str(tmp_path / "a.jpg")]))
    photographs = [summary.Photograph(str(tmp_path / "a.jpg"), summary.FAILED, failure=Failure("OSError", "no"))
                   ] if ending.get("failed") else []
    ended = summary.Summary(photographs, interrupted=ending.get("interrupted", False),
                            runner_lost=ending.get("runner_lost"))
    assert closing.report(batch, ended) == status
    assert os.path.isfile(folder / "summary.json") == writable
    assert ("cannot write the summary into" in capsys.readouterr().err) != writable
