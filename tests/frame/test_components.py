"""The component procedures (fan, busway, transformer) and the junction
procedure on the recording stand-in: the calls they make into the binding,
the records they return and where they fail."""

import builtins
import collections

import pytest

from support.journal import assert_journal, call, host_error, set_up_calls
from support.listed import entry
from support.python import module_entries
from talvaro_dev.listing import entries_of, line_of, statement_lines


Component = collections.namedtuple("Component", "name kind net entry colour")

FAN = Component("fan_model", "fan", "fan_net", 5, (200, 190, 60))
BUSWAY = Component("busway_model", "busway", "busway_net", 4, (255, 255, 0))
TRANSFORMER = Component("transformer_model", "transformer", "transformer_net", 3, (0, 255, 255))
COMPONENTS = [FAN, BUSWAY, TRANSFORMER]

JUNCTION_COLOUR = (255, 0, 0)




class ClassIndex:
    """A class index that breaks whatever reads it."""

    def __init__(self, n):
        self.n = n

    def _read(self, *args):
        raise AssertionError("the class index %d was read" % self.n)

    __index__ = __int__ = __float__ = __bool__ = __hash__ = __format__ = __str__ = _read
    __eq__ = __lt__ = __gt__ = __add__ = __radd__ = _read

    def __repr__(self):
        return "ClassIndex(%d)" % self.n


class Unformattable(float):
    """A score that the label takes but that has no text form for the record."""

    def __str__(self):
        raise ValueError("no text form for this score")

    def __format__(self, how):
        return str(self)


class Reads:
    """A box that gives its four numbers a limited number of times."""

    def __init__(self, numbers, allowed):
        self.numbers = numbers
        self.allowed = allowed

    def __getitem__(self, index):
        if self.allowed == 0:
            raise LookupError("box read once too often")
        self.allowed -= 1
        return self.numbers[index]


@pytest.fixture()
def models(standin):
    """Every detection model the procedures make, in order."""
    made = []

    def make(call):
        made.append(standin.DetectionModel(*call.args))
        return made[-1]

    standin.failures["dnn_DetectionModel"] = make
    return made


def drawing_calls(image, colour, font, left, top, right, bottom, label):
    return [
        call("rectangle", image, (left, top), (right, bottom), color=colour, thickness=3),
        call("putText", image, label, (left, top - 5), font, 0.35, color=colour, thickness=1),
    ]


# --- the component procedures -------------------------------------------------

@pytest.mark.parametrize("component", COMPONENTS, ids=lambda c: c.name)
def test_a_component_that_finds_nothing_only_detects(talvaro, standin, models, component):
    ori, new = standin.Image(40, 60, "ori"), standin.Image(40, 60, "new")
    assert getattr(talvaro, component.name)(ori, new) == []
    net = getattr(talvaro, component.net)
    assert [m.net for m in models] == [net]
    assert_journal(standin.journal, set_up_calls(net, models[0], ori, 0.9))


# (detector box, score, label text, record corners)
DETECTIONS = [
    ((10, 20, 100, 50), 0.97, "0.97", (10, 20, 110, 70)),
    # a top edge above y 5 puts the label origin at a negative y
    ((0, 3, 7, 9), 0.9731, "0.97", (0, 3, 7, 12)),
    # neither rounded nor clamped
    ((-4.5, 7.25, 10, 0.5), 0.999, "1.00", (-4.5, 7.25, 5.5, 7.75)),
]


@pytest.mark.parametrize("component", COMPONENTS, ids=lambda c: c.name)
def test_every_detection_is_drawn_and_recorded_in_detector_order(talvaro, standin, models, component):
    ori, new = standin.Image(100, 200, "ori"), standin.Image(100, 200, "new")
    standin.detections[component.kind] = standin.found(
        *[(ClassIndex(n), score, box) for n, (box, score, _, _) in enumerate(DETECTIONS)])
    records = getattr(talvaro, component.name)(ori, new)

    expected = set_up_calls(getattr(talvaro, component.net), models[0], ori, 0.9)
    for box, score, shown, (left, top, right, bottom) in DETECTIONS:
        expected += drawing_calls(new, component.colour, standin.FONT_HERSHEY_SIMPLEX, left, top, right, bottom,
                                  "%s: %s" % (component.kind, shown))
    assert_journal(standin.journal, expected)
    assert records == [
        "%s\t%s\t%s,%s,%s,%s\n" % ((component.kind, str(score)) + corners)
        for _, score, _, corners in DETECTIONS
    ]
    assert records[1] == "%s\t0.9731\t0,3,7,12\n" % component.kind


def test_the_shortest_detector_sequence_ends_the_loop(talvaro, standin):
    image = standin.Image(100, 200)
    standin.detections["fan"] = ((0,), (0.95, 0.96), ((1, 2, 3, 4), (5, 6, 7, 8)))
    assert talvaro.fan_model(image, image) == ["fan\t0.95\t1,2,4,6\n"]
    assert len(standin.calls("rectangle")) == 1


@pytest.mark.parametrize("component", COMPONENTS, ids=lambda c: c.name)
def test_network_palette_and_font_are_looked_up_at_each_call(talvaro, standin, models, monkeypatch, component):
    other = standin.Net("other.cfg", "yolov4-%s_1.weights" % component.kind)
    setattr(talvaro, component.net, other)
    talvaro.colorList = ["colour %d" % n for n in range(6)]
    monkeypatch.setattr(standin, "FONT_HERSHEY_SIMPLEX", "font")
    image = standin.Image(100, 200)
    standin.detections[component.kind] = standin.found((0, 0.95, (1, 2, 3, 4)))
    getattr(talvaro, component.name)(image, image)
    assert models[0].net is other
    assert_journal(standin.calls("rectangle", "putText"), drawing_calls(
        image, "colour %d" % component.entry, "font", 1, 2, 4, 6, "%s: 0.95" % component.kind))


@pytest.mark.parametrize("component", COMPONENTS, ids=lambda c: c.name)
def test_the_label_reads_the_palette_again_after_the_box(talvaro, standin, component):
    def repaint(call):
        talvaro.colorList = ["later %d" % n for n in range(6)]

    standin.failures["rectangle"] = repaint
    image = standin.Image(100, 200)
    standin.detections[component.kind] = standin.found((0, 0.95, (1, 2, 3, 4)))
    getattr(talvaro, component.name)(image, image)
    assert standin.calls("rectangle")[0].kwargs[0] == ("color", component.colour)
    assert standin.calls("putText")[0].kwargs[0] == ("color", "later %d" % component.entry)


def test_a_failing_second_detection_keeps_the_first_drawings(talvaro, standin):
    def second_label_fails(call):
        if len(standin.calls("putText")) == 2:
            raise standin.error("cannot draw")

    standin.failures["putText"] = second_label_fails
    image = standin.Image(100, 200)
    standin.detections["fan"] = standin.found((0, 0.95, (1, 2, 3, 4)), (0, 0.91, (5, 6, 7, 8)))
    with pytest.raises(standin.error):
        talvaro.fan_model(image, image)
    assert [(c.name, c.args[1:3]) for c in standin.calls("rectangle", "putText")] == [
        ("rectangle", ((1, 2), (4, 6))), ("putText", ("fan: 0.95", (1, -3))),
        ("rectangle", ((5, 6), (12, 14))), ("putText", ("fan: 0.91", (5, 1)))]


def test_the_unpack_asks_an_iterator_for_no_fifth_item(talvaro, standin):
    given = []

    def results():
        for n in range(6):
            given.append(n)
            yield ()

    standin.detections["fan"] = results()
    image = standin.Image(10, 10)
    with pytest.raises(ValueError, match=r"^too many values to unpack \(expected 3\)$"):
        talvaro.fan_model(image, image)
    assert given == [0, 1, 2, 3]


def broken_scores():
    yield 0.95
    raise RuntimeError("score stream broke")


def drop(name):
    return lambda ctx: delattr(ctx.talvaro, name)


def detects(result):
    """The component's detector gives `result` (or what the function `result` makes)."""
    def setup(ctx):
        ctx.standin.detections[ctx.component.kind] = [result() if callable(result) else result]
    return setup


def one_box(box, score=0.95):
    return detects(((0,), (score,), (box,)))


def fails(name, kind, text):
    def setup(ctx):
        ctx.standin.failures[name] = kind(text)
        one_box((1, 2, 3, 4))(ctx)
    return setup


def in_rectangle(action):
    def setup(ctx):
        ctx.standin.failures["rectangle"] = lambda call: action(ctx)
        one_box((1, 2, 3, 4))(ctx)
    return setup


def without_font(ctx):
    one_box((1, 2, 3, 4))(ctx)
    ctx.monkeypatch.delattr(ctx.standin, "FONT_HERSHEY_SIMPLEX")


def short_palette(ctx):
    ctx.talvaro.colorList = ctx.talvaro.colorList[:ctx.component.entry]
    one_box((1, 2, 3, 4))(ctx)


def without_model_class(ctx):
    ctx.monkeypatch.delattr(ctx.standin, "dnn_DetectionModel")


def cv2_attribute_error(name):
    import cv2

    return "module %r has no attribute %r" % (cv2.__name__, name)


# (case, how to provoke it, exception type, its text (a function of the
# component where it names it), the statement that fails)
COMPONENT_FAILURES = [
    ("no cv2", drop("cv2"), NameError, "name 'cv2' is not defined", "model ="),
    ("no network", lambda ctx: delattr(ctx.talvaro, ctx.component.net), NameError,
     lambda c: "name '%s' is not defined" % c.net, "model ="),
    ("model class missing", without_model_class, AttributeError, cv2_attribute_error("dnn_DetectionModel"), "model ="),
    ("model creation raises", fails("dnn_DetectionModel", RuntimeError, "no CUDA device"), RuntimeError,
     "no CUDA device", "model ="),
    ("input parameters refused", fails("DetectionModel.setInputParams", ValueError, "scale"), ValueError,
     "scale", "model.setInputParams("),
    ("detect raises", fails("DetectionModel.detect", RuntimeError, "inference"), RuntimeError, "inference",
     "classIds, scores, boxes ="),
    ("detect gives two values", detects(((), ())), ValueError, "need more than 2 values to unpack",
     "classIds, scores, boxes ="),
    ("detect gives one value", detects([()]), ValueError, "need more than 1 value to unpack",
     "classIds, scores, boxes ="),
    ("detect gives four values", detects(((), (), (), ())), ValueError, "too many values to unpack (expected 3)",
     "classIds, scores, boxes ="),
    ("detect gives an iterator of two", detects(lambda: iter([(), ()])), ValueError,
     "need more than 2 values to unpack", "classIds, scores, boxes ="),
    ("class indices not iterable", detects((5, (), ())), TypeError,
     host_error(lambda: builtins.zip(5, (), ())), "for "),
    ("scores break while iterated", detects(lambda: ((0, 0), broken_scores(), ((1, 2, 3, 4), (5, 6, 7, 8)))),
     RuntimeError, "score stream broke", "for "),
    ("empty box", one_box(()), IndexError, host_error(lambda: ()[0]), "x_min ="),
    ("box of one number", one_box((1,)), IndexError, host_error(lambda: ()[0]), "y_min ="),
    ("box of two numbers", one_box((1, 2)), IndexError, host_error(lambda: ()[0]), "x_max ="),
    ("box of three numbers", one_box((1, 2, 3)), IndexError, host_error(lambda: ()[0]), "y_max ="),
    ("width not addable", one_box((1, 2, "w", 4)), TypeError, host_error(lambda: 1 + "w"), "x_max ="),
    ("height not addable", one_box((1, 2, 3, None)), TypeError, host_error(lambda: 2 + None), "y_max ="),
    ("no palette", lambda ctx: (drop("colorList")(ctx), one_box((1, 2, 3, 4))(ctx)), NameError,
     "name 'colorList' is not defined", "cv2.rectangle("),
    ("palette without the entry", short_palette, IndexError, host_error(lambda: [][0]), "cv2.rectangle("),
    ("box drawing raises", fails("rectangle", RuntimeError, "bad image"), RuntimeError,
     "bad image", "cv2.rectangle("),
    ("score not a number", one_box((1, 2, 3, 4), "high"), TypeError,
     host_error(lambda: "%s: %.2f" % ("fan", "high")), "text ="),
    ("label drawing raises", fails("putText", RuntimeError, "no font"), RuntimeError, "no font", "cv2.putText("),
    ("font constant missing", without_font, AttributeError, cv2_attribute_error("FONT_HERSHEY_SIMPLEX"),
     "cv2.putText("),
    ("top cannot be moved up", one_box((1, "top", 3, "s")), TypeError, host_error(lambda: "top" - 5), "cv2.putText("),
    ("palette gone after the box", in_rectangle(lambda ctx: delattr(ctx.talvaro, "colorList")), NameError,
     "name 'colorList' is not defined", "cv2.putText("),
    ("cv2 gone after the box", in_rectangle(lambda ctx: delattr(ctx.talvaro, "cv2")), NameError,
     "name 'cv2' is not defined", "cv2.putText("),
    ("record cannot be written", one_box((1, 2, 3, 4), Unformattable(0.95)), ValueError,
     "no text form for this score", "outputLog.append("),
]

# the cases busway_model and transformer_model are put through too
SHIFTED = ["no network", "model creation raises", "detect gives four values", "scores break while iterated",
           "box of two numbers", "palette without the entry", "label drawing raises", "record cannot be written"]


class Context:
    def __init__(self, talvaro, standin, monkeypatch, component):
        self.talvaro, self.standin, self.monkeypatch, self.component = talvaro, standin, monkeypatch, component


def run_failure(talvaro, standin, monkeypatch, component, provoke, kind, text, statement):
    provoke(Context(talvaro, standin, monkeypatch, component))
    image = standin.Image(100, 200)
    with pytest.raises(kind) as raised:
        getattr(talvaro, component.name)(image, image)
    assert type(raised.value) is kind
    assert str(raised.value) == (text(component) if callable(text) else text)
    assert module_entries(raised.value) == [entry(component.name, statement)]


@pytest.mark.parametrize("case, provoke, kind, text, statement", COMPONENT_FAILURES,
                         ids=[c[0] for c in COMPONENT_FAILURES])
def test_a_failing_statement_of_fan_model_names_its_line(talvaro, standin, monkeypatch, case, provoke, kind, text,
                                                         statement):
    run_failure(talvaro, standin, monkeypatch, FAN, provoke, kind, text, statement)


@pytest.mark.parametrize("component", [BUSWAY, TRANSFORMER], ids=lambda c: c.name)
@pytest.mark.parametrize("case, provoke, kind, text, statement", [c for c in COMPONENT_FAILURES if c[0] in SHIFTED],
                         ids=SHIFTED)
def test_busway_and_transformer_fail_at_their_own_lines(talvaro, standin, monkeypatch, component, case, provoke,
                                                        kind, text, statement):
    run_failure(talvaro, standin, monkeypatch, component, provoke, kind, text, statement)


# The listing, run as Python on the stand-in, fails each case at the line the
# module names: every line the module reports is that of the statement it
# implements.

def run_listing_failure(listing, standin, monkeypatch, component, provoke, kind, statement):
    provoke(Context(listing, standin, monkeypatch, component))
    image = standin.Image(100, 200)
    with pytest.raises(kind) as raised:
        getattr(listing, component.name)(image, image)
    assert entries_of(raised.value) == [entry(component.name, statement)]


@pytest.mark.parametrize("component", COMPONENTS, ids=lambda c: c.name)
@pytest.mark.parametrize("case, provoke, kind, text, statement", COMPONENT_FAILURES,
                         ids=[c[0] for c in COMPONENT_FAILURES])
def test_the_listing_fails_each_component_case_at_the_modules_line(listing, standin, monkeypatch, component, case,
                                                                   provoke, kind, text, statement):
    run_listing_failure(listing, standin, monkeypatch, component, provoke, kind, statement)


# Statements of a component or junction_model that can fail only when memory
# runs out.
MEMORY_ONLY = ("outputLog =",)


@pytest.mark.parametrize("component", COMPONENTS, ids=lambda c: c.name)
def test_every_statement_of_a_component_that_can_fail_has_a_failing_case(component):
    cases = {line_of(component.name, statement) for statement in MEMORY_ONLY + tuple(
        c[4] for c in COMPONENT_FAILURES)}
    assert statement_lines(component.name) == cases


# --- junction_model -----------------------------------------------------------

def test_a_junction_crop_with_nothing_found_only_detects(talvaro, standin, models):
    crop, whole = standin.Image(20, 30, "crop"), standin.Image(100, 200, "whole")
    assert talvaro.junction_model(crop, whole, 100, 200) == []
    assert_journal(standin.journal, set_up_calls(talvaro.junction_net, models[0], crop, 0.5))


# (offsets, detections as (box, score), expected corners per detection)
JUNCTION_CASES = [
    ((100, 200), [((5, 6, 20, 10), 0.73)], [(105, 206, 125, 216)]),
    # offsets 0: the detector's own coordinates
    ((0, 0), [((5, 6, 20, 10), 0.73), ((0, 0, 1, 1), 0.5)], [(5, 6, 25, 16), (0, 0, 1, 1)]),
    # a box reaching past the crop is drawn where it lies, offsets need not be whole
    ((-3, 7.5), [((40, -2, 500, 4), 0.6123), ((1, 2, 3, 4), 0.99)], [(37, 5.5, 537, 9.5), (-2, 9.5, 1, 13.5)]),
    # the far corners add left to right: (left + width) + offset
    ((0.3, 0.3), [((0.1, 0.1, 0.2, 0.2), 0.5)], [(0.1 + 0.3, 0.1 + 0.3, 0.1 + 0.2 + 0.3, 0.1 + 0.2 + 0.3)]),
]


@pytest.mark.parametrize("offsets, found, corners", JUNCTION_CASES)
def test_junctions_are_drawn_and_recorded_in_whole_image_coordinates(talvaro, standin, models, offsets, found,
                                                                     corners):
    del talvaro.colorList  # the junction colour is fixed
    crop, whole = standin.Image(20, 30, "crop"), standin.Image(100, 200, "whole")
    standin.detections["junction"] = standin.found(*[(ClassIndex(n), s, b) for n, (b, s) in enumerate(found)])
    records = talvaro.junction_model(crop, whole, *offsets)
    expected = set_up_calls(talvaro.junction_net, models[0], crop, 0.5)
    expected += [call("rectangle", whole, (l, t), (r, b), color=JUNCTION_COLOUR, thickness=1)
                 for l, t, r, b in corners]
    assert_journal(standin.journal, expected)
    assert records == ["junction\t%s\t%s,%s,%s,%s\n" % ((str(s),) + c) for (_, s), c in zip(found, corners)]


def junction_box(box, score=0.73):
    return lambda ctx: ctx.standin.detections.__setitem__("junction", ((0,), (score,), (box,)))


def junction_result(result):
    return lambda ctx: ctx.standin.detections.__setitem__("junction", [result])


def junction_fails(name, kind, text):
    def setup(ctx):
        ctx.standin.failures[name] = kind(text)
        junction_box((5, 6, 20, 10))(ctx)
    return setup


def cv2_gone_after_detection(ctx):
    def detect(call):
        del ctx.talvaro.cv2

    ctx.standin.failures["DetectionModel.detect"] = detect
    junction_box((5, 6, 20, 10))(ctx)


# (case, how to provoke it, exception type, its text, the statement that
# fails; the offsets are 100 and 200 unless the case gives its own)
JUNCTION_FAILURES = [
    ("no cv2", drop("cv2"), NameError, "name 'cv2' is not defined", "model ="),
    ("no network", drop("junction_net"), NameError, "name 'junction_net' is not defined", "model ="),
    ("model creation raises", junction_fails("dnn_DetectionModel", RuntimeError, "no CUDA"), RuntimeError,
     "no CUDA", "model ="),
    ("input parameters refused", junction_fails("DetectionModel.setInputParams", ValueError, "size"), ValueError,
     "size", "model.setInputParams("),
    ("detect raises", junction_fails("DetectionModel.detect", RuntimeError, "crop too small"), RuntimeError,
     "crop too small", "classIds, scores, boxes ="),
    ("detect gives two values", junction_result(((), ())), ValueError, "need more than 2 values to unpack",
     "classIds, scores, boxes ="),
    ("detect gives four values", junction_result([(), (), (), ()]), ValueError,
     "too many values to unpack (expected 3)", "classIds, scores, boxes ="),
    ("class indices not iterable", junction_result(((), None, ())), TypeError,
     host_error(lambda: builtins.zip((), None, ())), "for "),
    ("scores break while iterated", lambda ctx: ctx.standin.detections.__setitem__(
        "junction", ((0, 0), broken_scores(), ((1, 2, 3, 4), (5, 6, 7, 8)))), RuntimeError, "score stream broke",
     "for "),
    ("box of three numbers", junction_box((5, 6, 20)), IndexError, host_error(lambda: ()[0]), "cv2.rectangle("),
    ("empty box", junction_box(()), IndexError, host_error(lambda: ()[0]), "cv2.rectangle("),
    ("offset not addable", lambda ctx: (junction_box((5, 6, 20, 10))(ctx), setattr(ctx, "offsets", ("x", 200))),
     TypeError, host_error(lambda: 5 + "x"), "cv2.rectangle("),
    ("cv2 gone after detection", cv2_gone_after_detection, NameError, "name 'cv2' is not defined", "cv2.rectangle("),
    ("box drawing raises", junction_fails("rectangle", RuntimeError, "bad image"), RuntimeError, "bad image",
     "cv2.rectangle("),
    # the corners are read again for the record
    # (a new box for every run: it counts its reads)
    ("box gives out for the record", lambda ctx: junction_box(Reads((5, 6, 20, 10), 6))(ctx), LookupError,
     "box read once too often", "outputLog.append("),
    ("record cannot be written", junction_box((5, 6, 20, 10), Unformattable(0.73)), ValueError,
     "no text form for this score", "outputLog.append("),
]


def fail_junction(implementation, standin, monkeypatch, provoke, kind):
    """Provokes one case of JUNCTION_FAILURES on `implementation` (the module
    or its listing run as Python) and returns the failure."""
    ctx = Context(implementation, standin, monkeypatch, None)
    ctx.offsets = (100, 200)
    provoke(ctx)
    crop, whole = standin.Image(20, 30, "crop"), standin.Image(100, 200, "whole")
    with pytest.raises(kind) as raised:
        implementation.junction_model(crop, whole, *ctx.offsets)
    return raised.value


@pytest.mark.parametrize("case, provoke, kind, text, statement", JUNCTION_FAILURES,
                         ids=[c[0] for c in JUNCTION_FAILURES])
def test_a_failing_statement_of_junction_model_names_its_line(talvaro, standin, monkeypatch, case, provoke, kind,
                                                              text, statement):
    failure = fail_junction(talvaro, standin, monkeypatch, provoke, kind)
    assert type(failure) is kind
    assert str(failure) == text
    assert module_entries(failure) == [entry("junction_model", statement)]


@pytest.mark.parametrize("case, provoke, kind, text, statement", JUNCTION_FAILURES,
                         ids=[c[0] for c in JUNCTION_FAILURES])
def test_the_listing_fails_each_junction_case_at_the_modules_line(listing, standin, monkeypatch, case, provoke, kind,
                                                                  text, statement):
    failure = fail_junction(listing, standin, monkeypatch, provoke, kind)
    assert entries_of(failure) == [entry("junction_model", statement)]


def test_every_statement_of_junction_model_that_can_fail_has_a_failing_case():
    cases = {line_of("junction_model", statement) for statement in MEMORY_ONLY + tuple(
        c[4] for c in JUNCTION_FAILURES)}
    assert statement_lines("junction_model") == cases


def test_a_failing_junction_record_keeps_the_box_drawn_before_it(talvaro, standin):
    standin.detections["junction"] = standin.found((0, 0.73, (5, 6, 20, 10)), (0, Unformattable(0.6), (1, 1, 1, 1)))
    whole = standin.Image(100, 200)
    with pytest.raises(ValueError):
        talvaro.junction_model(whole, whole, 10, 20)
    assert [c.args[1:] for c in standin.calls("rectangle")] == [((15, 26), (35, 36)), ((11, 21), (12, 22))]


class Real:
    """A score that is a number only through __float__."""

    def __float__(self):
        return 0.456


@pytest.mark.parametrize("score", [0.97, 0.999, 1, True, -0.004, float("nan"), float("inf"), -1e300,
                                   2 ** 80, Real(), "0.9", None, 1j])
def test_the_label_writes_the_score_as_the_str_operator_does(talvaro, standin, score):
    image = standin.Image(50, 50)
    standin.detections["fan"] = standin.found((0, score, (1, 2, 3, 4)))
    try:
        expected = "%s: %.2f" % ("fan", score)
    except Exception as error:
        with pytest.raises(type(error)) as raised:
            talvaro.fan_model(image, image)
        assert str(raised.value) == str(error)
        assert module_entries(raised.value) == [entry("fan_model", "text =")]
    else:
        talvaro.fan_model(image, image)
        (put_text,) = standin.calls("putText")
        assert put_text.args[1] == expected
