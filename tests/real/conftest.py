"""Real-binding tests: Debian's OpenCV and the hand-made networks that
tools/make_networks.py writes."""

import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from support import paths  # noqa: E402
from support.figures import figures, pytest_terminal_summary  # noqa: E402,F401

sys.path.insert(0, paths.BUILD)
sys.path.insert(0, os.path.join(paths.REPO, "tools"))

cv2 = pytest.importorskip("cv2", reason="the real binding is Debian's python3-opencv")
assert not cv2.__file__.startswith(paths.STANDIN)

import make_networks  # noqa: E402


@pytest.fixture(scope="session")
def networks(tmp_path_factory):
    """A directory holding the seven hand-made network files."""
    directory = tmp_path_factory.mktemp("networks")
    make_networks.write_networks(str(directory))
    return directory


@pytest.fixture(scope="session")
def talvaro(networks):
    """The module, imported on the real binding in the network directory."""
    return paths.import_module_in(networks)

