"""The review's inputs, each checked here and nowhere else: the ids and
versions a change names, its verdict, label and box, a reviewer's name,
the list's filters and the formats of an export. The store checks every
change it is given with these, whoever gives it (the API hands on the
values of a request as they came, the command its --reviewer, the tests
their own), so one value gets one answer: a value that is none raises
InvalidChange with the reason, which the API answers with 400, the same
on SQLite and PostgreSQL.

Standard library only (and the package's labels and errors).
"""

from __future__ import annotations

import math
import unicodedata
from collections.abc import Sequence
from typing import Any

from talvaro_inspect.labels import LABELS
from talvaro_inspect.review.model import Box, InvalidChange, Verdict

# The ids and versions a database holds: 64-bit integers, both on SQLite
# and on PostgreSQL (BIGINT); an id beyond them names nothing.
MOST_ID = 2 ** 63 - 1
NAME_LENGTH = 200          # characters at most in a reviewer's name
# What a name may not hold: control characters (the C0 and C1 sets and
# DEL, a line break or a NUL among them) and lone surrogates (no
# character at all).
REFUSED_IN_NAMES = ("Cc", "Cs")
DECIDED = (Verdict.ACCEPTED, Verdict.REJECTED, Verdict.CORRECTED)


def is_id(value: Any) -> bool:
    """Whether `value` can be an id a database holds."""
    return isinstance(value, int) and not isinstance(value, bool) and 1 <= value <= MOST_ID


def version(value: Any) -> int:
    """The version a change was made on: a whole number a database holds."""
    if not isinstance(value, int) or isinstance(value, bool) or not 0 <= value <= MOST_ID:
        raise InvalidChange("the version must be a whole number from 0 to %d" % MOST_ID)
    return value


def verdict(value: Any) -> Verdict:
    """A reviewer's verdict: accepted, rejected or corrected."""
    for decided in DECIDED:
        if value == decided or value == decided.value:
            return decided
    raise InvalidChange("the verdict must be one of %s" % ", ".join(v.value for v in DECIDED))


def label(value: Any) -> str:
    if not isinstance(value, str) or value not in LABELS:
        raise InvalidChange("the label must be one of %s" % ", ".join(LABELS))
    return value


def _coordinate(value: Any) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise InvalidChange("a box is four numbers: left, top, right, bottom")
    try:
        number = float(value)
    except OverflowError:   # a whole number beyond any float
        number = math.inf
    if not math.isfinite(number):
        raise InvalidChange("a box's corners are finite numbers")
    return number


def box(value: Any, width: int | None, height: int | None) -> Box:
    """A box of a photograph of width x height (None: not known): four
    finite numbers, left before right and top above bottom, clipped to
    the photograph; InvalidChange when nothing of it lies inside."""
    if isinstance(value, (str, bytes)) or not isinstance(value, Sequence) or len(value) != 4:
        raise InvalidChange("a box is four numbers: left, top, right, bottom")
    left, top, right, bottom = (_coordinate(v) for v in value)
    if not (left < right and top < bottom):
        raise InvalidChange("a box's left must be less than its right, its top less than its bottom")
    if width:
        left, right = max(left, 0.0), min(right, float(width))
    if height:
        top, bottom = max(top, 0.0), min(bottom, float(height))
    if not (left < right and top < bottom):
        raise InvalidChange("the box lies outside the photograph (%s x %s pixels)" % (width, height))
    return (left, top, right, bottom)


def reviewer(value: Any) -> str:
    """A reviewer's name: text of at most NAME_LENGTH characters, runs of
    spaces as one, without the characters REFUSED_IN_NAMES."""
    if not isinstance(value, str):
        raise InvalidChange("the reviewer is a name")
    refused = next((c for c in value if unicodedata.category(c) in REFUSED_IN_NAMES), None)
    if refused is not None:
        raise InvalidChange("a reviewer's name holds no control characters (it holds U+%04X)" % ord(refused))
    name = " ".join(value.split())
    if not name:
        raise InvalidChange("who is reviewing? a change needs the reviewer's name")
    if len(name) > NAME_LENGTH:
        raise InvalidChange("a reviewer's name has at most %d characters" % NAME_LENGTH)
    return name


def done(value: Any) -> bool:
    if not isinstance(value, bool):
        raise InvalidChange("done is true or false")
    return value


def flag(name: str, value: str | None) -> bool | None:
    """A yes-or-no filter of the list as the query gives it: 1, 0, or
    nothing (None: either)."""
    if value in (None, ""):
        return None
    if value not in ("0", "1"):
        raise InvalidChange("%s is 0 or 1" % name)
    return value == "1"


def score(value: str) -> float:
    """A score of the list's filter, as the query gives it."""
    try:
        number = float(value)
    except ValueError:
        raise InvalidChange("score_below is a number") from None
    if not math.isfinite(number):
        raise InvalidChange("score_below is a number")
    return number


def formats(value: Any, known: Sequence[str]) -> list[str]:
    """The formats of an export, each once, in the order given."""
    if not isinstance(value, list) or not value or not all(isinstance(f, str) and f in known for f in value):
        raise InvalidChange("formats is a list of %s" % ", ".join(known))
    return list(dict.fromkeys(value))
