"""A pytest plugin (registered in the root conftest): the hand-made network
files that talvaro_dev.demo_networks writes, once per session."""

import pytest

from talvaro_dev import demo_networks


@pytest.fixture(scope="session")
def networks(tmp_path_factory):
    """A folder holding the seven hand-made network files."""
    directory = tmp_path_factory.mktemp("networks")
    demo_networks.write_networks(str(directory))
    return directory


# The busway detector of other_networks: the same boxes, another score
# (its log's text, as the real detector gives it).
OTHER_BUSWAY_LOGIT = 4.0
OTHER_BUSWAY_SCORE = "0.98053956"


def write_other_networks(directory):
    """The hand-made networks, but for a busway detector that gives its
    boxes another score (so that a log tells which set wrote it)."""
    kept = demo_networks.CLASS_LOGITS["busway"]
    demo_networks.CLASS_LOGITS["busway"] = OTHER_BUSWAY_LOGIT
    try:
        demo_networks.write_networks(str(directory))
    finally:
        demo_networks.CLASS_LOGITS["busway"] = kept
    return directory


@pytest.fixture(scope="session")
def other_networks(tmp_path_factory):
    """A folder holding networks that find what `networks` finds, the
    busways with another score."""
    return write_other_networks(tmp_path_factory.mktemp("other-networks"))
