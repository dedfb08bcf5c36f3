"""talvaro-inspect evaluate on real batches: the table it prints, the files
it writes, what it says of photographs and labels it cannot judge, its
errors, two runs side by side, and the README's example."""

import json
import os
import re
import shutil

import pytest

from support import paths
from support.batch import EXPECTED, run_tool, write_picture
from support.examples import SAMPLES, assert_example_prints_as_shown, copy_samples, read_example, tool_demo
from support.small_disk import run_tool_on_a_small_disk
from talvaro_inspect.evaluation import files, tables
from talvaro_inspect.evaluation.comparison import compare
from talvaro_inspect.evaluation.metrics import evaluate
from talvaro_inspect.evaluation.truth import read_truth
from talvaro_inspect.results.summary_reader import read_summary

CATEGORIES = ["breaker", "mc", "junction", "busway", "transformer", "fan", "person"]


def coco(images):
    """A COCO file's content: {name: [(label, (left, top, right, bottom))]}."""
    document = {"images": [], "annotations": [],
                "categories": [{"id": n, "name": name} for n, name in enumerate(CATEGORIES, 1)]}
    for image_id, (name, boxes) in enumerate(images.items(), 1):
        document["images"].append({"id": image_id, "file_name": name})
        for label, (left, top, right, bottom) in boxes:
            document["annotations"].append({"id": len(document["annotations"]) + 1, "image_id": image_id,
                                            "category_id": CATEGORIES.index(label) + 1, "iscrowd": 0,
                                            "bbox": [left, top, right - left, bottom - top]})
    return document


def found(summary_folder, root):
    """What the batch found: {name relative to root: [(label, box)]}."""
    with open(os.path.join(summary_folder, "summary.json")) as data:
        photographs = json.load(data)["photographs"]
    return {os.path.relpath(p["path"], root): [(d["label"], tuple(d["box"])) for d in p["detections"]]
            for p in photographs}


def labelled(summary_folder, root):
    """Truth that differs from what the batch found: the switchboard's
    busway not labelled (a false positive), a fan labelled on the wall (a
    miss), the yard's transformer drawn away from where it was found (both)
    and a person on the wall (a label that is not the module's)."""
    truth = found(summary_folder, root)
    truth["switchboard.jpg"] = [b for b in truth["switchboard.jpg"] if b[0] != "busway"]
    truth["wall.jpg"] = [("fan", (10, 10, 60, 60)), ("person", (100, 100, 150, 200))]
    truth["yard.png"] = [(label, (box[0] + 40, box[1], box[2] + 40, box[3]) if label == "transformer" else box)
                         for label, box in truth["yard.png"]]
    return truth


@pytest.fixture()
def batch(networks, site):
    """The site inspected, with its summary; a truth file for it."""
    summary = site.parent / "summary"
    done = run_tool("--networks", networks, "-r", "--summary", summary, site)
    assert done.returncode == 0, done.stderr
    truth = site.parent / "truth.json"
    truth.write_text(json.dumps(coco(labelled(summary, site))))
    return site, summary, truth


def printed_table(stdout):
    """The table's heading and rows as printed, split into cells: the lines
    from its heading on that have a cell per column (with two runs, the
    second and third row of a label leave its name out)."""
    lines = stdout.splitlines()
    start = next(n for n, line in enumerate(lines) if line.split()[:1] == ["label"])
    heading = lines[start].split()
    rows = []
    for line in lines[start + 1:]:
        if len(line.split()) not in (len(heading), len(heading) - 1):
            break
        rows.append(line.split())
    return heading, rows


def expected_cells(figures):
    return tables.figure_cells(figures)


def test_the_table_and_the_files_give_the_figures_of_the_evaluation(batch):
    site, summary, truth = batch
    done = run_tool("evaluate", summary, "--truth", truth, "--truth-root", site)
    assert done.returncode == 0, done.stderr
    samples, unmatched = read_truth(str(truth), read_summary(str(summary)), str(site))
    evaluation = evaluate(samples, unmatched, read_summary(str(summary)).provenance)
    heading, rows = printed_table(done.stdout)
    assert heading == ["label", "truths", "detections", "TP", "FP", "misses", "precision", "recall", "F1", "AP50",
                       "AP50:95"]
    assert rows == [expected_cells(f) for f in (*evaluation.labels, evaluation.overall)]
    by_label = {row[0]: row for row in rows}
    # what the truth was made to differ in (truths, detections, TP, FP, misses)
    assert by_label["busway"][1:6] == ["1", "2", "1", "1", "0"]
    assert by_label["transformer"][1:6] == ["1", "1", "0", "1", "1"]
    assert by_label["fan"][1:6] == ["2", "1", "1", "0", "1"]
    assert by_label["breaker"][6:] == ["1.000"] * 5
    assert "  wall.jpg: 0 FP, 1 missed, 0 found" in done.stdout.splitlines()
    assert done.stderr.splitlines() == ["talvaro-inspect: 1 truth box has a label that is not one of the "
                                        "module's labels, left out: person (1)"]

    folder = summary / "evaluation"
    assert done.stdout.splitlines()[-1] == "evaluation: " + ", ".join(
        str(folder / name) for name in files.EVALUATION_FILES)
    values = json.loads((folder / files.EVALUATION_JSON).read_text())
    assert values["overall"]["ap50"] == pytest.approx(evaluation.overall.ap50)
    assert [f["false_positives"] for f in values["labels"]] == [f.false_positives for f in evaluation.labels]
    assert values["unmatched"]["unknown_labels"] == {"person": 1}
    assert values["provenance"]["networks_sha256"] == evaluation.provenance.networks_sha256
    assert {p["name"]: p["misses"] for p in values["photographs"]} == {
        "wall.jpg": 1, "yard.png": 1, "switchboard.jpg": 0, "room 2/panel.jpg": 0}


def test_what_is_left_out_is_said_and_the_exit_status_is_0(batch):
    """With --labelled-only the photograph the truth lacks is left out; a
    detection of a label that is not the module's and the detections past
    --max-detections are left out too; each is said in a line of its own."""
    site, summary, truth = batch
    labelled_truth = json.loads(truth.read_text())
    yard = next(i["id"] for i in labelled_truth["images"] if i["file_name"] == "yard.png")
    labelled_truth["images"] = [i for i in labelled_truth["images"] if i["id"] != yard]
    labelled_truth["annotations"] = [a for a in labelled_truth["annotations"] if a["image_id"] != yard]
    truth.write_text(json.dumps(labelled_truth))
    written = json.loads((summary / "summary.json").read_text())
    switchboard = next(p for p in written["photographs"] if p["path"].endswith("switchboard.jpg"))
    next(d for d in switchboard["detections"] if d["label"] == "busway")["label"] = "person"
    (summary / "summary.json").write_text(json.dumps(written))
    # the panel's two breakers are its only label found more than once
    assert [name for name, counts in EXPECTED.items() if max(counts.values(), default=0) > 1] == ["room 2/panel.jpg"]

    done = run_tool("evaluate", summary, "--truth", truth, "--truth-root", site, "--labelled-only",
                    "--max-detections", "1", cwd=site.parent)
    assert done.returncode == 0, done.stderr
    assert done.stderr.splitlines() == [
        "talvaro-inspect: 1 photograph of the summary is not in the truth, left out: only the photographs the "
        "truth covers are judged: site/yard.png",
        "talvaro-inspect: 1 truth box has a label that is not one of the module's labels, left out: person (1)",
        "talvaro-inspect: 1 detection has a label that is not one of the module's labels, left out: person (1)",
        "talvaro-inspect: 1 photograph has more than 1 detection of a label: the 1 highest-scored of each label "
        "judged, as COCO's evaluation does: room 2/panel.jpg"]
    _, rows = printed_table(done.stdout)
    # breakers judged: the switchboard's and the first of the panel's two
    assert {row[0]: row[2] for row in rows}["breaker"] == "2"
    values = json.loads((summary / "evaluation" / files.EVALUATION_JSON).read_text())
    assert values["unmatched"]["unlabelled"] == [str(site / "yard.png")]
    assert values["unmatched"]["unknown_detections"] == {"person": 1}
    assert (values["max_detections"], values["capped"]) == (1, ["room 2/panel.jpg"])


def test_the_order_the_batch_was_given_its_photographs_changes_no_figure(networks, tmp_path):
    """The bundled sample given to the batch in both orders: its busways
    are all scored alike, site7's nine found, yard3's five not (the truth
    has one bar there). The truth lists site7 first, so both runs find the
    nine first: AP50 91/101 in both, and the comparison shows no change."""
    copy_samples(tmp_path / "sample")
    photographs = [tmp_path / "sample" / os.path.basename(path) for path in SAMPLES]
    summaries = []
    for name, order in (("in-order", photographs), ("reversed", photographs[::-1])):
        done = run_tool("--networks", networks, "--quiet", "--summary", tmp_path / name, *order)
        assert done.returncode == 0, done.stderr
        assert [p["path"] for p in json.loads((tmp_path / name / "summary.json").read_text())["photographs"]] == [
            str(p) for p in order]
        summaries.append(tmp_path / name)
    compared = run_tool("evaluate", *summaries, "--truth", TRUTH, "--to", tmp_path / "compared")
    assert compared.returncode == 0, compared.stderr
    _, rows = printed_table(compared.stdout)
    changes = [row[1:] for row in rows if row[0] == "change"]
    assert len(changes) == 7 and all(cell == "0" for row in changes for cell in row), changes
    assert "both runs judge every photograph alike" in compared.stdout.splitlines()
    values = json.loads((tmp_path / "compared" / files.COMPARISON_JSON).read_text())
    first, second = ({f["label"]: f for f in values[run]["labels"]} for run in ("first", "second"))
    assert first == second
    assert first["busway"]["ap50"] == pytest.approx(91 / 101, abs=1e-12, rel=0)


def test_a_summary_is_truth_too(batch, networks, tmp_path):
    """The detections of a batch as the truth (a site's reviewed results):
    the same batch again finds all of it, and nothing else."""
    site, summary, _ = batch
    again = run_tool("--networks", networks, "-r", "--summary", tmp_path / "again", site)
    assert again.returncode == 0, again.stderr
    done = run_tool("evaluate", tmp_path / "again", "--truth", summary)
    assert done.returncode == 0, done.stderr
    _, rows = printed_table(done.stdout)
    assert all(row[4:6] == ["0", "0"] for row in rows)                       # no FP, no miss
    assert {row[0]: row[6:] for row in rows if row[1] != "0"} == {
        label: ["1.000"] * 5 for label in ("breaker", "mc", "junction", "busway", "transformer", "fan", "all")}
    assert done.stdout.startswith("4 photographs judged against %s" % summary)


def test_the_page_needs_no_other_file_and_escapes_names(networks, site, tmp_path):
    name = "<script>alert(1)</script>.jpg"
    write_picture(site / name, "panel")
    summary = tmp_path / "summary"
    assert run_tool("--networks", networks, "-r", "--summary", summary, site).returncode == 0
    truth = tmp_path / "truth.json"
    truth.write_text(json.dumps(coco(found(summary, site))))
    done = run_tool("evaluate", summary, "--truth", truth, "--truth-root", site)
    assert done.returncode == 0, done.stderr
    page = (summary / "evaluation" / files.EVALUATION_HTML).read_text()
    assert "<script" not in page and "&lt;script&gt;alert(1)&lt;/script&gt;.jpg" in page
    sources = re.findall(r"""\b(?:src|href)=["']?([^"' >]*)""", page)
    assert len(sources) == 2 and all(source.startswith("data:image/png;base64,") for source in sources)
    assert not re.search(r"https?://|file:|url\(", page)


def test_without_a_truth_root_photographs_are_matched_by_file_name(batch, tmp_path):
    site, summary, truth = batch
    by_name = json.loads(truth.read_text())
    for image in by_name["images"]:
        image["file_name"] = "elsewhere/" + os.path.basename(image["file_name"])
    truth.write_text(json.dumps(by_name))
    done = run_tool("evaluate", summary, "--truth", truth, "--to", tmp_path / "by-name")
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("4 photographs judged against")
    assert "  elsewhere/wall.jpg: 0 FP, 1 missed, 0 found" in done.stdout.splitlines()
    assert (tmp_path / "by-name" / files.EVALUATION_HTML).is_file()


def test_photographs_that_cannot_be_judged_are_said_and_listed(batch, networks):
    site, summary, truth = batch
    labelled_truth = json.loads(truth.read_text())
    for name in ("gone-1.jpg", "gone-2.jpg"):
        labelled_truth["images"].append({"id": len(labelled_truth["images"]) + 1, "file_name": name})
    yard = next(i["id"] for i in labelled_truth["images"] if i["file_name"] == "yard.png")
    labelled_truth["images"] = [i for i in labelled_truth["images"] if i["id"] != yard]
    labelled_truth["annotations"] = [a for a in labelled_truth["annotations"] if a["image_id"] != yard]
    truth.write_text(json.dumps(labelled_truth))
    (site / "broken.jpg").write_bytes(b"\xff\xd8 not really")
    again = run_tool("--networks", networks, "-r", "--skip-done", "--summary", summary, site)
    assert again.returncode == 1, again.stderr

    done = run_tool("evaluate", summary, "--truth", truth, "--truth-root", site, cwd=site.parent)
    assert done.returncode == 1, done.stderr
    assert done.stderr.splitlines() == [
        "talvaro-inspect: 2 photographs of the truth are not in the summary: gone-1.jpg, gone-2.jpg",
        "talvaro-inspect: 1 photograph of the summary is not in the truth: site/yard.png",
        "talvaro-inspect: 1 photograph failed in the batch, not judged: site/broken.jpg",
        "talvaro-inspect: 1 truth box has a label that is not one of the module's labels, left out: person (1)"]
    assert done.stdout.startswith("3 photographs judged")
    unmatched = json.loads((summary / "evaluation" / files.EVALUATION_JSON).read_text())["unmatched"]
    assert unmatched["only_in_truth"] == ["gone-1.jpg", "gone-2.jpg"]
    assert unmatched["only_in_summary"] == [str(site / "yard.png")]
    assert unmatched["not_evaluated"] == [str(site / "broken.jpg")]
    page = (summary / "evaluation" / files.EVALUATION_HTML).read_text()
    assert "<li>gone-2.jpg</li>" in page and "<li>%s</li>" % (site / "broken.jpg") in page


def test_a_long_list_is_cut_short_on_the_terminal_but_not_in_the_files(batch):
    site, summary, truth = batch
    labelled_truth = json.loads(truth.read_text())
    gone = ["gone-%d.jpg" % n for n in range(8)]
    labelled_truth["images"] += [{"id": 100 + n, "file_name": name} for n, name in enumerate(gone)]
    truth.write_text(json.dumps(labelled_truth))
    done = run_tool("evaluate", summary, "--truth", truth, "--truth-root", site)
    assert done.returncode == 1
    assert ("talvaro-inspect: 8 photographs of the truth are not in the summary: %s and 3 more"
            % ", ".join(gone[:5])) in done.stderr.splitlines()
    values = json.loads((summary / "evaluation" / files.EVALUATION_JSON).read_text())
    assert values["unmatched"]["only_in_truth"] == gone


@pytest.mark.parametrize("truth_text, summary_kind, said", [
    ("not json", "batch", "truth.json is not JSON"),
    ('{"images": []}', "batch", "truth.json is not COCO annotations: no 'categories'"),
    (None, "batch", "missing.json: no such file or folder"),
    ("{}", "empty folder", "holds no summary.json: give the --summary folder of a batch"),
    ("{}", "not a summary", "is not a summary that talvaro-inspect writes"),
], ids=["not json", "not coco", "no truth", "no summary", "not a summary"])
def test_what_cannot_be_read_is_one_sentence_and_a_usage_error(batch, tmp_path, truth_text, summary_kind, said):
    site, summary, truth = batch
    if truth_text is None:
        truth = tmp_path / "missing.json"
    else:
        truth.write_text(truth_text)
    if summary_kind != "batch":
        summary = tmp_path / "elsewhere"
        summary.mkdir()
        if summary_kind == "not a summary":
            (summary / "summary.json").write_text("[]")
    done = run_tool("evaluate", summary, "--truth", truth)
    assert done.returncode == 2
    assert done.stdout == ""
    lines = done.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("talvaro-inspect: ") and said in lines[0], lines
    assert not (summary / "evaluation").exists()


@pytest.mark.parametrize("args, said", [
    ([], "the following arguments are required: SUMMARY, --truth"),
    (["a", "b", "c", "--truth", "t"], "give one summary folder, or two to compare their runs"),
    (["a", "--truth", "t", "--worst", "-1"], "must be 0 or more"),
    (["a", "--truth", "t", "--max-detections", "0"], "must be 1 or more"),
])
def test_a_wrong_command_line_is_a_usage_error(args, said):
    done = run_tool("evaluate", *args)
    assert done.returncode == 2
    assert said in done.stderr and done.stderr.startswith("usage: talvaro-inspect evaluate")


def files_in(folder):
    """What is in `folder`: each name's inode, type, size and time of change."""
    return {name: (lambda s: (s.st_ino, s.st_mode, s.st_size, s.st_mtime_ns))(os.lstat(folder / name))
            for name in os.listdir(folder)}


@pytest.mark.parametrize("runs", [1, 2])
@pytest.mark.parametrize("foreign", ["folder", "file", "link", "the other kind"])
def test_a_folder_that_is_no_evaluation_is_left_alone(batch, tmp_path, runs, foreign):
    """Refused before anything is read or printed, in words that say which
    kind of folder the command writes: a folder of the user's, a file, a
    link to an evaluation, the tool's folder of the other kind (a
    comparison's for one run, an evaluation's for two)."""
    site, summary, truth = batch
    mine = tmp_path / "mine"
    if foreign == "folder":
        mine.mkdir()
        (mine / "notes.txt").write_text("my notes")
    elif foreign == "file":
        mine.write_text("my notes")
    elif foreign == "link":
        assert run_tool("evaluate", summary, "--truth", truth, "--truth-root", site).returncode == 0
        mine.symlink_to(summary / "evaluation")
    else:
        other = [summary] * (3 - runs)
        assert run_tool("evaluate", *other, "--truth", truth, "--truth-root", site, "--to", mine).returncode == 0
    before = files_in(tmp_path)
    done = run_tool("evaluate", *[summary] * runs, "--truth", truth, "--truth-root", site, "--to", mine)
    assert done.returncode == 2
    assert done.stdout == ""
    kind = "evaluation" if runs == 1 else "comparison"
    assert done.stderr.splitlines() == ["talvaro-inspect: %s exists and is no %s that talvaro-inspect "
                                        "wrote: give another --to" % (mine, kind)]
    assert files_in(tmp_path) == before
    if foreign == "folder":
        assert os.listdir(mine) == ["notes.txt"]
    assert [n for n in os.listdir(tmp_path) if n.startswith(".")] == []
    again = run_tool("evaluate", summary, "--truth", truth, "--truth-root", site)
    assert again.returncode == 0
    assert run_tool("evaluate", summary, "--truth", truth, "--truth-root", site).returncode == 0


def test_a_full_disk_leaves_no_evaluation_behind(batch, tmp_path):
    site, summary, truth = batch
    disk = tmp_path / "disk"
    disk.mkdir()
    done = run_tool_on_a_small_disk("100k", disk, tmp_path / "left", "evaluate", summary, "--truth", truth,
                                    "--truth-root", site, "--to", disk / "evaluation")
    assert done.returncode == 1, done.stderr
    assert "the files cannot be written into" in done.stderr
    assert os.listdir(tmp_path / "left") == []


def test_a_folder_named_evaluate_is_inspected_as_dot_slash_evaluate(networks, tmp_path):
    write_picture(tmp_path / "evaluate" / "switchboard.jpg", "switchboard")
    done = run_tool("./evaluate", "--networks", networks, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "evaluate" / "switchboard_ai.txt").is_file()
    assert "inspected 1 photograph" in done.stdout


def test_two_runs_are_judged_side_by_side(batch, other_networks, tmp_path):
    """The second run, with other networks, on the same photographs but the
    wall painted anew: the figures of both, the change, and the wall first
    among the photographs judged otherwise."""
    site, summary, truth = batch
    second_site = tmp_path / "second-site"
    shutil.copytree(site, second_site, ignore=shutil.ignore_patterns("*_ai*"))
    write_picture(second_site / "wall.jpg", "yard")
    second = tmp_path / "second"
    done = run_tool("--networks", other_networks, "-r", "--summary", second, second_site)
    assert done.returncode == 0, done.stderr

    compared = run_tool("evaluate", summary, second, "--truth", truth)
    assert compared.returncode == 0, compared.stderr
    evaluations = []
    for folder in (summary, second):
        read = read_summary(str(folder))
        evaluations.append(evaluate(*read_truth(str(truth), read), read.provenance))
    comparison = compare(*evaluations)
    lines = compared.stdout.splitlines()
    for run, evaluation, folder in zip(("first", "second"), evaluations, (summary, second)):
        provenance = evaluation.provenance
        at = lines.index("%s: %s, talvaro-inspect %s, network set %s" % (run, folder, provenance.version,
                                                                         provenance.networks_sha256))
        assert lines[at + 1:at + 8] == ["  %s %s" % (f.name, f.sha256) for f in provenance.networks]
    assert evaluations[0].provenance.networks_sha256 != evaluations[1].provenance.networks_sha256

    heading, rows = printed_table(compared.stdout)
    assert heading[:2] == ["label", "run"]
    expected = []
    for label in comparison.labels:
        expected += [[label.label, "first"] + expected_cells(label.first)[1:],
                     ["second"] + expected_cells(label.second)[1:],
                     ["change"] + tables.difference_cells(label.first, label.second)]
    assert rows == expected
    fan_change = rows[[r[0] for r in rows].index("fan") + 2]
    assert fan_change[:6] == ["change", "0", "+1", "0", "+1", "0"]   # the yard's fan found on the wall

    after = lines.index("judged most differently:")
    assert lines[after + 1].startswith("  wall.jpg: first 0 FP, 1 missed, 0 found; second ")
    values = json.loads((second / "comparison" / files.COMPARISON_JSON).read_text())
    assert values["disagreements"][0]["name"] == "wall.jpg"
    assert values["first"]["provenance"]["networks_sha256"] == evaluations[0].provenance.networks_sha256
    assert values["second"]["provenance"]["networks_sha256"] == evaluations[1].provenance.networks_sha256
    assert {c["label"]: c["false_positives"] for c in values["change"]}["fan"] == 1
    assert sorted(os.listdir(second / "comparison")) == sorted(files.COMPARISON_FILES)


# -- the README's example ---------------------------------------------------------

README = os.path.join(paths.REPO, "inspector", "README.md")
TRUTH = os.path.join(paths.REPO, "tests", "fixtures", "truth", "sample.json")


def evaluation_demo(root):
    """The README's set-up: talvaro-inspect on the path, the hand-made
    networks in networks/, the two bundled photographs in sample/ and their
    labels in truth.json."""
    tool_demo(root)
    shutil.copy(TRUTH, root / "truth.json")


def test_the_readme_evaluation_prints_what_the_tool_prints(tmp_path):
    """On a terminal, where both streams meet, line by line; then with
    standard output apart, each line on the stream the README says; and the
    README's picture is the one the example draws."""
    on_a_terminal = assert_example_prints_as_shown(read_example(README, "## Evaluate the networks"), evaluation_demo,
                                                   tmp_path)
    with open(os.path.join(paths.INSPECTOR, "docs", "evaluation-curves.png"), "rb") as shipped:
        assert shipped.read() == (on_a_terminal / "summary" / "evaluation" / files.CURVES_PNG).read_bytes()
