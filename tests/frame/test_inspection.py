"""webcam_detect on the recording stand-in: the calls of one inspection, the
order of its detection log, the names and the life of its two result files,
and where it fails."""

import builtins
import errno
import os
import resource
import shutil
import signal
import stat

import pytest

from support.journal import HiddenBeside, assert_journal, call, host_error, set_up_calls
from support.listed import entry
from support.python import module_entries
from talvaro_dev.listing import entries_of, line_of, statement_lines


ROWS, COLUMNS = 480, 640
GREEN, RED, BLUE = (0, 255, 0), (0, 0, 255), (255, 0, 0)
BUSWAY_COLOUR, TRANSFORMER_COLOUR, FAN_COLOUR = (255, 255, 0), (0, 255, 255), (200, 190, 60)
EARLIER_LOG = b"an earlier inspection\n"




def tree(root):
    """Every file and directory below `root`, with the content of the files."""
    found = {}
    for path in sorted(root.rglob("*")):
        found[path.relative_to(root).as_posix()] = "<dir>" if path.is_dir() else path.read_bytes()
    return found


def kind_of(call):
    return call.args[0].net.kind


def labelled_box(image, colour, font, corners, label):
    left, top, right, bottom = corners
    return [
        call("rectangle", image, (left, top), (right, bottom), color=colour, thickness=3),
        call("putText", image, label, (left, top - 5), font, 0.35, color=colour, thickness=1),
    ]


def junction_box(image, corners):
    left, top, right, bottom = corners
    return [call("rectangle", image, (left, top), (right, bottom), color=BLUE, thickness=1)]


class World:
    """One inspection's surroundings: the image file site7.jpg of 480 by 640
    pixels in the current directory (a fresh one), the annotated copy the
    image gives, and every detection model the module makes."""

    def __init__(self, talvaro, standin, path):
        self.talvaro, self.standin, self.path = talvaro, standin, path
        self.frame = standin.Image(ROWS, COLUMNS, "site7")
        self.annotated = standin.Image(ROWS, COLUMNS, "annotated")
        standin.images["site7.jpg"] = self.frame
        standin.failures["Image.copy"] = lambda call: self.annotated
        self.models = []

        def make(call):
            self.models.append(standin.DetectionModel(*call.args))
            return self.models[-1]

        standin.failures["dnn_DetectionModel"] = make

    def image(self, name, rows=ROWS, columns=COLUMNS):
        self.standin.images[name] = self.standin.Image(rows, columns, name)
        return self.standin.images[name]

    def first_stage_calls(self, name="site7.jpg"):
        model = self.models[0]
        return [
            call("dnn_DetectionModel", self.talvaro.breaker_net),
            call("DetectionModel.setInputParams", model, scale=1 / 255, size=(416, 416), swapRB=True),
            call("imread", name),
            call("Image.copy", self.standin.images[name]),
            call("DetectionModel.detect", model, self.annotated, confThreshold=0.6, nmsThreshold=0.4),
        ]

    def crops(self):
        """The images the junction detector ran on."""
        return [c.args[1] for c in self.standin.calls("DetectionModel.detect") if kind_of(c) == "junction"]


@pytest.fixture()
def world(talvaro, standin, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return World(talvaro, standin, tmp_path)


# --- one inspection, call by call -------------------------------------------

@pytest.mark.parametrize("class_id, word, colour", [(0, "breaker", GREEN), (1, "mc", RED)])
def test_one_first_stage_region(talvaro, standin, world, class_id, word, colour):
    standin.detections["breaker"] = standin.found((class_id, 0.87, (100, 50, 200, 120)))
    standin.detections["junction"] = standin.found((0, 0.73, (5, 6, 20, 10)))
    standin.detections["busway"] = standin.found((3, 0.9512, (10, 20, 30, 40)))
    assert talvaro.webcam_detect("site7.jpg") is None

    out, font = world.annotated, standin.FONT_HERSHEY_SIMPLEX
    crop, = world.crops()
    assert crop.parent is out
    assert (crop.rows_range, crop.columns_range) == (range(50, 170), range(100, 300))
    assert [m.net for m in world.models] == [talvaro.breaker_net, talvaro.junction_net, talvaro.busway_net]
    assert_journal(standin.journal, world.first_stage_calls()
                   + labelled_box(out, colour, font, (100, 50, 300, 170), word + ": 0.87")
                   + [call("Image.__getitem__", out, (slice(50, 170), slice(100, 300)))]
                   + set_up_calls(talvaro.junction_net, world.models[1], crop, 0.5)
                   + junction_box(out, (105, 56, 125, 66))
                   + set_up_calls(talvaro.busway_net, world.models[2], world.frame, 0.9)
                   + labelled_box(out, BUSWAY_COLOUR, font, (10, 20, 40, 60), "busway: 0.95")
                   + [call("imwrite", HiddenBeside("site7_ai.jpg"), out)])
    assert (world.path / "site7_ai.txt").read_bytes() == (
        word.encode() + b"\t0.87\t100,50,300,170\njunction\t0.73\t105,56,125,66\nbusway\t0.9512\t10,20,40,60\n")


def test_without_first_stage_regions_all_three_components_run_on_the_image_as_read(talvaro, standin, world):
    standin.detections["busway"] = standin.found((0, 0.91, (1, 2, 3, 4)))
    standin.detections["transformer"] = standin.found((0, 0.92, (5, 3, 7, 8)), (1, 0.93, (9, 10, 11, 12)))
    standin.detections["fan"] = standin.found((2, 0.9731, (13, 14, 15, 16)))
    talvaro.webcam_detect("site7.jpg")

    out, font, frame = world.annotated, standin.FONT_HERSHEY_SIMPLEX, world.frame
    bus, transformer, fan = world.models[1:]
    assert_journal(standin.journal, world.first_stage_calls()
                   + set_up_calls(talvaro.busway_net, bus, frame, 0.9)
                   + labelled_box(out, BUSWAY_COLOUR, font, (1, 2, 4, 6), "busway: 0.91")
                   + set_up_calls(talvaro.transformer_net, transformer, frame, 0.9)
                   + labelled_box(out, TRANSFORMER_COLOUR, font, (5, 3, 12, 11), "transformer: 0.92")
                   + labelled_box(out, TRANSFORMER_COLOUR, font, (9, 10, 20, 22), "transformer: 0.93")
                   + set_up_calls(talvaro.fan_net, fan, frame, 0.9)
                   + labelled_box(out, FAN_COLOUR, font, (13, 14, 28, 30), "fan: 0.97")
                   + [call("imwrite", HiddenBeside("site7_ai.jpg"), out)])
    assert (world.path / "site7_ai.txt").read_bytes() == (
        b"busway\t0.91\t1,2,4,6\n"
        b"transformer\t0.92\t5,3,12,11\ntransformer\t0.93\t9,10,20,22\n"
        b"fan\t0.9731\t13,14,28,30\n")


def test_an_inspection_that_finds_nothing_writes_an_empty_log_and_the_plain_copy(talvaro, standin, world):
    talvaro.webcam_detect("site7.jpg")
    assert_journal(standin.journal, world.first_stage_calls()
                   + set_up_calls(talvaro.busway_net, world.models[1], world.frame, 0.9)
                   + set_up_calls(talvaro.transformer_net, world.models[2], world.frame, 0.9)
                   + set_up_calls(talvaro.fan_net, world.models[3], world.frame, 0.9)
                   + [call("imwrite", HiddenBeside("site7_ai.jpg"), world.annotated)])
    assert tree(world.path) == {"site7_ai.txt": b"", "site7_ai.jpg": standin.image_file(world.annotated)}


def test_two_regions_log_first_stage_then_junctions_by_region_then_busway(talvaro, standin, world):
    standin.detections["breaker"] = standin.found((0, 0.87, (100, 50, 200, 120)), (1, 0.65, (400, 300, 100, 80)))
    standin.detections["junction"] = [standin.found((0, 0.71, (1, 2, 3, 4)), (0, 0.72, (5, 6, 7, 8))),
                                      standin.found((0, 0.73, (9, 10, 11, 12)))]
    standin.detections["busway"] = standin.found((0, 0.95, (10, 20, 30, 40)))
    standin.detections["fan"] = standin.found((0, 0.99, (1, 1, 1, 1)))
    talvaro.webcam_detect("site7.jpg")

    out, font = world.annotated, standin.FONT_HERSHEY_SIMPLEX
    first, second = world.crops()
    assert (first.rows_range, first.columns_range) == (range(50, 170), range(100, 300))
    assert (second.rows_range, second.columns_range) == (range(300, 380), range(400, 500))
    assert_journal(standin.journal, world.first_stage_calls()
                   + labelled_box(out, GREEN, font, (100, 50, 300, 170), "breaker: 0.87")
                   + [call("Image.__getitem__", out, (slice(50, 170), slice(100, 300)))]
                   + set_up_calls(talvaro.junction_net, world.models[1], first, 0.5)
                   + junction_box(out, (101, 52, 104, 56)) + junction_box(out, (105, 56, 112, 64))
                   + labelled_box(out, RED, font, (400, 300, 500, 380), "mc: 0.65")
                   + [call("Image.__getitem__", out, (slice(300, 380), slice(400, 500)))]
                   + set_up_calls(talvaro.junction_net, world.models[2], second, 0.5)
                   + junction_box(out, (409, 310, 420, 322))
                   + set_up_calls(talvaro.busway_net, world.models[3], world.frame, 0.9)
                   + labelled_box(out, BUSWAY_COLOUR, font, (10, 20, 40, 60), "busway: 0.95")
                   + [call("imwrite", HiddenBeside("site7_ai.jpg"), out)])
    assert (world.path / "site7_ai.txt").read_text().splitlines() == [
        "breaker\t0.87\t100,50,300,170",
        "mc\t0.65\t400,300,500,380",
        "junction\t0.71\t101,52,104,56",
        "junction\t0.72\t105,56,112,64",
        "junction\t0.73\t409,310,420,322",
        "busway\t0.95\t10,20,40,60",
    ]


@pytest.mark.parametrize("result, components", [
    # boxes but no class index: nothing is drawn, yet the first stage counts as having found something
    (((), (), ((1, 2, 3, 4),)), ["busway"]),
    # a class index and a score without a box: the first stage found nothing
    (((0,), (0.9,), ()), ["busway", "transformer", "fan"]),
], ids=["boxes without detections", "detections without boxes"])
def test_the_number_of_first_stage_boxes_decides_the_extra_components(talvaro, standin, world, result,
                                                                      components):
    standin.detections["breaker"] = result
    talvaro.webcam_detect("site7.jpg")
    assert [m.net.kind for m in world.models] == ["breaker"] + components
    assert standin.calls("rectangle", "putText", "Image.__getitem__") == []


def test_the_first_stage_colours_come_from_the_palette_at_the_class_index(talvaro, standin, world, monkeypatch):
    talvaro.colorList = ["colour %d" % n for n in range(6)]
    monkeypatch.setattr(standin, "FONT_HERSHEY_SIMPLEX", "font")
    standin.detections["breaker"] = standin.found((1, 0.87, (100, 50, 200, 120)), (0, 0.75, (1, 2, 3, 4)))
    standin.detections["junction"] = standin.found((0, 0.73, (5, 6, 20, 10)))
    standin.detections["busway"] = standin.found((0, 0.95, (10, 20, 30, 40)))
    talvaro.webcam_detect("site7.jpg")
    assert [(c.name, c.args[3:], c.kwargs) for c in standin.calls("rectangle", "putText")] == [
        ("rectangle", (), (("color", "colour 1"), ("thickness", 3))),
        ("putText", ("font", 0.35), (("color", "colour 1"), ("thickness", 1))),
        ("rectangle", (), (("color", BLUE), ("thickness", 1))),
        ("rectangle", (), (("color", "colour 0"), ("thickness", 3))),
        ("putText", ("font", 0.35), (("color", "colour 0"), ("thickness", 1))),
        ("rectangle", (), (("color", BLUE), ("thickness", 1))),
        ("rectangle", (), (("color", "colour 4"), ("thickness", 3))),
        ("putText", ("font", 0.35), (("color", "colour 4"), ("thickness", 1))),
    ]


def test_the_label_shows_two_decimals_and_the_record_the_whole_score(talvaro, standin, world):
    standin.detections["breaker"] = standin.found((0, 0.9731, (7, 3, 10, 10)))
    talvaro.webcam_detect("site7.jpg")
    label, = standin.calls("putText")
    assert label.args[1:3] == ("breaker: 0.97", (7, -2))
    assert (world.path / "site7_ai.txt").read_text() == "breaker\t0.9731\t7,3,17,13\n"


def test_the_log_is_complete_and_alone_when_the_image_is_written(talvaro, standin, world):
    standin.detections["breaker"] = standin.found((0, 0.87, (100, 50, 200, 120)))
    standin.detections["busway"] = standin.found((0, 0.95, (10, 20, 30, 40)))
    (world.path / "site7_ai.txt").write_bytes(EARLIER_LOG)
    seen = []
    standin.failures["imwrite"] = lambda call: seen.append((call.args[0], tree(world.path)))
    talvaro.webcam_detect("site7.jpg")
    (name, snapshot), = seen
    # Beside the complete log, only the image's own hidden file, made empty
    # for the binding to write into.
    assert HiddenBeside("site7_ai.jpg").matches(name)
    assert snapshot == {"site7_ai.txt": b"breaker\t0.87\t100,50,300,170\nbusway\t0.95\t10,20,40,60\n", name: b""}


def test_the_records_go_to_a_new_file_beside_the_log_until_the_end(talvaro, standin, world):
    (world.path / "shots").mkdir()
    (world.path / "shots" / "site7_ai.txt").write_bytes(EARLIER_LOG)
    world.standin.images["shots/site7.jpg"] = world.frame
    standin.detections["breaker"] = standin.found((0, 0.87, (100, 50, 200, 120)))
    during = []

    def busway(call):
        if kind_of(call) == "busway":
            during.append(tree(world.path))

    standin.failures["DetectionModel.detect"] = busway
    talvaro.webcam_detect("shots/site7.jpg")
    snapshot, = during
    others = sorted(set(snapshot) - {"shots", "shots/site7_ai.txt"})
    assert snapshot["shots/site7_ai.txt"] == EARLIER_LOG
    assert len(others) == 1 and HiddenBeside("shots/site7_ai.txt", ".tmp").matches(others[0])
    assert tree(world.path) == {"shots": "<dir>", "shots/site7_ai.txt": b"breaker\t0.87\t100,50,300,170\n",
                                "shots/site7_ai.jpg": standin.image_file(world.annotated)}


def test_the_log_is_created_as_open_creates_a_file(talvaro, standin, world):
    open("probe", "w").close()
    created = stat.S_IMODE(os.stat("probe").st_mode)
    os.remove("probe")
    talvaro.webcam_detect("site7.jpg")
    assert stat.S_IMODE(os.stat("site7_ai.txt").st_mode) == created


NEIGHBOURS = ["site7_ai.txt.tmp", "site7_ai.tmp", ".site7_ai.txt.tmp", "site7_ai.txt~", "site7_ai.txt.new",
              ".site7_ai.txt", "site7.txt"]


@pytest.mark.parametrize("fails", [False, True], ids=["success", "failure"])
def test_an_inspection_touches_no_neighbour_of_its_log(talvaro, standin, world, fails):
    for n, name in enumerate(NEIGHBOURS):
        (world.path / name).write_bytes(b"neighbour %d\n" % n)
    before = tree(world.path)
    standin.detections["breaker"] = standin.found((0, 0.87, (100, 50, 200, 120)))
    if fails:
        standin.failures["Image.__getitem__"] = RuntimeError("no view")
        with pytest.raises(RuntimeError):
            talvaro.webcam_detect("site7.jpg")
        assert tree(world.path) == before
    else:
        talvaro.webcam_detect("site7.jpg")
        assert tree(world.path) == dict(before, **{"site7_ai.txt": b"breaker\t0.87\t100,50,300,170\n",
                                                   "site7_ai.jpg": standin.image_file(world.annotated)})


@pytest.mark.parametrize("class_id, statement, boxes", [(6, "cv2.rectangle(", 0), (2, "text =", 1)])
def test_a_class_without_a_label_fails_its_detection_after_the_earlier_ones(talvaro, standin, world, class_id,
                                                                              statement, boxes):
    standin.detections["breaker"] = standin.found((0, 0.87, (100, 50, 200, 120)), (class_id, 0.8, (1, 2, 3, 4)))
    with pytest.raises(IndexError) as raised:
        talvaro.webcam_detect("site7.jpg")
    assert module_entries(raised.value) == [W(statement)]
    drawn = [(c.name, c.args[1]) for c in standin.calls("rectangle", "putText")
             if c.name == "putText" or c.kwargs[1] == ("thickness", 3)]
    assert drawn == [("rectangle", (100, 50)), ("putText", "breaker: 0.87")] + [("rectangle", (1, 2))] * boxes
    assert len(world.crops()) == 1


# --- the crop handed to the junction detector ---------------------------------

# (case, first-stage box, the key of the crop, rows and columns of the crop or
# None when the junction detector is not called, junction offsets)
CROPS = [
    ("left of the image", (-10, 50, 200, 120), (slice(50, 170), slice(0, 190)), (range(50, 170), range(0, 190)),
     (0, 50)),
    ("above the image", (30, -20, 100, 60), (slice(0, 40), slice(30, 130)), (range(0, 40), range(30, 130)), (30, 0)),
    ("above and left", (-5, -7, 20, 30), (slice(0, 23), slice(0, 15)), (range(0, 23), range(0, 15)), (0, 0)),
    ("past the right and bottom edges", (600, 450, 100, 60), (slice(450, 510), slice(600, 700)),
     (range(450, 480), range(600, 640)), (600, 450)),
    ("entirely left", (-50, 10, 30, 20), (slice(10, 30), slice(0, 0)), None, None),
    ("entirely above", (10, -50, 20, 30), (slice(0, 0), slice(10, 30)), None, None),
    ("entirely right", (700, 10, 50, 50), (slice(10, 60), slice(700, 750)), None, None),
    ("entirely below", (10, 500, 20, 30), (slice(500, 530), slice(10, 30)), None, None),
    ("no width", (10, 10, 0, 20), (slice(10, 30), slice(10, 10)), None, None),
]


@pytest.mark.parametrize("case, box, key, ranges, offsets", CROPS, ids=[c[0] for c in CROPS])
def test_the_crop_is_cut_at_the_image_edges(talvaro, standin, world, case, box, key, ranges, offsets):
    standin.detections["breaker"] = standin.found((0, 0.87, box))
    standin.detections["junction"] = standin.found((0, 0.73, (5, 6, 20, 10)))
    talvaro.webcam_detect("site7.jpg")

    left, top, right, bottom = box[0], box[1], box[0] + box[2], box[1] + box[3]
    cut, = standin.calls("Image.__getitem__")
    assert_journal([cut], [call("Image.__getitem__", world.annotated, key)])
    first, label = standin.calls("rectangle", "putText")[:2]
    assert first.args[1:] == ((left, top), (right, bottom)) and label.args[2] == (left, top - 5)
    record = "breaker\t0.87\t%d,%d,%d,%d\n" % (left, top, right, bottom)
    if ranges is None:
        assert world.crops() == []
        assert [m.net.kind for m in world.models] == ["breaker", "busway"]
        assert (world.path / "site7_ai.txt").read_text() == record
    else:
        crop, = world.crops()
        assert crop.parent is world.annotated and (crop.rows_range, crop.columns_range) == ranges
        x, y = offsets
        assert standin.calls("rectangle")[1].args[1:] == ((5 + x, 6 + y), (25 + x, 16 + y))
        assert (world.path / "site7_ai.txt").read_text() == record + "junction\t0.73\t%d,%d,%d,%d\n" % (
            5 + x, 6 + y, 25 + x, 16 + y)


# --- the names of the result files -----------------------------------------

# (image file, directories it needs, annotated image, detection log)
NAMES = [
    ("site7.jpg", [], "site7_ai.jpg", "site7_ai.txt"),
    ("C:/inspections/site7.png", ["C:/inspections"], "C:/inspections/site7_ai.png", "C:/inspections/site7_ai.txt"),
    ("SITE7.JPG", [], "SITE7_ai.JPG", "SITE7_ai.txt"),
    ("site7_ai.jpg", [], "site7_ai_ai.jpg", "site7_ai_ai.txt"),
    ("site7.", [], "site7_ai.", "site7_ai.txt"),
    ("site7.final.jpg", [], "site7.final_ai.jpg", "site7.final_ai.txt"),
    ("data.old/site7.jpg", ["data.old"], "data.old/site7_ai.jpg", "data.old/site7_ai.txt"),
    ("./site7.jpg", [], "./site7_ai.jpg", "./site7_ai.txt"),
    ("shots/.jpg", ["shots"], "shots/_ai.jpg", "shots/_ai.txt"),
    ("a.b/c.d/site7.x.tif", ["a.b/c.d"], "a.b/c.d/site7.x_ai.tif", "a.b/c.d/site7.x_ai.txt"),
    ("{here}/site7.jpg", [], "{here}/site7_ai.jpg", "{here}/site7_ai.txt"),
    # names beyond ASCII, in the base name and in the directory
    ("sité7.jpg", [], "sité7_ai.jpg", "sité7_ai.txt"),
    ("récents/日本.jpg", ["récents"], "récents/日本_ai.jpg", "récents/日本_ai.txt"),
]


@pytest.mark.parametrize("name, directories, image, log", NAMES, ids=[n[0] for n in NAMES])
def test_the_result_files_are_named_after_the_image_file(talvaro, standin, world, name, directories, image, log):
    here = str(world.path)
    name, image, log = (n.replace("{here}", here) for n in (name, image, log))
    for directory in directories:
        (world.path / directory).mkdir(parents=True)
    before = tree(world.path)
    world.image(name)
    standin.detections["breaker"] = standin.found((0, 0.87, (100, 50, 200, 120)))
    talvaro.webcam_detect(name)
    assert standin.calls("imread")[0].args == (name,)
    assert HiddenBeside(image).matches(standin.calls("imwrite")[0].args[0])

    def written(name):
        return os.path.relpath(os.path.normpath(os.path.join(here, name)), here).replace(os.sep, "/")

    assert tree(world.path) == dict(before, **{written(log): b"breaker\t0.87\t100,50,300,170\n",
                                               written(image): standin.image_file(world.annotated)})


@pytest.mark.parametrize("name, directories", [
    ("site7", []), ("./site7", []), ("data.old/site7", ["data.old"]), ("shots/site7", ["shots"]),
])
def test_a_base_name_without_a_dot_fails_before_any_result_file(talvaro, standin, world, name, directories):
    for directory in directories:
        (world.path / directory).mkdir()
    before = tree(world.path)
    world.image(name)
    with pytest.raises(IndexError) as raised:
        talvaro.webcam_detect(name)
    assert str(raised.value) == "list index out of range"
    assert module_entries(raised.value) == [W("writeImgFileName =")]
    assert tree(world.path) == before
    assert [c.name for c in standin.journal[2:]] == ["imread", "Image.copy"]


def test_result_names_of_the_longest_allowed_length(talvaro, standin, world):
    longest = os.pathconf(str(world.path), "PC_NAME_MAX")
    stem = "x" * (longest - len("_ai.txt"))
    world.image(stem + ".jpg")
    standin.detections["breaker"] = standin.found((0, 0.87, (1, 2, 3, 4)))
    talvaro.webcam_detect(stem + ".jpg")
    assert HiddenBeside(stem + "_ai.jpg").matches(standin.calls("imwrite")[0].args[0])
    assert tree(world.path) == {stem + "_ai.txt": b"breaker\t0.87\t1,2,4,6\n",
                                stem + "_ai.jpg": standin.image_file(world.annotated)}


def test_a_jpg_and_a_png_of_one_stem_share_the_log(talvaro, standin, world):
    world.image("site7.png")
    standin.detections["breaker"] = [standin.found((0, 0.87, (1, 2, 3, 4))), standin.found((1, 0.66, (5, 6, 7, 8)))]
    talvaro.webcam_detect("site7.jpg")
    talvaro.webcam_detect("site7.png")
    first, second = (c.args[0] for c in standin.calls("imwrite"))
    assert HiddenBeside("site7_ai.jpg").matches(first) and HiddenBeside("site7_ai.png").matches(second)
    image = standin.image_file(world.annotated)
    assert tree(world.path) == {"site7_ai.txt": b"mc\t0.66\t5,6,12,14\n", "site7_ai.jpg": image,
                                "site7_ai.png": image}


# --- failures ---------------------------------------------------------------

class SizeLimit:
    """The largest file the process may write, brought down to 0 bytes: every
    write that would give a file its first byte fails with EFBIG."""

    def __init__(self):
        self.saved = None

    def apply(self):
        self.handler = signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        self.saved = resource.getrlimit(resource.RLIMIT_FSIZE)
        resource.setrlimit(resource.RLIMIT_FSIZE, (0, self.saved[1]))

    def lift(self):
        if self.saved is not None:
            resource.setrlimit(resource.RLIMIT_FSIZE, self.saved)
            signal.signal(signal.SIGXFSZ, self.handler)
            self.saved = None


class Score(float):
    """A score whose label is that of the float but whose text form is what
    its `text` gives (or raises)."""

    def __str__(self):
        return self.text()

    def __format__(self, how):
        return str(self)


def odd_score(value, text):
    return type("OddScore", (Score,), {"text": staticmethod(text)})(value)


def no_text():
    raise ValueError("no text form for this score")


def unformattable(value):
    return odd_score(value, no_text)


def unencodable(value):
    return odd_score(value, lambda: "\ud800")


def long_text(value):
    """A score whose text form is longer than any file buffer."""
    return odd_score(value, lambda: "9" * 100000)


def write_error(text):
    """What writing `text` to a text file of this host raises."""
    def write():
        with open(os.devnull, "w") as f:
            f.write(text)
    return host_error(write)


class Errno:
    def __init__(self, code):
        self.code = code

    def check(self, exc):
        assert exc.errno == self.code


class Mentions:
    def __init__(self, text):
        self.text = text

    def check(self, exc):
        assert self.text in str(exc)


def W(statement):
    """The entry of webcam_detect at its statement that starts with `statement`."""
    return entry("webcam_detect", statement)


def first_stage(*items):
    return lambda ctx: ctx.standin.detections.__setitem__("breaker", ctx.standin.found(*items))


def first_stage_gives(result):
    return lambda ctx: ctx.standin.detections.__setitem__("breaker", [result() if callable(result) else result])


def box(numbers, class_id=0, score=0.87):
    return first_stage((class_id, score, numbers))


def drop(name):
    return lambda ctx: delattr(ctx.talvaro, name)


def drop_from_binding(name):
    return lambda ctx: ctx.monkeypatch.delattr(ctx.standin, name)


def raises(name, kind, text, nth=1, detector=None):
    """The stand-in's `name` raises on its nth call (of that detector)."""
    def setup(ctx):
        seen = [0]

        def failure(call):
            if detector is None or kind_of(call) == detector:
                seen[0] += 1
                if seen[0] == nth:
                    raise kind(text)

        ctx.standin.failures[name] = failure
    return setup


def at_detection(detector, action):
    """`action(ctx)` when the detector of that kind runs."""
    def setup(ctx):
        def detect(call):
            if kind_of(call) == detector:
                action(ctx)

        ctx.standin.failures["DetectionModel.detect"] = detect
    return setup


def replace(procedure, records):
    return lambda ctx: setattr(ctx.talvaro, procedure, lambda *args: records)


def both(*setups):
    def setup(ctx):
        for s in setups:
            s(ctx)
    return setup


def named(filename):
    def setup(ctx):
        ctx.filename = filename
        ctx.standin.images[filename] = ctx.world.frame
    return setup


class OddName:
    """A file name that is not a str, which the inspection splits with its
    own split(".") into `parts` (or which cannot be split)."""

    def __init__(self, parts):
        self.parts = parts

    def split(self, separator):
        if self.parts is None:
            raise ValueError("cannot split")
        return list(self.parts)


class Stem(str):
    """A stem that makes the image's name but not the log's."""

    def __add__(self, other):
        if other == "_ai.txt":
            raise ValueError("no log name")
        return str(self) + other


def missing_image(ctx):
    ctx.standin.images.clear()


def log_is_a_directory(ctx):
    (ctx.path / "site7_ai.txt").unlink()
    (ctx.path / "site7_ai.txt").mkdir()
    (ctx.path / "site7_ai.txt" / "inside").write_bytes(b"kept\n")


def expect_log(content):
    return lambda ctx: setattr(ctx, "log", content)


def broken_scores():
    yield 0.87
    raise RuntimeError("score stream broke")


TWO_REGIONS = first_stage((0, 0.87, (100, 50, 200, 120)), (1, 0.65, (400, 300, 100, 80)))
NOTHING_FIRST = first_stage()
FULL_LOG = b"breaker\t0.87\t100,50,300,170\njunction\t0.73\t105,56,125,66\nbusway\t0.95\t10,20,40,60\n"
NO_SUCH_ATTRIBUTE = "module 'cv2' has no attribute %r"

# Each case starts from site7.jpg with one breaker region (100, 50, 200, 120),
# a junction (5, 6, 20, 10) in it, a busway (10, 20, 30, 40) and an earlier
# log site7_ai.txt. (case, how to provoke it, exception type, its text (or a
# check of it), the module's traceback entries)
INSPECTION_FAILURES = [
    ("no cv2", drop("cv2"), NameError, "name 'cv2' is not defined", [W("model =")]),
    ("no breaker network", drop("breaker_net"), NameError, "name 'breaker_net' is not defined", [W("model =")]),
    ("model creation raises", raises("dnn_DetectionModel", RuntimeError, "no CUDA"), RuntimeError, "no CUDA",
     [W("model =")]),
    ("input parameters refused", raises("DetectionModel.setInputParams", ValueError, "scale"), ValueError, "scale",
     [W("model.setInputParams(")]),
    ("name not valid UTF-8", named("site\udcff7.jpg"), UnicodeEncodeError,
     host_error(lambda: "site\udcff7.jpg".encode("utf-8")), [W("frame =")]),
    ("imread raises", raises("imread", RuntimeError, "unreadable"), RuntimeError, "unreadable", [W("frame =")]),
    ("imread missing", drop_from_binding("imread"), AttributeError, NO_SUCH_ATTRIBUTE % "imread", [W("frame =")]),
    ("missing image", missing_image, AttributeError, host_error(lambda: None.copy), [W("outputFrame =")]),
    ("copy raises", raises("Image.copy", MemoryError, "no room for a copy"), MemoryError, "no room for a copy",
     [W("outputFrame =")]),
    ("a name that cannot be split", named(OddName(None)), ValueError, "cannot split", [W("w =")]),
    ("no dot", named("site7"), IndexError, "list index out of range", [W("writeImgFileName =")]),
    ("a stem that cannot name a log", named(OddName([Stem("site7"), "jpg"])), ValueError, "no log name",
     [W("writeLogFileName =")]),
    ("log directory missing", named("absent/site7.jpg"), FileNotFoundError, Errno(errno.ENOENT), [W("with ")]),
    ("detect raises", raises("DetectionModel.detect", RuntimeError, "inference"), RuntimeError, "inference",
     [W("classIds, scores, boxes =")]),
    ("detect gives two values", first_stage_gives(((), ())), ValueError, "need more than 2 values to unpack",
     [W("classIds, scores, boxes =")]),
    ("detect gives one value", first_stage_gives([()]), ValueError, "need more than 1 value to unpack",
     [W("classIds, scores, boxes =")]),
    ("detect gives four values", first_stage_gives(((), (), (), ())), ValueError,
     "too many values to unpack (expected 3)", [W("classIds, scores, boxes =")]),
    ("detect gives an iterator of two", first_stage_gives(lambda: iter([(), ()])), ValueError,
     "need more than 2 values to unpack", [W("classIds, scores, boxes =")]),
    ("class indices not iterable", first_stage_gives((5, (), ())), TypeError,
     host_error(lambda: builtins.zip(5, (), ())), [W("for classId")]),
    ("scores break while iterated", first_stage_gives(lambda: ((0, 0), broken_scores(), ((1, 2, 3, 4),) * 2)),
     RuntimeError, "score stream broke", [W("for classId")]),
    ("empty box", box(()), IndexError, host_error(lambda: ()[0]), [W("x_min =")]),
    ("box of one number", box((100,)), IndexError, host_error(lambda: ()[0]), [W("y_min =")]),
    ("box of two numbers", box((100, 50)), IndexError, host_error(lambda: ()[0]), [W("x_max =")]),
    ("box of three numbers", box((100, 50, 200)), IndexError, host_error(lambda: ()[0]), [W("y_max =")]),
    ("width not addable", box((100, 50, "w", 120)), TypeError, host_error(lambda: 100 + "w"), [W("x_max =")]),
    ("class index without palette entry", box((100, 50, 200, 120), class_id=6), IndexError,
     host_error(lambda: [][0]), [W("cv2.rectangle(")]),
    ("class index not an integer", box((100, 50, 200, 120), class_id="0"), TypeError,
     host_error(lambda: [][str(0)]), [W("cv2.rectangle(")]),
    ("no palette", drop("colorList"), NameError, "name 'colorList' is not defined", [W("cv2.rectangle(")]),
    ("box drawing raises", raises("rectangle", RuntimeError, "bad image"), RuntimeError, "bad image",
     [W("cv2.rectangle(")]),
    ("class index without label", box((100, 50, 200, 120), class_id=2), IndexError, host_error(lambda: [][0]),
     [W("text =")]),
    ("score not a number", box((100, 50, 200, 120), score="high"), TypeError,
     host_error(lambda: "%s: %.2f" % ("breaker", "high")), [W("text =")]),
    ("label drawing raises", raises("putText", RuntimeError, "no font"), RuntimeError, "no font", [W("cv2.putText(")]),
    ("font constant missing", drop_from_binding("FONT_HERSHEY_SIMPLEX"), AttributeError,
     NO_SUCH_ATTRIBUTE % "FONT_HERSHEY_SIMPLEX", [W("cv2.putText(")]),
    ("top cannot be moved up", box((100, "top", 200, "s")), TypeError, host_error(lambda: "top" - 5),
     [W("cv2.putText(")]),
    ("record cannot be formatted", box((100, 50, 200, 120), score=unformattable(0.87)), ValueError,
     "no text form for this score", [W('fp.write("')]),
    ("record cannot be encoded", box((100, 50, 200, 120), score=unencodable(0.87)), UnicodeEncodeError,
     write_error("breaker\t\ud800\t100,50,300,170\n"), [W('fp.write("')]),
    ("disk full at a first-stage record",
     both(box((100, 50, 200, 120), score=long_text(0.87)), at_detection("breaker", lambda ctx: ctx.limit.apply())),
     OSError, Errno(errno.EFBIG), [W('fp.write("')]),
    ("crop cannot be cut", raises("Image.__getitem__", RuntimeError, "no view"), RuntimeError, "no view",
     [W("boximg =")]),
    ("no junction_model", drop("junction_model"), NameError, "name 'junction_model' is not defined",
     [W("outputLog += junction_model(")]),
    ("junction detection raises", raises("DetectionModel.detect", RuntimeError, "crop too small",
                                         detector="junction"),
     RuntimeError, "crop too small",
     [W("outputLog += junction_model("), entry("junction_model", "classIds, scores, boxes =")]),
    ("second region's junction drawing raises",
     both(TWO_REGIONS, raises("rectangle", RuntimeError, "bad crop", nth=4)),
     RuntimeError, "bad crop", [W("outputLog += junction_model("), entry("junction_model", "cv2.rectangle(")]),
    ("junction_model gives no list", replace("junction_model", None), TypeError,
     host_error(lambda: [].__iadd__(None)), [W("outputLog += junction_model(")]),
    ("no busway_model", drop("busway_model"), NameError, "name 'busway_model' is not defined",
     [W("outputLog += busway_model(")]),
    ("busway detection raises", raises("DetectionModel.detect", RuntimeError, "busway", detector="busway"),
     RuntimeError, "busway", [W("outputLog += busway_model("), entry("busway_model", "classIds, scores, boxes =")]),
    ("busway label raises", raises("putText", RuntimeError, "busway label", nth=2), RuntimeError, "busway label",
     [W("outputLog += busway_model("), entry("busway_model", "cv2.putText(")]),
    ("boxes without a length", first_stage_gives(((), (), iter(()))), TypeError,
     host_error(lambda: len(iter(()))), [W("if len(boxes)")]),
    ("no transformer_model", both(NOTHING_FIRST, drop("transformer_model")), NameError,
     "name 'transformer_model' is not defined", [W("outputLog += transformer_model(")]),
    ("transformer detection raises",
     both(NOTHING_FIRST, raises("DetectionModel.detect", RuntimeError, "hot", detector="transformer")),
     RuntimeError, "hot",
     [W("outputLog += transformer_model("), entry("transformer_model", "classIds, scores, boxes =")]),
    ("no fan_model", both(NOTHING_FIRST, drop("fan_model")), NameError, "name 'fan_model' is not defined",
     [W("outputLog += fan_model(")]),
    ("fan detection raises", both(NOTHING_FIRST, raises("DetectionModel.detect", RuntimeError, "fan",
                                                        detector="fan")),
     RuntimeError, "fan", [W("outputLog += fan_model("), entry("fan_model", "classIds, scores, boxes =")]),
    ("a gathered record is no text", replace("junction_model", [5]), TypeError, write_error(5), [W("fp.write(i)")]),
    ("a gathered record cannot be encoded", replace("junction_model", ["\ud800\n"]), UnicodeEncodeError,
     write_error("\ud800\n"), [W("fp.write(i)")]),
    ("disk full at a gathered record",
     both(lambda ctx: ctx.standin.detections.__setitem__("junction", ctx.standin.found((0, long_text(0.7), (1, 2, 3, 4)))),
          at_detection("busway", lambda ctx: ctx.limit.apply())),
     OSError, Errno(errno.EFBIG), [W("fp.write(i)")]),
    ("disk full at the flush", at_detection("busway", lambda ctx: ctx.limit.apply()), OSError, Errno(errno.EFBIG),
     [W("fp.flush()")]),
    ("log name taken by a directory", log_is_a_directory, IsADirectoryError, Errno(errno.EISDIR), [W("fp.close()")]),
    ("imwrite raises", raises("imwrite", RuntimeError, "no encoder"), RuntimeError, "no encoder", [W("write_image(")]),
    ("imwrite reports failure", lambda ctx: setattr(ctx.standin, "imwrite_result", False), OSError,
     Mentions("site7_ai.jpg"), [W("write_image(")]),
    ("cv2 gone before the image is written",
     both(lambda ctx: ctx.standin.detections.__setitem__("busway", ctx.standin.nothing()),
          at_detection("busway", lambda ctx: delattr(ctx.talvaro, "cv2")),
          expect_log(FULL_LOG[:FULL_LOG.index(b"busway")])),
     NameError, "name 'cv2' is not defined", [W("write_image(")]),
]


class Context:
    def __init__(self, **kwargs):
        vars(self).update(kwargs)


def fail_inspection(implementation, standin, world, monkeypatch, provoke, kind, entries_of):
    """Provokes one case of INSPECTION_FAILURES on `implementation` (the
    module or its listing run as Python); returns the failure after checking
    its traceback entries and what the folder holds afterwards."""
    (world.path / "site7_ai.txt").write_bytes(EARLIER_LOG)
    standin.detections["breaker"] = standin.found((0, 0.87, (100, 50, 200, 120)))
    standin.detections["junction"] = standin.found((0, 0.73, (5, 6, 20, 10)))
    standin.detections["busway"] = standin.found((0, 0.95, (10, 20, 30, 40)))
    ctx = Context(talvaro=implementation, standin=standin, world=world, path=world.path, monkeypatch=monkeypatch,
                  limit=SizeLimit(), filename="site7.jpg", log=FULL_LOG)
    provoke(ctx)
    before = tree(world.path)
    try:
        with pytest.raises(kind) as raised:
            implementation.webcam_detect(ctx.filename)
    finally:
        ctx.limit.lift()

    failure = raised.value
    assert type(failure) is kind
    entries = entries_of(failure)
    line = entries[0][1]
    if line <= line_of("webcam_detect", "with "):
        assert standin.calls("DetectionModel.detect") == []
    if line < line_of("webcam_detect", "write_image("):
        # the earlier log keeps its content, nothing else is left behind
        assert tree(world.path) == before
        assert standin.calls("imwrite") == []
    else:
        assert tree(world.path) == dict(before, **{"site7_ai.txt": ctx.log})
    return failure, entries


@pytest.mark.parametrize("case, provoke, kind, text, entries", INSPECTION_FAILURES,
                         ids=[c[0] for c in INSPECTION_FAILURES])
def test_a_failing_statement_of_webcam_detect_names_its_line(talvaro, standin, world, monkeypatch, case, provoke,
                                                             kind, text, entries):
    failure, found = fail_inspection(talvaro, standin, world, monkeypatch, provoke, kind, module_entries)
    if isinstance(text, str):
        assert str(failure) == text
    else:
        text.check(failure)
    assert found == entries


@pytest.mark.parametrize("case, provoke, kind, text, entries", INSPECTION_FAILURES,
                         ids=[c[0] for c in INSPECTION_FAILURES])
def test_the_listing_fails_each_inspection_case_at_the_modules_lines(listing, standin, world, monkeypatch, case,
                                                                     provoke, kind, text, entries):
    # every line the module names is that of the statement it implements,
    # and the listing leaves the folder as the module does
    assert fail_inspection(listing, standin, world, monkeypatch, provoke, kind, entries_of)[1] == entries


# Statements that can fail only when memory runs out.
INSPECTION_MEMORY_ONLY = ("classes =", "outputLog =", "for i ")


def test_every_statement_of_webcam_detect_that_can_fail_has_a_failing_case():
    memory_only = {line_of("webcam_detect", statement) for statement in INSPECTION_MEMORY_ONLY}
    assert statement_lines("webcam_detect") - memory_only == {c[4][0][1] for c in INSPECTION_FAILURES}


def test_a_log_directory_removed_during_the_inspection_fails_the_replacement(talvaro, standin, world):
    (world.path / "shots").mkdir()
    standin.images["shots/site7.jpg"] = world.frame
    standin.detections["breaker"] = standin.found((0, 0.87, (100, 50, 200, 120)))

    def remove(call):
        if kind_of(call) == "busway":
            shutil.rmtree(str(world.path / "shots"))

    standin.failures["DetectionModel.detect"] = remove
    with pytest.raises(FileNotFoundError) as raised:
        talvaro.webcam_detect("shots/site7.jpg")
    assert module_entries(raised.value) == [W("fp.close()")]
    assert tree(world.path) == {}
    assert standin.calls("imwrite") == []


def test_a_false_imwrite_names_the_image_after_the_log_is_complete(talvaro, standin, world):
    (world.path / "shots").mkdir()
    standin.images["shots/site7.png"] = world.frame
    standin.detections["busway"] = standin.found((0, 0.95, (10, 20, 30, 40)))
    standin.imwrite_result = False
    with pytest.raises(OSError) as raised:
        talvaro.webcam_detect("shots/site7.png")
    assert "shots/site7_ai.png" in str(raised.value)
    assert module_entries(raised.value) == [W("write_image(")]
    assert tree(world.path) == {"shots": "<dir>", "shots/site7_ai.txt": b"busway\t0.95\t10,20,40,60\n"}


@pytest.mark.parametrize("how", ["false", "raises"])
def test_an_image_that_is_not_written_leaves_the_earlier_one_and_no_hidden_file(talvaro, standin, world, how):
    (world.path / "site7_ai.jpg").write_bytes(b"an earlier image\n")
    if how == "false":
        standin.imwrite_result = False
    else:
        standin.failures["imwrite"] = RuntimeError("no encoder")
    with pytest.raises((OSError, RuntimeError)) as raised:
        talvaro.webcam_detect("site7.jpg")
    if how == "false":
        # a plain sentence that names the image, never the hidden file
        assert type(raised.value) is OSError
        assert str(raised.value) == "could not write the annotated image 'site7_ai.jpg'"
        assert raised.value.filename is None
    assert module_entries(raised.value) == [W("write_image(")]
    assert tree(world.path) == {"site7_ai.txt": b"", "site7_ai.jpg": b"an earlier image\n"}


def test_every_inspection_takes_new_hidden_names(talvaro, standin, world):
    logs, images = [], []

    def note_log(call):
        if kind_of(call) == "busway":
            logs.extend(name for name in os.listdir(".") if name.startswith(".talvaro-"))

    standin.failures["DetectionModel.detect"] = note_log
    standin.failures["imwrite"] = lambda call: images.append(call.args[0])
    for _ in range(20):
        talvaro.webcam_detect("site7.jpg")
    assert len(set(logs)) == len(logs) == 20 and len(set(images)) == len(images) == 20
    assert all(HiddenBeside("site7_ai.txt", ".tmp").matches(name) for name in logs)
    assert all(HiddenBeside("site7_ai.jpg").matches(name) for name in images)
    assert sorted(os.listdir(".")) == ["site7_ai.jpg", "site7_ai.txt"]


def test_a_name_the_binding_cannot_open_is_refused_before_imread(talvaro, standin, world):
    # os.listdir spells the undecodable bytes of a file name as lone surrogates
    name = os.fsdecode(b"site\xff7.jpg")
    world.image(name)
    with pytest.raises(UnicodeEncodeError) as raised:
        talvaro.webcam_detect(name)
    assert module_entries(raised.value) == [W("frame =")]
    assert [c.name for c in standin.journal] == ["dnn_DetectionModel", "DetectionModel.setInputParams"]
    assert tree(world.path) == {}
