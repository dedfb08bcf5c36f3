"""Small pieces of the tool's English."""


def plural(count: int, noun: str) -> str:
    """'1 photograph', '3 photographs'."""
    return "%d %s%s" % (count, noun, "" if count == 1 else "s")
