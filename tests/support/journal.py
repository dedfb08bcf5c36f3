"""Comparing the stand-in's journal with the calls a test expects."""

import collections

# As the stand-in writes its entries.
Call = collections.namedtuple("Call", "name args kwargs")


def call(name, *args, **kwargs):
    """The journal entry of one call, keyword arguments in the order given."""
    return Call(name, args, tuple(kwargs.items()))


def assert_journal(actual, expected):
    # Images, networks and models compare by identity; the texts compare the
    # types as well (True is not 1, 0.35 is not a rounded cousin).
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
