"""The module's Python listing, module/Talvaro.py, run as plain Python.

The listing holds the statements the compiled module runs, each on the line
that the module's traceback entries name. Its second line is not Python, so
that the file never imports in place of the compiled module; here that line
is blanked and the rest runs as an ordinary module: the frame benchmark's
twin of the compiled module, and the other side of the tests that check
every traceback line of the module against the statement it names.
"""

import ast
import os
import traceback
import types

from talvaro_dev import ROOT
from talvaro_inspect.module import MODULE_FILE, MODULE_NAME, PROCEDURES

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


def statement_lines(procedure, path=LISTING):
    """The lines of the statements of `procedure`, or of the module body
    when it is None (up to the last procedure: the helpers after it are not
    the module's statements), headers of loops, conditions and with blocks
    included; a return, which cannot fail, is left out."""
    tree = ast.parse(runnable_source(path))
    defined = {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}
    if procedure is None:
        end = max(defined[name].end_lineno for name in PROCEDURES)
        body = [node for node in tree.body if node.lineno <= end]
        return {node.lineno for node in body}
    body = defined[procedure].body
    lines = set()

    def visit(statements):
        for statement in statements:
            if not isinstance(statement, ast.Return):
                lines.add(statement.lineno)
            for field in ("body", "orelse"):
                visit(getattr(statement, field, []))

    visit(body)
    return lines
