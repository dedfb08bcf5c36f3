"""Frame tests: the module on the recording stand-in of the binding.

The module is imported once per process, as the host allows. The session
imports it in a directory holding the network files (empty: the
stand-in only checks that they exist). Tests that need a fresh import run
Python code in a subprocess (`run_python`).
"""

import os
import sys

import pytest

from talvaro_dev import listing as module_listing
from talvaro_inspect.module import import_from

from support import paths

sys.path.insert(0, paths.STANDIN)

import cv2  # noqa: E402  the stand-in


assert cv2.__file__.startswith(paths.STANDIN), "the stand-in must shadow any real binding"


@pytest.fixture(scope="session")
def network_dir(tmp_path_factory):
    directory = tmp_path_factory.mktemp("networks")
    paths.write_empty_networks(directory)
    return directory


@pytest.fixture(scope="session")
def talvaro(network_dir):
    return import_from(network_dir)


@pytest.fixture()
def standin(talvaro):
    """The stand-in, emptied before the test; the module's namespace is put
    back as it was after it, in its order."""
    saved = dict(vars(talvaro))
    cv2.reset()
    yield cv2
    cv2.reset()
    namespace = vars(talvaro)
    if list(namespace.items()) != list(saved.items()):
        namespace.clear()
        namespace.update(saved)


@pytest.fixture(scope="session")
def listing_module(talvaro, network_dir):
    """The module's listing run as a module on the stand-in, in the network
    folder, as the module was imported."""
    here = os.getcwd()
    os.chdir(str(network_dir))
    try:
        return module_listing.run_listing()
    finally:
        os.chdir(here)


@pytest.fixture()
def listing(listing_module, standin):
    """The listing run as a module, its namespace put back after the test."""
    saved = dict(vars(listing_module))
    yield listing_module
    namespace = vars(listing_module)
    if list(namespace.items()) != list(saved.items()):
        namespace.clear()
        namespace.update(saved)
