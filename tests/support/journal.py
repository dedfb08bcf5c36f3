"""Comparing the stand-in's journal with the calls a test expects."""

import collections
import re

# As the stand-in writes its entries.
Call = collections.namedtuple("Call", "name args kwargs")


def call(name, *args, **kwargs):
    """The journal entry of one call, keyword arguments in the order given."""
    return Call(name, args, tuple(kwargs.items()))


class HiddenBeside:
    """Where an expected journal names a hidden temporary file beside the
    result file `result`: ".talvaro-" and 16 hex digits in the result's
    directory, with the result's extension. It matches any such name, which
    is random."""

    def __init__(self, result, suffix=None):
        directory, slash, base = result.rpartition("/")
        if suffix is None:
            dot = base.rfind(".")
            suffix = base[dot:] if dot >= 0 else ""
        self.result = result
        self.pattern = re.compile(re.escape(directory + slash) + r"\.talvaro-[0-9a-f]{16}" + re.escape(suffix))

    def matches(self, name):
        return isinstance(name, str) and self.pattern.fullmatch(name) is not None

    def __repr__(self):
        return "HiddenBeside(%r)" % self.result


def _resolved(expected, actual):
    """`expected` with each HiddenBeside that matches its place in `actual`
    replaced by the actual name, so that the rest compares exactly."""
    def value(want, got):
        return got if isinstance(want, HiddenBeside) and want.matches(got) else want

    resolved = []
    for n, want in enumerate(expected):
        got = actual[n] if n < len(actual) else None
        if got is not None and len(got.args) == len(want.args):
            want = want._replace(args=tuple(value(w, g) for w, g in zip(want.args, got.args)))
        resolved.append(want)
    return resolved


def assert_journal(actual, expected):
    # Images, networks and models compare by identity; the texts compare the
    # types as well (True is not 1, 0.35 is not a rounded cousin).
    expected = _resolved(expected, actual)
    assert actual == expected
    assert repr(actual) == repr(expected)


def host_error(operation):
    """The text of the exception that the host's own `operation` raises."""
    try:
        operation()
    except Exception as exc:
        return str(exc)
    raise AssertionError("the operation did not fail")


def set_up_calls(net, model, image, confidence):
    """The calls of one detection: the model on `net`, its input parameters
    and the detection on `image`."""
    return [
        call("dnn_DetectionModel", net),
        call("DetectionModel.setInputParams", model, scale=1 / 255, size=(416, 416), swapRB=True),
        call("DetectionModel.detect", model, image, confThreshold=confidence, nmsThreshold=0.4),
    ]
