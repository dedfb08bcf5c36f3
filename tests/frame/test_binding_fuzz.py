"""Argument binding under random calls: random counts of positional
arguments, random keyword names drawn from the parameter names and their
near-misses, in random order, passed by the fast call, through `**` of a
dict subclass and by the classic call, with non-str keys among them. Every
call either binds, and then the body sees each value in its own parameter,
or raises exactly the TypeError that a small model of the binding rules
predicts, with the count and the name it predicts."""

import random

import pytest

from support.messages import positional_count

PARAMETERS = {
    "fan_model": ("ori_img", "new_img"),
    "busway_model": ("ori_img", "new_img"),
    "transformer_model": ("ori_img", "new_img"),
    "junction_model": ("box_img", "img", "x_min", "y_min"),
    "webcam_detect": ("filename",),
}
CALLS = {"webcam_detect": 1500}  # each of these writes two files
DEFAULT_CALLS = 4000


def near_misses(name):
    return [name + "s", name.upper(), name[:-1], "_" + name, name.replace("_", "")]


def expected_outcome(procedure, positional, keywords):
    """The binding rules: None when the call binds, else the TypeError text."""
    params = PARAMETERS[procedure]
    n, m = len(params), positional

    def count(given):
        return positional_count(procedure, n, given)

    if any(not isinstance(k, str) for k in keywords):
        return "keywords must be strings"  # the classic call refuses before binding
    if not keywords:
        return None if m == n else count(m)
    if m > n:
        return count(m)
    for index in range(m, n):
        if params[index] not in keywords:
            return count(index)
    if n - m < len(keywords):
        for key in keywords:
            if key in params[:m]:
                return "%s() got multiple values for keyword argument '%s'" % (procedure, key)
            if key not in params:
                return "%s() got an unexpected keyword argument '%s'" % (procedure, key)
    return None


def outcome_kind(expected):
    if expected is None:
        return "binds"
    for words, kind in (("takes exactly", "count"), ("multiple values", "multiple values"),
                        ("unexpected keyword", "unexpected keyword"), ("must be strings", "not strings")):
        if words in expected:
            return kind
    raise AssertionError(expected)


class Keywords(dict):
    """Keyword arguments handed over as a dict subclass."""


@pytest.fixture()
def arguments(standin, tmp_path, monkeypatch):
    """One distinct value per parameter, so the journal shows where each
    value landed: images named after their parameter, offsets as numbers,
    and image file names that the stand-in knows."""
    monkeypatch.chdir(tmp_path)
    standin.recording = True
    values = {name: standin.Image(20, 30, name=name) for name in ("ori_img", "new_img", "box_img", "img")}
    values.update(x_min=100, y_min=200, filename="filename.jpg")
    standin.images["filename.jpg"] = standin.Image(20, 30, name="photo")
    decoy = standin.Image(20, 30, name="decoy")
    return values, decoy


def landed(standin, procedure):
    """What the body received, read back from the journal."""
    if procedure == "webcam_detect":
        (imread,) = standin.calls("imread")
        return {"filename": imread.args[0]}
    detect = standin.calls("DetectionModel.detect")[0]
    got = {"ori_img" if procedure != "junction_model" else "box_img": detect.args[1]}
    if procedure == "junction_model":
        (rectangle,) = standin.calls("rectangle")
        got["img"] = rectangle.args[0]
        got["x_min"] = rectangle.args[1][0] - 1
        got["y_min"] = rectangle.args[1][1] - 2
    else:
        got["new_img"] = standin.calls("rectangle")[0].args[0]
    return got


@pytest.mark.parametrize("procedure", sorted(PARAMETERS))
def test_random_calls_bind_or_raise_what_the_rules_say(talvaro, standin, arguments, procedure):
    values, decoy = arguments
    params = PARAMETERS[procedure]
    function = getattr(talvaro, procedure)
    rng = random.Random("%s-binding" % procedure)
    names = list(params) + [miss for p in params for miss in near_misses(p)] + ["other", "self"]
    standin.detections.update(fan=standin.found((0, 0.9, (1, 2, 3, 4))),
                              busway=standin.found((0, 0.9, (1, 2, 3, 4))),
                              transformer=standin.found((0, 0.9, (1, 2, 3, 4))),
                              junction=standin.found((0, 0.9, (1, 2, 3, 4))))
    seen = set()
    for _ in range(CALLS.get(procedure, DEFAULT_CALLS)):
        positional = rng.randrange(0, len(params) + 3)
        keywords = rng.sample(names, rng.randrange(0, 4))
        if rng.random() < 0.05:
            keywords.insert(rng.randrange(len(keywords) + 1), rng.choice([1, b"ori_img", ("x",)]))
        args = [values[p] if i < len(params) else decoy for i, p in
                enumerate(list(params) + [None] * positional)][:positional]
        kwargs = Keywords() if rng.random() < 0.5 else {}
        for key in keywords:
            kwargs[key] = values.get(key, decoy) if isinstance(key, str) else decoy
        way = rng.choice(["fast", "classic"])
        expected = expected_outcome(procedure, positional, list(kwargs))
        standin.journal.clear()
        try:
            if way == "fast":
                function(*args, **kwargs)
            else:
                type(function).__call__(function, *args, **kwargs)
        except TypeError as error:
            assert str(error) == expected, (args, kwargs, way)
            assert standin.journal == [], "a refused call must not run the body"
        else:
            assert expected is None, (args, kwargs, way, expected)
            got = landed(standin, procedure)
            assert got == {p: values[p] for p in got}, (args, kwargs)
        seen.add(outcome_kind(expected))
    # the random calls met every kind of outcome there is
    assert seen == {"binds", "count", "multiple values", "unexpected keyword", "not strings"}
