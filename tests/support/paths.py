"""Where the tests find the module, the stand-in and the network files."""

import os

from talvaro_inspect.module import NETWORK_FILES

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
REPO = os.path.dirname(TESTS)
BUILD = os.path.abspath(os.environ.get("TALVARO_BUILD") or os.path.join(REPO, "build", "debian"))
# A build that believes it was made for another CPython (the version check).
MISMATCH_BUILD = os.environ.get("TALVARO_MISMATCH_BUILD")
STANDIN = os.path.join(TESTS, "standin")
INSPECTOR = os.path.join(REPO, "inspector")
TOOLS = os.path.join(REPO, "tools")
LAUNCHER = os.path.join(INSPECTOR, "talvaro-inspect")
PHOTOS = os.path.join(TESTS, "fixtures", "photos")
# A real camera photograph with EXIF (camera, date, GPS): see PHOTOS/README.md.
EXIF_PHOTO = os.path.join(PHOTOS, "nikon_d2h.jpg")


def module_file(build=BUILD):
    """The built extension module in a build directory."""
    for name in os.listdir(build):
        if name.startswith("Talvaro.") and name.endswith(".so"):
            return os.path.join(build, name)
    raise FileNotFoundError("no Talvaro module in " + build)


def write_empty_networks(directory, skip=()):
    """The seven network file names as empty files: enough for the stand-in."""
    for name in NETWORK_FILES:
        if name not in skip:
            open(os.path.join(str(directory), name), "w").close()
