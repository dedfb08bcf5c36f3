"""The procedures on the real binding and the hand-made networks: what each
finds in a painted picture, what it draws, pixel for pixel, and what it
records; and the inspection's result files."""

import os
import shutil
import types

import numpy as np
import pytest

import cv2
import make_yard
from talvaro_dev import demo_networks, painting
from talvaro_inspect.module import result_names

from support import paths
from support.drawing import COLOUR, FONT, draw_detection
from support.listed import entry
from support.python import module_entries

PROCEDURE = {"fan": "fan_model", "busway": "busway_model", "transformer": "transformer_model"}


def corners(box, dx=0, dy=0):
    left, top, width, height = box
    return left + dx, top + dy, left + width + dx, top + height + dy


def record(word, box, dx=0, dy=0):
    return "%s\t%s\t%d,%d,%d,%d\n" % ((word, demo_networks.EXPECTED[word]) + corners(box, dx, dy))


def draw(image, word, box, dx=0, dy=0):
    """What a detection of `word` draws, by the drawing rules: its box, and
    for all but junctions its label above it."""
    draw_detection(image, word, corners(box, dx, dy), float(demo_networks.EXPECTED[word]))


@pytest.mark.parametrize("kind", sorted(PROCEDURE))
@pytest.mark.parametrize("row, col", [(2, 3), (12, 0), (6, 12)])
def test_a_component_finds_draws_and_records_its_target(talvaro, kind, row, col):
    image = painting.cell(painting.canvas(), kind, row, col)
    original = image.copy()
    drawn = image.copy()
    records = getattr(talvaro, PROCEDURE[kind])(image, drawn)
    box = demo_networks.expected_box(kind, row, col)
    assert records == [record(kind, box)]
    expected = original.copy()
    draw(expected, kind, box)
    assert np.array_equal(drawn, expected)
    assert np.array_equal(image, original)


@pytest.mark.parametrize("kind", sorted(PROCEDURE))
def test_a_component_ignores_every_other_colour(talvaro, kind):
    image = painting.canvas()
    for i, other in enumerate(k for k in demo_networks.COLOURS if k != kind):
        painting.cell(image, other, 2 * i, 2 * i)
    drawn = image.copy()
    assert getattr(talvaro, PROCEDURE[kind])(image, drawn) == []
    assert np.array_equal(drawn, image)


def test_a_component_detects_on_its_first_image_and_draws_into_its_second(talvaro):
    target = painting.cell(painting.canvas(), "fan", 4, 4)
    blank = painting.canvas()
    drawn_on = blank.copy()
    assert talvaro.fan_model(target, drawn_on) == [record("fan", demo_networks.expected_box("fan", 4, 4))]
    expected = blank.copy()
    draw(expected, "fan", demo_networks.expected_box("fan", 4, 4))
    assert np.array_equal(drawn_on, expected)
    # the same picture as both: detection sees it before anything is drawn
    same = target.copy()
    assert talvaro.fan_model(same, same) == [record("fan", demo_networks.expected_box("fan", 4, 4))]


def test_several_detections_come_in_detector_order_and_draw_over_each_other(talvaro):
    image = painting.canvas()
    cells = [(1, 1), (1, 2), (7, 9)]
    for cell in cells:
        painting.cell(image, "busway", *cell)
    drawn = image.copy()
    records = talvaro.busway_model(image, drawn)
    model = cv2.dnn_DetectionModel(talvaro.busway_net)
    model.setInputParams(scale=1 / 255, size=(416, 416), swapRB=True)
    _, _, boxes = model.detect(image, confThreshold=0.9, nmsThreshold=0.4)
    order = [tuple(int(v) for v in b) for b in boxes]
    assert sorted(order) == sorted(demo_networks.expected_box("busway", *c) for c in cells)
    assert records == [record("busway", b) for b in order]
    expected = image.copy()
    for b in order:
        draw(expected, "busway", b)
    assert np.array_equal(drawn, expected)


def junction_scene(left=120, top=54, a=5, b=6, size=52):
    """A picture with a junction square inside a crop of `size` pixels at
    (left, top): the square fills cell (b, a) of the crop's grid."""
    image = painting.canvas()
    x0, y0, x1, y1 = painting.cell_rect(b, a, size, size)
    painting.fill(image, (left + x0, top + y0, left + x1, top + y1), demo_networks.COLOURS["junction"])
    return image, demo_networks.expected_box("junction", b, a, size, size)


def test_junction_model_shifts_its_boxes_and_records_by_its_offsets(talvaro):
    image, box = junction_scene(left=120, top=54)
    original = image.copy()
    crop = image[54:106, 120:172]
    records = talvaro.junction_model(crop, image, 120, 54)
    assert records == [record("junction", box, 120, 54)]
    expected = original.copy()
    draw(expected, "junction", box, 120, 54)
    assert np.array_equal(image, expected)


def test_junction_model_with_zero_offsets_keeps_the_detector_coordinates(talvaro):
    image, box = junction_scene(left=0, top=0, size=416)
    original = image.copy()
    assert talvaro.junction_model(image, image, 0, 0) == [record("junction", box)]
    expected = original.copy()
    draw(expected, "junction", box)
    assert np.array_equal(image, expected)


def test_the_score_field_is_the_binding_scores_own_text_unrounded(talvaro, tmp_path, monkeypatch):
    # A fan network whose score has more digits than the label shows.
    monkeypatch.setitem(demo_networks.CLASS_LOGITS, "fan", 2.5)
    cfg, weights = str(tmp_path / "fan.cfg"), str(tmp_path / "fan.weights")
    demo_networks.single_network("fan").write(cfg, weights)
    monkeypatch.setattr(talvaro, "fan_net", cv2.dnn.readNetFromDarknet(cfg, weights))
    image = painting.cell(painting.canvas(), "fan", 3, 3)
    drawn = image.copy()
    (line,) = talvaro.fan_model(image, drawn)
    model = cv2.dnn_DetectionModel(talvaro.fan_net)
    model.setInputParams(scale=1 / 255, size=(416, 416), swapRB=True)
    _, scores, _ = model.detect(image, confThreshold=0.9, nmsThreshold=0.4)
    assert type(scores[0]) is np.float32
    field = line.split("\t")[1]
    assert field == str(scores[0]) == str(np.float32(demo_networks.predicted_score("fan")))
    assert len(field) > 4 and float(field) != round(float(field), 2)
    expected = image.copy()
    box = demo_networks.expected_box("fan", 3, 3)
    cv2.rectangle(expected, corners(box)[:2], corners(box)[2:], COLOUR["fan"], 3)
    cv2.putText(expected, "fan: %.2f" % scores[0], (box[0], box[1] - 5), FONT, 0.35, COLOUR["fan"], 1)
    assert np.array_equal(drawn, expected)


# ---- the inspection ---------------------------------------------------------

def first_stage_order(talvaro, image):
    """The first stage's detections in the detector's own order."""
    model = cv2.dnn_DetectionModel(talvaro.breaker_net)
    model.setInputParams(scale=1 / 255, size=(416, 416), swapRB=True)
    class_ids, _, boxes = model.detect(image, confThreshold=0.6, nmsThreshold=0.4)
    return [(("breaker", "mc")[int(c)], tuple(int(v) for v in b)) for c, b in zip(class_ids, boxes)]


def inspect(talvaro, directory, image, name="site7.png"):
    path = os.path.join(str(directory), name)
    assert cv2.imwrite(path, image)
    talvaro.webcam_detect(path)
    stem, extension = os.path.splitext(path)
    with open(stem + "_ai.txt") as f:
        log = f.read()
    return log, cv2.imread(stem + "_ai" + extension)


def test_an_inspection_writes_the_predicted_log_and_image(talvaro, tmp_path):
    image = painting.canvas()
    breakers = {"breaker": (3, 2), "mc": (3, 8)}
    junctions = {}
    for word, (row, col) in breakers.items():
        painting.cell(image, word, row, col)
        left, top, width, height = painting.breaker_box(image, row, col)
        x0, y0, x1, y1 = painting.cell_rect(7, 4, width, height)
        painting.fill(image, (left + x0, top + y0, left + x1, top + y1), demo_networks.COLOURS["junction"])
        junctions[word] = (demo_networks.expected_box("junction", 7, 4, width, height), left, top)
    painting.cell(image, "busway", 10, 5)
    painting.cell(image, "transformer", 11, 1)  # not looked for: the first stage found something
    painting.cell(image, "fan", 11, 11)

    first = first_stage_order(talvaro, image)
    assert sorted(w for w, _ in first) == ["breaker", "mc"]
    assert dict(first) == {w: demo_networks.expected_box("breaker", *rc) for w, rc in breakers.items()}

    log, annotated = inspect(talvaro, tmp_path, image)

    expected_log = [record(word, box) for word, box in first]
    expected_log += [record("junction", *junctions[word]) for word, _ in first]
    expected_log += [record("busway", demo_networks.expected_box("busway", 10, 5))]
    assert log == "".join(expected_log)

    expected = image.copy()
    for word, box in first:
        draw(expected, word, box)
        jbox, left, top = junctions[word]
        draw(expected, "junction", jbox, left, top)
    draw(expected, "busway", demo_networks.expected_box("busway", 10, 5))
    assert np.array_equal(annotated, expected)


def test_without_a_first_stage_detection_transformer_and_fan_follow_busway(talvaro, tmp_path):
    image = painting.canvas()
    for kind, cell in (("fan", (1, 1)), ("transformer", (5, 7)), ("busway", (9, 3))):
        painting.cell(image, kind, *cell)
    log, annotated = inspect(talvaro, tmp_path, image)
    assert log == "".join([record("busway", demo_networks.expected_box("busway", 9, 3)),
                           record("transformer", demo_networks.expected_box("transformer", 5, 7)),
                           record("fan", demo_networks.expected_box("fan", 1, 1))])
    expected = image.copy()
    for kind, cell in (("busway", (9, 3)), ("transformer", (5, 7)), ("fan", (1, 1))):
        draw(expected, kind, demo_networks.expected_box(kind, *cell))
    assert np.array_equal(annotated, expected)


def test_an_inspection_that_finds_nothing_leaves_an_empty_log_and_the_image(talvaro, tmp_path):
    image = painting.canvas()
    log, annotated = inspect(talvaro, tmp_path, image)
    assert log == ""
    assert np.array_equal(annotated, image)
    assert sorted(os.listdir(tmp_path)) == ["site7.png", "site7_ai.png", "site7_ai.txt"]


# ---- the four places where the results must not go astray -------------------

class ShiftedBinding(types.ModuleType):
    """The real binding, except that the first stage reports its boxes
    `shift` pixels further left and up, as detectors do at an image's edge."""

    def __init__(self, shift, breaker_net):
        super().__init__("cv2")
        self.__dict__.update({k: getattr(cv2, k) for k in dir(cv2) if not k.startswith("__")})
        real_model = cv2.dnn_DetectionModel

        class Model:
            def __init__(self, net):
                self.model = real_model(net)
                self.shifted = net is breaker_net

            def setInputParams(self, **kwargs):
                return self.model.setInputParams(**kwargs)

            def detect(self, image, **kwargs):
                ids, scores, boxes = self.model.detect(image, **kwargs)
                if self.shifted and len(boxes):
                    boxes = boxes.copy()
                    boxes[:, :2] -= shift
                    boxes[:, 2:] += shift
                return ids, scores, boxes

        self.dnn_DetectionModel = Model


def test_a_box_starting_left_of_and_above_the_image_still_gets_its_junctions(talvaro, tmp_path, monkeypatch):
    # A breaker in the top-left cell, reported 10 pixels further left and up
    # than the detector's own (clamped) box: from (-10, -10) to (52, 52).
    image = painting.cell(painting.canvas(), "breaker", 0, 0)
    assert demo_networks.expected_box("breaker", 0, 0) == (0, 0, 52, 52)
    x0, y0, x1, y1 = painting.cell_rect(6, 6, 52, 52)
    painting.fill(image, (x0, y0, x1, y1), demo_networks.COLOURS["junction"])
    junction = demo_networks.expected_box("junction", 6, 6, 52, 52)
    monkeypatch.setattr(talvaro, "cv2", ShiftedBinding(10, talvaro.breaker_net))

    log, annotated = inspect(talvaro, tmp_path, image)

    # the crop is the 52x52 pixels of the box that lie in the picture
    assert log == ("breaker\t0.87\t-10,-10,52,52\n" + record("junction", junction))
    expected = image.copy()
    draw(expected, "breaker", (-10, -10, 62, 62))
    draw(expected, "junction", junction)
    assert np.array_equal(annotated, expected)


def test_an_empty_crop_is_what_the_binding_refuses(talvaro):
    # Counted from the far edge, the bounds of that box give an empty crop,
    # on which the real junction detector raises: the inspection would end.
    image = painting.canvas()
    empty = image[-10:42, -10:42]
    assert empty.shape[:2] == (0, 0)
    with pytest.raises(cv2.error) as failure:
        talvaro.junction_model(empty, image, -10, -10)
    assert module_entries(failure.value) == [entry("junction_model", "classIds, scores, boxes =")]


def test_a_name_relative_to_the_current_directory_keeps_its_results_next_to_it(talvaro, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert cv2.imwrite("site7.jpg", painting.cell(painting.canvas(), "busway", 2, 2))
    talvaro.webcam_detect("./site7.jpg")
    assert sorted(os.listdir(tmp_path)) == ["site7.jpg", "site7_ai.jpg", "site7_ai.txt"]
    assert open("site7_ai.txt").read() == record("busway", demo_networks.expected_box("busway", 2, 2))


# The naming rule of the inspector's package (used by the batch tool, the
# demo and these tests) against the module: (photograph, the result names
# the rule gives, whether the module gets as far as writing the image).
RESULT_NAMES = [
    ("site7.jpg", ("site7_ai.jpg", "site7_ai.txt"), True),
    ("SITE7.JPG", ("SITE7_ai.JPG", "SITE7_ai.txt"), True),
    ("site7.final.jpg", ("site7.final_ai.jpg", "site7.final_ai.txt"), True),
    (".jpg", ("_ai.jpg", "_ai.txt"), True),
    ("d.v2/site7.png", ("d.v2/site7_ai.png", "d.v2/site7_ai.txt"), True),
    # no extension for the image's encoder: the log is written, then the image fails
    ("site7.", ("site7_ai.", "site7_ai.txt"), False),
    # no "." in the base name: no result names, the inspection fails before writing
    ("d.v2/IMG_0042", None, False),
]


@pytest.mark.parametrize("name, names, image_written", RESULT_NAMES, ids=[case[0] for case in RESULT_NAMES])
def test_result_names_are_the_files_the_module_writes(talvaro, tmp_path, name, names, image_written):
    photograph = tmp_path / name
    photograph.parent.mkdir(exist_ok=True)
    ok, data = cv2.imencode(".png", painting.cell(painting.canvas(), "busway", 2, 2))
    photograph.write_bytes(data.tobytes())
    given = result_names(str(photograph))
    assert given == (None if names is None else tuple(str(tmp_path / n) for n in names))
    if image_written:
        talvaro.webcam_detect(str(photograph))
    else:
        with pytest.raises((cv2.error, IndexError)):
            talvaro.webcam_detect(str(photograph))
    written = {str(path) for path in tmp_path.rglob("*") if path.is_file() and path != photograph}
    expected = set(given) if image_written else set(given[1:]) if given else set()
    assert written == expected


def test_a_failing_inspection_keeps_the_earlier_log(talvaro, tmp_path, monkeypatch):
    image = painting.cell(painting.canvas(), "breaker", 4, 4)
    log, _ = inspect(talvaro, tmp_path, image)
    assert log.startswith("breaker\t0.87\t")
    before = sorted(os.listdir(tmp_path))
    monkeypatch.setattr(talvaro, "colorList", [])
    with pytest.raises(IndexError) as failure:
        talvaro.webcam_detect(str(tmp_path / "site7.png"))
    assert module_entries(failure.value) == [entry("webcam_detect", "cv2.rectangle(")]
    assert sorted(os.listdir(tmp_path)) == before
    assert (tmp_path / "site7_ai.txt").read_text() == log


def test_an_image_that_cannot_be_written_is_an_error_after_a_complete_log(talvaro, tmp_path):
    image = painting.cell(painting.canvas(), "busway", 2, 2)
    path = tmp_path / "site7.png"
    assert cv2.imwrite(str(path), image)
    (tmp_path / "site7_ai.png").mkdir()  # the name is taken by a directory
    assert cv2.imwrite(str(tmp_path / "site7_ai.png"), image) is False
    with pytest.raises(OSError) as failure:
        talvaro.webcam_detect(str(path))
    assert "site7_ai.png" in str(failure.value)
    assert failure.value.filename == str(tmp_path / "site7_ai.png")
    assert module_entries(failure.value) == [entry("webcam_detect", "write_image(")]
    assert (tmp_path / "site7_ai.txt").read_text() == record("busway", demo_networks.expected_box("busway", 2, 2))


# ---- real photographs ---------------------------------------------------------

PHOTO = os.path.join(paths.TESTS, "fixtures", "photos", "grace_hopper.jpg")


def drawn_mask(shape, log):
    """Where an inspection may have drawn: every logged box widened by its
    line, and the band above it where its label goes."""
    mask = np.zeros(shape[:2], bool)
    for line in log.splitlines():
        word, _, box = line.split("\t")
        left, top, right, bottom = (int(v) for v in box.split(","))
        margin = 2
        mask[max(0, top - margin):bottom + margin + 1, max(0, left - margin):right + margin + 1] = True
        if word != "junction":
            mask[max(0, top - 18):max(0, top), max(0, left):left + 120] = True
    return mask


@pytest.mark.parametrize("extension", [".jpg", ".png"])
def test_a_real_photograph_is_inspected_end_to_end(talvaro, tmp_path, extension):
    photo = cv2.imread(PHOTO)
    assert photo is not None and photo.shape == (600, 512, 3)
    # The photograph as it is, with a breaker, a junction and a busway
    # painted into it, so that the detectors find something in it too.
    painted = photo.copy()
    left, top, width, height = painting.breaker_box(painted, 8, 4)
    painting.cell(painted, "breaker", 8, 4)
    x0, y0, x1, y1 = painting.cell_rect(6, 6, width, height)
    painting.fill(painted, (left + x0, top + y0, left + x1, top + y1), demo_networks.COLOURS["junction"])
    painting.cell(painted, "busway", 2, 10)
    for name, picture in (("photo", photo), ("painted", painted)):
        path = str(tmp_path / (name + extension))
        if extension == ".jpg" and name == "photo":
            shutil.copy(PHOTO, path)  # the photograph's own file, not re-encoded
        else:
            assert cv2.imwrite(path, picture)
        read = cv2.imread(path)
        talvaro.webcam_detect(path)
        with open(str(tmp_path / (name + "_ai.txt"))) as f:
            log = f.read()
        annotated = cv2.imread(str(tmp_path / (name + "_ai" + extension)))
        assert annotated.shape == read.shape
        words = [line.split("\t")[0] for line in log.splitlines()]
        if name == "photo":
            assert words == []
        elif extension == ".png":
            assert words == ["breaker", "junction", "busway"]
        else:  # the JPEG encoder may wash out the 4-pixel junction square
            assert words[0] == "breaker" and words[-1] == "busway"
            assert set(words[1:-1]) <= {"junction"}
        outside = ~drawn_mask(read.shape, log)
        difference = np.abs(annotated.astype(int) - read.astype(int))[outside]
        if extension == ".png":
            assert difference.max() == 0
        else:  # written again as JPEG: the encoder's own error only
            assert difference.mean() < 2.0
        inside = ~outside
        if inside.any():
            assert (np.abs(annotated.astype(int) - read.astype(int))[inside] > 40).any()


def test_the_yard_sample_gives_its_drawn_layout(talvaro, tmp_path):
    photo = str(tmp_path / "yard3.jpg")
    shutil.copy(os.path.join(paths.REPO, "demo", "sample", "yard3.jpg"), photo)
    talvaro.webcam_detect(photo)
    expected = ["%s\t%s\t%d,%d,%d,%d" % (label, score, left, top, left + width, top + height)
                for _, label, left, top, width, height, score in make_yard.expected()]
    assert (tmp_path / "yard3_ai.txt").read_text().splitlines() == expected
