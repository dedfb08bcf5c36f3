"""Every detection in summary.json: label, score (the log's text and the
number), box, the stage that found it (a junction with the first-stage box
it was found in), and the photograph's width and height."""


import pytest

from support.batch import expected_records, run_tool, summary_by_name, write_picture
from talvaro_inspect.results.detections import FIRST_STAGE, Record, staged

SIZES = {"switchboard.jpg": (416, 416), "panel.png": (832, 624), "yard.jpg": (640, 480), "wall.jpg": (416, 416)}


@pytest.fixture(scope="module")
def summary(networks, tmp_path_factory):
    root = tmp_path_factory.mktemp("detections")
    for name, size in SIZES.items():
        write_picture(root / "site" / name, name.split(".")[0], size)
    done = run_tool("--networks", networks, "--summary", root / "summary", root / "site")
    assert done.returncode == 0, done.stderr
    return summary_by_name(root / "summary")


@pytest.mark.parametrize("name", sorted(SIZES))
def test_every_detection_with_its_stage(summary, name):
    entry = summary[name]
    assert (entry["width"], entry["height"]) == SIZES[name]
    found = [(d["label"], d["score_text"], tuple(d["box"]), d["stage"], d["found_in"] and tuple(d["found_in"]))
             for d in entry["detections"]]
    assert found == expected_records(name.split(".")[0], SIZES[name])
    assert [d["score"] for d in entry["detections"]] == [float(d["score_text"]) for d in entry["detections"]]
    with open(entry["log"]) as log:  # one item per record, in its order
        assert [line.split("\t")[0] for line in log.read().splitlines()] == [d["label"] for d in
                                                                             entry["detections"]]


def records(*lines):
    return [Record(label, score, box) for label, score, box in lines]


A, B = (86, 118, 138, 170), (118, 118, 170, 170)  # two breaker boxes that overlap
# (records of one log, the image's width and height, the first-stage box each junction belongs to)
STAGES = [
    ("one junction per box, each in its own",
     records(("breaker", "0.87", A), ("mc", "0.8", (300, 300, 352, 352)), ("junction", "0.75", (94, 126, 98, 130)),
             ("junction", "0.75", (310, 320, 314, 324))),
     (416, 416), [A, (300, 300, 352, 352)]),
    ("a box without junctions: the next junction lies in the second",
     records(("breaker", "0.87", (10, 10, 62, 62)), ("breaker", "0.87", A), ("junction", "0.75", (94, 126, 98, 130))),
     (416, 416), [A]),
    # the module's own log of A and B with a junction painted where both crops
    # hold it: each crop finds it, and B's crop also finds the box drawn for it
    ("a junction seen in two overlapping crops",
     records(("breaker", "0.87", A), ("breaker", "0.87", B), ("junction", "0.75", (94, 126, 98, 130)),
             ("junction", "0.75", (118, 138, 122, 142)), ("junction", "0.75", (118, 138, 122, 142)),
             ("junction", "0.75", (122, 138, 126, 142)), ("junction", "0.75", (118, 142, 122, 146))),
     (416, 416), [A, A, B, B, B]),
    ("a higher score starts the next crop's junctions",
     records(("breaker", "0.87", A), ("breaker", "0.87", B), ("junction", "0.6", (120, 120, 124, 124)),
             ("junction", "0.75", (126, 130, 130, 134))),
     (416, 416), [A, B]),
    ("a crop cut at the image's edge holds no junction beyond it",
     records(("breaker", "0.87", (380, 10, 432, 62)), ("breaker", "0.87", (390, 10, 442, 62)),
             ("junction", "0.75", (410, 20, 418, 28))),
     (416, 416), [None]),
    ("a box starting left of and above the image: its crop starts at 0",
     records(("breaker", "0.87", (-5, -8, 60, 70)), ("junction", "0.75", (2, 20, 8, 26)),
             ("junction", "0.75", (30, 1, 36, 7))),
     (416, 416), [(-5, -8, 60, 70)] * 2),
    ("a junction in no box", records(("breaker", "0.87", A), ("junction", "0.75", (300, 300, 304, 304))),
     (416, 416), [None]),
]


@pytest.mark.parametrize("lines, size, boxes", [case[1:] for case in STAGES], ids=[case[0] for case in STAGES])
def test_the_first_stage_box_of_each_junction(lines, size, boxes):
    detections = staged(lines, *size)
    assert [d.found_in for d in detections if d.stage == "junction"] == boxes
    assert [d.stage for d in detections if d.record.label in ("breaker", "mc")] == [FIRST_STAGE] * (
        len(lines) - len(boxes))
