"""Small pieces of the tool's English, and names made fit to be shown and
written."""

from __future__ import annotations

import html


# The look the tool's HTML pages share (each adds its own to it).
PAGE_STYLE = """
body { font-family: "DejaVu Sans", sans-serif; margin: 24px; color: #111; background: #fff; }
h1 { font-size: 24px; margin: 0 0 4px 0; }
h2 { font-size: 20px; margin: 28px 0 10px 0; }
p.meta { color: #444; margin: 0; font-size: 14px; }
table { border-collapse: collapse; }
"""


# Why a file whose name is not UTF-8 cannot be inspected (OpenCV takes
# names as UTF-8 text).
NOT_UTF8 = "name is not valid UTF-8, OpenCV cannot open it: rename the file"


_NUMBER_WORDS = ("no", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten", "eleven",
                 "twelve")


def number_word(count: int) -> str:
    """'seven' for 7: a count as a sentence spells it (in figures past twelve)."""
    return _NUMBER_WORDS[count] if 0 <= count < len(_NUMBER_WORDS) else str(count)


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


def page_start(title: str, style: str) -> list[str]:
    """The lines an HTML page of the tool starts with, up to its heading:
    `title` as its title and heading, `style` (PAGE_STYLE and the page's
    own) in its head."""
    return ["<!DOCTYPE html>", "<html lang=en><head><meta charset=utf-8>",
            "<title>%s</title><style>%s</style></head><body>" % (page_text(title), style),
            "<h1>%s</h1>" % page_text(title)]
