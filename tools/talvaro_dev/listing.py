"""The module's Python listing, module/Talvaro.py, run as plain Python.

The listing holds the statements the compiled module runs, each on the line
that the module's traceback entries name. Its second line is not Python, so
that the file never imports in place of the compiled module; here that line
is blanked and the rest runs as an ordinary module: the frame benchmark's
twin of the compiled module, and the other side of the tests that check
every traceback line of the module against the statement it names.
"""

import os
import types

from talvaro_dev import ROOT
from talvaro_inspect.module import MODULE_FILE

LISTING = os.path.join(ROOT, "module", "Talvaro.py")
GUARD_LINE = 2


def source_lines(path=LISTING):
    """The listing's lines as they stand, line 1 first."""
    with open(path, encoding="utf-8") as listing:
        return listing.read().splitlines(keepends=True)


def runnable_source(path=LISTING):
    """The listing's text with its guard line blanked."""
    lines = source_lines(path)
    lines[GUARD_LINE - 1] = "\n"
    return "".join(lines)


def compile_listing(path=LISTING):
    """The listing as a code object whose lines are those of the listing and
    whose file name is the one the module's traceback entries carry."""
    return compile(runnable_source(path), MODULE_FILE, "exec")


def run_listing(name="Talvaro listing", path=LISTING):
    """Runs the listing as a module body, with the binding that `import cv2`
    finds and the network files in the current directory, as the compiled
    module's import does; returns that module. A failing statement raises
    as the import would, with the listing's own line in its traceback."""
    module = types.ModuleType(name)
    exec(compile_listing(path), vars(module))
    return module
