"""Messages the procedures raise, as tests expect them."""


def positional_count(procedure, expected, given):
    """The TypeError text of a call with the wrong number of positional arguments."""
    return "%s() takes exactly %d positional argument%s (%d given)" % (
        procedure, expected, "" if expected == 1 else "s", given)
