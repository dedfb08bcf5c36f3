"""The labels and records of the procedures, value by value, against the
host's str % operator: ints of every size and sign, floats of every kind,
strs, bools, and subclasses with text forms of their own.

The module writes the text of exact ints, floats and strs itself and leaves
every other value to the host's operator. Each value is also given as a
subclass that changes nothing (PlainFloat, PlainInt, PlainStr), which takes
the host's way: both ways are held to the operator's text, or to its
exception and its message."""

import math
import random
import struct
import sys

import pytest

from support.listed import entry
from support.python import module_entries

# Where a label or a record that cannot be written fails.
FAN_LABEL, FAN_RECORD = entry("fan_model", "text ="), entry("fan_model", "outputLog.append(")
JUNCTION_RECORD = entry("junction_model", "outputLog.append(")


class PlainFloat(float):
    """A float that takes the host's way and has the text of a float."""


class PlainInt(int):
    """An int that takes the host's way and has the text of an int."""


class PlainStr(str):
    """A str that takes the host's way and has the text of a str."""


class ShownFloat(float):
    """A float with a text and a float value of its own, which neither way
    may take from the number it holds."""

    def __str__(self):
        return "shown float"

    def __float__(self):
        return 0.25


class ShownInt(int):
    def __str__(self):
        return "shown int"

    def __float__(self):
        return 0.75


class Real:
    """A number only through __float__."""

    def __float__(self):
        return 0.456

    def __repr__(self):
        return "Real()"


class WideStr(str):
    def __str__(self):
        return "wïde"


def outcome(operation):
    """What the host gives: ("text", text), or ("error", type, message)."""
    try:
        return ("text", operation())
    except Exception as error:
        return ("error", type(error), str(error))


def plain(value):
    """The same value as a subclass that changes nothing, or None."""
    if type(value) is float:
        return PlainFloat(value)
    if type(value) is int:
        return PlainInt(value)
    if type(value) is str:
        return PlainStr(value)
    return None


def both_ways(values):
    """Each value, and after it its plain twin if it has one."""
    return [v for value in values for v in (value, plain(value)) if v is not None]


def name_of(value):
    if isinstance(value, int) and value.bit_length() > 200:
        return "%s(of %d bits)" % (type(value).__name__, value.bit_length())
    text = "%s(%r)" % (type(value).__name__, value)
    return text if len(text) < 60 else text[:57] + "..."


FLOATS = [
    0.0, -0.0, 0.1, 0.2, 0.3, 0.5, 0.87, 0.97, 0.9731, 1 / 3, 2 / 3, 1.0, -1.0, 1.5, 100.0, 123.456, -273.15,
    # where the text changes from positions to an exponent
    1e15, 1e16, 1e17, 9999999999999998.0, 1234567890123456.7, 12345678901234567.0, 2.0 ** 53, 2.0 ** 53 + 2,
    0.001, 0.0001, 0.00012345, 0.00009999, 1e-5, 1.5e-7, 1e22, 1e23, 1e100, -1e100,
    # the ends of the doubles
    sys.float_info.max, -sys.float_info.max, sys.float_info.min, 2.225073858507201e-308, 5e-324, -5e-324,
    sys.float_info.epsilon, 1 + sys.float_info.epsilon,
    # values that round at the second decimal, ties included
    0.125, 0.375, 0.625, 0.875, -0.125, -0.375, 0.005, 0.015, 0.025, 0.045, 1.005, 2.675, 1.115, 0.995, 9.995,
    99.995, 0.994999, 0.9949999999999999, 0.9950000000000001, -0.005, -0.001, -0.0049, 0.004999, 12345678.125,
    123456789012.345, 4503599627370495.5, 1e16 - 2, 1e300, -1e300,
    # no digits of their own
    math.inf, -math.inf, math.nan, -math.nan,
]

INTS = [
    0, 1, -1, 5, -5, 9, 10, -10, 99, 100, 12345, -12345, 2 ** 31 - 1, 2 ** 31, -2 ** 31, -2 ** 31 - 1,
    2 ** 32, 10 ** 15, 10 ** 16, 10 ** 18, 2 ** 62, 2 ** 63 - 1, -2 ** 63, 2 ** 63, -2 ** 63 - 1, 2 ** 64 - 1,
    2 ** 64, -2 ** 64, 10 ** 19, -10 ** 19, 10 ** 20, 2 ** 100, -2 ** 100, 10 ** 100, 10 ** 4299,
    # more digits than the host turns into text
    10 ** 5000,
]

STRS = ["fan", "", "0.9", "tab\there", "a" * 300, "wïde", "日本", "\U0001f600"]

OTHERS = [True, False, ShownFloat(0.97), ShownInt(3), Real(), WideStr("narrow"), None, 1j, (1, 2), [0.5]]

SCORES = both_ways(FLOATS + INTS + STRS) + OTHERS


def random_doubles(count, seed):
    """Doubles of every exponent, from random bit patterns."""
    generator = random.Random(seed)
    return [struct.unpack("<d", generator.getrandbits(64).to_bytes(8, "little"))[0] for _ in range(count)]


def random_ints(count, seed):
    generator = random.Random(seed)
    return [generator.choice((1, -1)) * generator.getrandbits(generator.randrange(0, 70)) for _ in range(count)]


def fan_outcomes(talvaro, standin, scores):
    """fan_model on one detection per score, box (1, 2, 3, 4): the labels
    and the records, or the exception it raises."""
    image = standin.Image(50, 50)
    standin.detections["fan"] = standin.found(*[(0, score, (1, 2, 3, 4)) for score in scores])
    records = talvaro.fan_model(image, image)
    return [c.args[1] for c in standin.calls("putText")], records


@pytest.mark.parametrize("score", SCORES, ids=name_of)
def test_a_component_label_and_record_read_as_the_str_operator_writes_them(talvaro, standin, score):
    label = outcome(lambda: "%s: %.2f" % ("fan", score))
    record = outcome(lambda: "%s\t%s\t%s,%s,%s,%s\n" % ("fan", score, 1, 2, 4, 6))
    if label[0] == "error" or record[0] == "error":
        failing, at = (label, FAN_LABEL) if label[0] == "error" else (record, FAN_RECORD)
        with pytest.raises(failing[1]) as raised:
            fan_outcomes(talvaro, standin, [score])
        assert str(raised.value) == failing[2]
        assert module_entries(raised.value) == [at]
    else:
        assert fan_outcomes(talvaro, standin, [score]) == ([label[1]], [record[1]])


@pytest.mark.parametrize("score", SCORES, ids=name_of)
def test_a_junction_record_carries_the_score_as_str_gives_it(talvaro, standin, score):
    whole = standin.Image(100, 200)
    standin.detections["junction"] = standin.found((0, score, (5, 6, 20, 10)))
    record = outcome(lambda: "%s\t%s\t%s,%s,%s,%s\n" % ("junction", score, 105, 206, 125, 216))
    if record[0] == "error":
        with pytest.raises(record[1]) as raised:
            talvaro.junction_model(whole, whole, 100, 200)
        assert str(raised.value) == record[2]
        assert module_entries(raised.value) == [JUNCTION_RECORD]
    else:
        assert talvaro.junction_model(whole, whole, 100, 200) == [record[1]]


CORNERS = both_ways(INTS[:-1] + [0.5, -0.0, 1e16, -7.25]) + [True, False, ShownInt(4)]


@pytest.mark.parametrize("number", CORNERS, ids=name_of)
def test_the_corners_of_a_record_read_as_str_gives_them(talvaro, standin, number):
    whole = standin.Image(100, 200)
    box = (number, -number, number, number)
    standin.detections["junction"] = standin.found((0, 0.5, box))
    records = talvaro.junction_model(whole, whole, number, 7)
    left, top, right, bottom = box[0] + number, box[1] + 7, box[0] + box[2] + number, box[1] + box[3] + 7
    assert records == ["junction\t0.5\t%s,%s,%s,%s\n" % (left, top, right, bottom)]


def test_corners_with_more_digits_than_the_host_writes_fail_as_str_does(talvaro, standin):
    whole = standin.Image(100, 200)
    standin.detections["junction"] = standin.found((0, 0.5, (10 ** 5000, 0, 0, 0)))
    error = outcome(lambda: "%s" % 10 ** 5000)
    assert error[0] == "error"
    with pytest.raises(error[1]) as raised:
        talvaro.junction_model(whole, whole, 0, 0)
    assert str(raised.value) == error[2]
    assert module_entries(raised.value) == [JUNCTION_RECORD]


@pytest.mark.parametrize("make", [float, PlainFloat], ids=["float", "PlainFloat"])
def test_doubles_of_every_exponent_read_as_the_host_writes_them(talvaro, standin, make):
    doubles = [make(d) for d in random_doubles(4000, seed=11)]
    whole = standin.Image(100, 200)
    standin.detections["junction"] = standin.found(*[(0, d, (1, 2, 3, 4)) for d in doubles])
    standin.recording = False
    records = talvaro.junction_model(whole, whole, 0, 0)
    assert records == ["junction\t%s\t1,2,4,6\n" % d for d in doubles]


@pytest.mark.parametrize("make", [float, PlainFloat], ids=["float", "PlainFloat"])
def test_scores_of_every_size_are_labelled_as_the_host_writes_them(talvaro, standin, make):
    generator = random.Random(12)
    scores = [d for d in random_doubles(2000, seed=13) if math.isfinite(d) and abs(d) < 1e20]
    scores += [generator.random() for _ in range(2000)] + [generator.randrange(10 ** 6) / 1000 for _ in range(2000)]
    scores += [n / 1000 + 0.005 for n in range(1000)]
    scores = [make(s) for s in scores]
    labels, records = fan_outcomes(talvaro, standin, scores)
    assert labels == ["fan: %.2f" % s for s in scores]
    assert records == ["fan\t%s\t1,2,4,6\n" % s for s in scores]


@pytest.mark.parametrize("make", [int, PlainInt], ids=["int", "PlainInt"])
def test_ints_of_every_size_read_as_the_host_writes_them(talvaro, standin, make):
    numbers = [make(n) for n in random_ints(4000, seed=14)]
    whole = standin.Image(100, 200)
    boxes = [(n, -n, 0, 1) for n in numbers]
    standin.detections["junction"] = standin.found(*[(0, 0.5, box) for box in boxes])
    standin.recording = False
    records = talvaro.junction_model(whole, whole, 3, 0)
    assert records == ["junction\t0.5\t%s,%s,%s,%s\n" % (b[0] + 3, b[1], b[0] + b[2] + 3, b[1] + b[3])
                       for b in boxes]


INSPECTED_SCORES = [0.87, 0.125, 0.005, 1e-5, 1e16, -0.0, 5e-324, PlainFloat(0.87), True, 1, 10 ** 30,
                    ShownFloat(0.5), Real()]


def inspect(procedures, standin, directory, found):
    """webcam_detect of a 480 by 640 site7.jpg in `directory` whose first
    stage finds `found`: the labels it draws and the log it writes."""
    standin.reset()
    standin.images["site7.jpg"] = standin.Image(480, 640, "site7")
    standin.detections["breaker"] = standin.found(*found)
    procedures.webcam_detect("site7.jpg")
    return [c.args[1] for c in standin.calls("putText")], (directory / "site7_ai.txt").read_text()


@pytest.mark.parametrize("score", INSPECTED_SCORES, ids=name_of)
def test_an_inspection_labels_and_logs_the_score_as_the_str_operator_writes_it(talvaro, standin, tmp_path,
                                                                                monkeypatch, score):
    monkeypatch.chdir(tmp_path)
    assert inspect(talvaro, standin, tmp_path, [(1, score, (100, 50, 200, 120))]) == (
        ["%s: %.2f" % ("mc", score)], "%s\t%s\t%s,%s,%s,%s\n" % ("mc", score, 100, 50, 300, 170))


def test_a_class_index_that_is_a_slice_names_the_list_it_picks_as_the_listing_does(talvaro, listing, standin,
                                                                                   tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    found = [(slice(0, 1), 0.87, (100, 50, 200, 120))]
    expected = (["['breaker']: 0.87"], "['breaker']\t0.87\t100,50,300,170\n")
    assert inspect(listing, standin, tmp_path, found) == expected
    assert inspect(talvaro, standin, tmp_path, found) == expected
