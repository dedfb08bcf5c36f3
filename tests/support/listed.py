"""The traceback entries the module gives, found through its listing: a test
names the statement it provokes by the start of its text, within its
procedure, and the line comes from the listing (talvaro_dev.listing), so
that the test follows a statement the listing moves. The numbers themselves
are pinned by one test (tests/frame/test_listing.py)."""

from talvaro_dev.listing import definition_line, line_of
from talvaro_inspect.module import MODULE_FILE, MODULE_NAME


def entry(procedure, statement=None):
    """The module's traceback entry [file, line, name] for a failure at the
    statement of `procedure` whose text starts with `statement`; the module
    body's (procedure None) is named "init Talvaro". Without a statement:
    the procedure's definition, where a call that does not bind its
    arguments fails."""
    if statement is None:
        return [MODULE_FILE, definition_line(procedure), "%s.%s" % (MODULE_NAME, procedure)]
    name = "init " + MODULE_NAME if procedure is None else "%s.%s" % (MODULE_NAME, procedure)
    return [MODULE_FILE, line_of(procedure, statement), name]
