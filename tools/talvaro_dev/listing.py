"""The module's Python listing, module/Talvaro.py: its statements looked up
by their text, and the listing run as plain Python.

The listing holds the statements the compiled module runs, each on the line
that the module's traceback entries name. The build reads it with
build_scripts/listing_lines.py, and the native tables name each statement
by the start of its text; line_of finds a statement's line the same way,
through the same reader, so that a test names the statement it means and
follows it wherever the listing puts it.

Its second line is not Python, so that the file never imports in place of
the compiled module; run_listing blanks that line and runs the rest as an
ordinary module: the frame benchmark's twin of the compiled module, and the
other side of the tests that check every traceback line of the module
against the statement it names.
"""

import functools
import importlib.util
import os
import traceback
import types

from talvaro_dev import ROOT
from talvaro_inspect.module import MODULE_FILE, MODULE_NAME, PROCEDURES

LISTING = os.path.join(ROOT, "module", "Talvaro.py")
GUARD_LINE = 2
# The build's reader of the listing.
LISTING_READER = os.path.join(ROOT, "build_scripts", "listing_lines.py")


def _build_reader():
    spec = importlib.util.spec_from_file_location("talvaro_build_listing_lines", LISTING_READER)
    reader = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(reader)
    return reader


_reader = _build_reader()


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


def run_listing(module=None, path=LISTING):
    """Runs the listing as a module body in `module` (a new module when
    None), with the binding that `import cv2` finds and the network files in
    the current directory, as the compiled module's import does; returns the
    module. A failing statement raises as the import would, with the
    listing's own line in its traceback."""
    if module is None:
        module = types.ModuleType(MODULE_NAME + " listing")
    exec(compile_listing(path), vars(module))
    return module


def entries_of(exc):
    """The traceback entries of an exception raised by the listing, as the
    compiled module names its own: [file, line, name], the module body as
    "init Talvaro" and each procedure by its qualified name; the entries of
    the helpers the listing spells out (done natively by the module) are
    left out."""
    names = {"<module>": "init " + MODULE_NAME}
    names.update((procedure, MODULE_NAME + "." + procedure) for procedure in PROCEDURES)
    return [[frame.filename, frame.lineno, names[frame.name]] for frame in traceback.extract_tb(exc.__traceback__)
            if frame.filename == MODULE_FILE and frame.name in names]


@functools.lru_cache(maxsize=None)
def statements(path=LISTING):
    """{procedure: ((line, text), ...)} of the statements the module runs,
    as the build reads them from the listing: the module body's under None
    (up to the divider below which the helpers stand), each procedure's
    under its name, nested blocks included, a return (which cannot fail)
    left out; each text is its statement's first line from where the
    statement starts."""
    _, _, body, procedures = _reader.read_listing(path)
    found = {None: tuple(body)}
    found.update((name, tuple(listed)) for name, _, _, _, listed in procedures)
    return found


def line_of(procedure, statement, path=LISTING):
    """The line of the one statement of `procedure` (the module body when
    None) whose text starts with `statement`, as a native table names it;
    LookupError when there is none, or more than one."""
    found = [line for line, text in statements(path)[procedure] if text.startswith(statement)]
    if len(found) != 1:
        raise LookupError("%s has %d statements that start with %r" % (
            procedure or "the module body", len(found), statement))
    return found[0]


def definition_line(procedure, path=LISTING):
    """The line of the definition of `procedure`: the line at which the
    module body binds it, and the first line of its code object."""
    return line_of(None, "def %s(" % procedure, path)


def statement_lines(procedure, path=LISTING):
    """The lines of the statements of `procedure`, or of the module body
    when it is None (see `statements`)."""
    return {line for line, _ in statements(path)[procedure]}
