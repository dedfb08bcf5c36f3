"""Small pieces of the tool's English, and names made fit to be shown and
written."""

from __future__ import annotations

import html


# Why a file whose name is not UTF-8 cannot be inspected (OpenCV takes
# names as UTF-8 text).
NOT_UTF8 = "name is not valid UTF-8, OpenCV cannot open it: rename the file"


def plural(count: int, noun: str) -> str:
    """'1 photograph', '3 photographs'."""
    return "%d %s%s" % (count, noun, "" if count == 1 else "s")


def _escaped(character: str) -> str:
    """A character as an escape: '\\xff' for the lone surrogate by which
    os.fsdecode spells the byte 0xff of a name that is not UTF-8, else as
    Python writes it in a literal ('\\x1b', '\\n', '\\u202e')."""
    code = ord(character)
    if 0xDC80 <= code <= 0xDCFF:
        return "\\x%02x" % (code - 0xDC00)
    return repr(character)[1:-1]


def utf8_safe(text: str) -> str:
    """`text` with each lone surrogate (an undecodable byte of a file name)
    as an escape, so that it can be written as UTF-8; every other character
    as it is."""
    if text.isprintable():
        return text
    return "".join(_escaped(c) if 0xD800 <= ord(c) <= 0xDFFF else c for c in text)


def printable(text: str) -> str:
    """`text` as it may be shown on a terminal or a page: each character
    that is not printable as an escape (ESC as \\x1b, a newline as \\n, a
    right-to-left override as \\u202e, an undecodable byte as \\xNN), so
    that no name can colour the terminal or forge a line."""
    if text.isprintable():
        return text
    return "".join(c if c.isprintable() else _escaped(c) for c in text)


def page_text(text: str) -> str:
    """`text` as inert text of an HTML page: printable (see printable),
    then every character HTML gives a meaning escaped."""
    return html.escape(printable(text))
