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
