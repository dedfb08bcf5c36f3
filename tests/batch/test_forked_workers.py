"""Worker processes forked from the batch once it has loaded the networks:
their results are byte for byte those of a run in one process; how many
are started, with how many OpenCV threads, and why; a set-up that cannot
fit in memory is refused before anything is loaded."""

import json
import os
import re
import shutil

import pytest

from support.batch import (comparable, journal_env, read_journal, report_images, result_files, run_tool,
                           tree, write_huge_networks, write_picture)
from support.python import run_result

# name -> (picture, width x height, grain): every detector, junctions in
# breakers, large and small photographs, JPEG and PNG
VARIED = {"switchboard.jpg": ("switchboard", (416, 416), 0), "yard.png": ("yard", (416, 416), 0),
          "wall.jpg": ("wall", (416, 416), 0), "panel.png": ("panel", (832, 624), 6),
          "big switchboard.jpg": ("switchboard", (2400, 1800), 12), "big panel.jpg": ("panel", (1600, 1200), 12),
          "yard 2.jpg": ("yard", (1000, 750), 8), "switchboard 2.png": ("switchboard", (640, 480), 4)}


@pytest.fixture(scope="module")
def varied(tmp_path_factory):
    root = tmp_path_factory.mktemp("varied")
    for name, (picture, size, grain) in VARIED.items():
        write_picture(root / name, picture, size=size, noise=grain)
    (root / "broken.jpg").write_bytes(b"not a photograph")
    return root


def summary_of(folder):
    return json.loads((folder / "summary.json").read_text())


@pytest.mark.parametrize("options", [["--workers", "3"], ["--workers", "2", "--threads", "2"], []],
                         ids=["3 workers", "2 workers of 2 threads", "the default"])
def test_forked_workers_give_the_results_of_one_process(networks, varied, tmp_path, options):
    runs = {}
    for name, run_options in (("alone", ["--workers", "1"]), ("forked", options)):
        site = tmp_path / name
        shutil.copytree(varied, site)
        # broken.jpg inspected all the same: the module's failure, in a worker and in one process
        done = run_tool("--networks", networks, "--accept-damaged", "--summary", tmp_path / (name + "-summary"),
                        *run_options, site)
        assert done.returncode == 1, done.stderr  # broken.jpg
        runs[name] = site
    assert tree(runs["alone"]) == tree(runs["forked"])
    for name in VARIED:
        assert all(os.path.isfile(f) for f in result_files(runs["forked"] / name)), name
    summaries = {name: comparable(summary_of(tmp_path / (name + "-summary")), site) for name, site in runs.items()}
    assert summaries["alone"] == summaries["forked"]
    thumbnails = {name: report_images(tmp_path / (name + "-summary") / "report.html") for name in runs}
    assert len(thumbnails["forked"]) == len(VARIED)
    assert thumbnails["alone"] == thumbnails["forked"]


def inspections(journal):
    return [entry for entry in read_journal(journal) if entry["kind"] == "inspection"]


# CPUs the batch may use, options -> the line that says what it started, the
# processes that inspect (the batch itself or its children), OpenCV's threads
PLANS = [
    (2, [], r"2 worker processes x 1 OpenCV thread: one per core this process may use \(2\); memory for \d+ workers "
            r"\(about 0\.\d GiB for the networks, 0\.\d GiB more a worker, within 80% of the [\d.]+ GiB available\)",
     "children", 1),
    (1, [], r"this process with 1 OpenCV thread: one per core this process may use \(1\); memory for \d+ workers",
     "itself", 1),
    (2, ["--workers", "3", "--threads", "2"], r"3 worker processes x 2 OpenCV threads: as asked \(--workers 3\)",
     "children", 2),
    (1, ["--workers", "2", "--threads", "3"], r"2 worker processes x 1 OpenCV thread: as asked \(--workers 2\); "
                                              r"--threads 3 cut to the 1 core this process may use", "children", 1),
    (2, ["--workers", "1", "--threads", "2"], r"this process with 2 OpenCV threads: as asked \(--workers 1\)",
     "itself", 2),
]


@pytest.mark.parametrize("cpus, options, said, where, threads", PLANS)
@pytest.mark.parametrize("verbose", [False, True], ids=["quiet", "verbose"])
def test_what_is_started_and_why(networks, varied, tmp_path, cpus, options, said, where, threads, verbose):
    allowed = sorted(os.sched_getaffinity(0))
    if len(allowed) < cpus or not shutil.which("taskset"):
        pytest.skip("taskset and %d CPUs are needed" % cpus)
    site = tmp_path / "site"
    shutil.copytree(varied, site)
    journal = tmp_path / "journal"
    done = run_tool("--networks", networks, "--accept-damaged", *options, *(["--verbose"] if verbose else []), site,
                    env=journal_env(journal), prefix=["taskset", "-c", ",".join(map(str, allowed[:cpus]))])
    assert done.returncode == 1, done.stderr
    if verbose:  # the first line of the batch says it, with the time the networks took to load
        first = next(line for line in done.stderr.splitlines() if line.startswith("networks loaded"))
        assert re.fullmatch(r"networks loaded in \d+\.\d\d s \(%s.*\)" % said, first), first
    else:
        first = done.stdout.splitlines()[0]
        assert re.fullmatch(said + ".*", first), first
    noted = inspections(journal)
    assert sorted(entry["what"]["path"] for entry in noted) == sorted(str(site / name)
                                                                      for name in list(VARIED) + ["broken.jpg"])
    processes = {entry["pid"] for entry in noted}
    parents = {entry["ppid"] for entry in noted}
    if where == "itself":
        assert parents == {os.getpid()} and len(processes) == 1  # the tool itself, started by this test
    else:
        planned = int(re.match(r"(\d+) worker", said).group(1))
        assert len(parents) == 1 and len(processes) == planned and not parents & (processes | {os.getpid()})
    assert {entry["what"]["threads"] for entry in noted} == {threads}


REFUSE = """
import io, sys
from support.python import result
from talvaro_inspect import cli
out, err = io.StringIO(), io.StringIO()
sys.stdout, sys.stderr = out, err
status = cli.main(%(args)r)
sys.stdout, sys.stderr = sys.__stdout__, sys.__stderr__
result({"status": status, "out": out.getvalue(), "err": err.getvalue(),
        "loaded": "Talvaro" in sys.modules})
"""


@pytest.mark.parametrize("options, status, message", [
    ([], 3, r"talvaro-inspect: the networks need about \d+\.\d GiB of memory to inspect, but [\d.]+ GiB are "
            r"available\n"),
    (["--workers", "2"], 2, r"talvaro-inspect: --workers 2 needs about \d+\.\d GiB of memory \(about \d+\.\d GiB "
                            r"for the networks, \d+\.\d GiB more a worker\), but [\d.]+ GiB are available: not even "
                            r"one worker fits\n"),
])
def test_a_set_up_that_cannot_fit_is_refused_before_anything_is_loaded(networks, tmp_path, options, status, message):
    huge = write_huge_networks(networks, tmp_path / "huge")
    photographs = [write_picture(tmp_path / name, "wall") for name in ("a.jpg", "b.jpg")]
    got = run_result(REFUSE % {"args": ["--networks", str(huge), "--no-progress", *options, *photographs]},
                     standin=False, cwd=tmp_path)
    # the module, and so the networks, never loaded (OpenCV's binding has, to check the photographs)
    assert (got["status"], got["out"], got["loaded"]) == (status, "", False), got
    assert re.fullmatch(message, got["err"]), got["err"]
    assert not any(os.path.exists(result_files(p)[1]) for p in photographs)
