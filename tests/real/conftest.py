"""Real-binding tests: Debian's OpenCV and the hand-made networks that
talvaro_dev.demo_networks writes (the `networks` fixture)."""

import pytest

from talvaro_inspect.module import import_from

from support import paths

cv2 = pytest.importorskip("cv2", reason="the real binding is Debian's python3-opencv")
assert not cv2.__file__.startswith(paths.STANDIN)


@pytest.fixture(scope="session")
def talvaro(networks):
    """The module, imported on the real binding in the network directory."""
    return import_from(networks)
