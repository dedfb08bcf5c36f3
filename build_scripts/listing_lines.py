"""Writes the line tables of the module's listing as a C++ header.

    python listing_lines.py LISTING HEADER

The listing (module/Talvaro.py) holds every statement the module runs, on
the line its tracebacks name. This reads its syntax tree and writes, for
the module body and for each procedure, the line and the text of every
statement it runs, and for each procedure its definition line, its
parameter count and its local names as the host's compiler orders them.
The C++ tables name a statement by the start of its text, so a statement
that moves in the listing moves in the module, and one the listing lacks
stops the build (module/listing.hpp).

The module's statements are the listing's top-level statements above its
divider, the first line that starts with "# ---": below it stand the helpers
that let the listing run as plain Python, which the module does natively.
The listing's second line is not Python (it keeps the file from importing)
and is read as a blank line. The header depends on nothing but the listing,
so the same listing always gives the same header. Standard library only: it
runs on the interpreter the build is for.
"""

import ast
import os
import sys

GUARD_LINE = 2
DIVIDER = "# ---"


class ListingError(Exception):
    pass


def module_source(text):
    """The listing's text with its guard line blanked, cut at the divider
    (the lines below it blanked too, so that every line keeps its number)."""
    lines = text.splitlines(keepends=True)
    if len(lines) < GUARD_LINE:
        raise ListingError("the listing has no guard line %d" % GUARD_LINE)
    lines[GUARD_LINE - 1] = "\n"
    dividers = [n for n, line in enumerate(lines) if line.startswith(DIVIDER)]
    if not dividers:
        raise ListingError("the listing has no divider line (%r) below its module statements" % DIVIDER)
    cut = dividers[0]
    return "".join(lines[:cut]) + "\n" * (len(lines) - cut), lines


def statement_text(lines, statement):
    """The text of a statement's first line, from where the statement starts."""
    return lines[statement.lineno - 1][statement.col_offset:].rstrip()


def statements_of(body, lines):
    """(line, text) of each statement of `body`, nested blocks included, in
    the order of the listing; a return, which cannot fail, is left out."""
    found = []

    def visit(statements):
        for statement in statements:
            if not isinstance(statement, ast.Return):
                found.append((statement.lineno, statement_text(lines, statement)))
            if not isinstance(statement, (ast.FunctionDef, ast.ClassDef)):
                for field in ("body", "orelse", "finalbody"):
                    visit(getattr(statement, field, []))

    visit(body)
    return found


def code_objects(source, filename):
    """The code objects of the top-level functions of `source`, by name."""
    module = compile(source, filename, "exec")
    return {const.co_name: const for const in module.co_consts if hasattr(const, "co_varnames")}


def read_listing(path):
    """(module name, file name, module body statements, procedures): each
    procedure as (name, definition line, parameter count, local names,
    statements)."""
    with open(path, encoding="utf-8") as listing:
        source, lines = module_source(listing.read())
    filename = os.path.basename(path)
    tree = ast.parse(source, filename)
    body = [(s.lineno, statement_text(lines, s)) for s in tree.body]
    codes = code_objects(source, filename)
    procedures = []
    for node in tree.body:
        if not isinstance(node, ast.FunctionDef):
            continue
        code = codes[node.name]
        if code.co_firstlineno != node.lineno:
            raise ListingError("%s: the definition of %s is on line %d, its code says %d"
                               % (filename, node.name, node.lineno, code.co_firstlineno))
        procedures.append((node.name, node.lineno, code.co_argcount, code.co_varnames,
                           statements_of(node.body, lines)))
    names = [p[0] for p in procedures]
    if len(set(names)) != len(names):
        raise ListingError("%s defines a procedure twice" % filename)
    return os.path.splitext(filename)[0], filename, body, procedures


def cxx_string(text):
    """A C++ string literal of `text` (UTF-8)."""
    out = []
    for byte in text.encode("utf-8"):
        char = chr(byte)
        if char in '"\\':
            out.append("\\" + char)
        elif 0x20 <= byte < 0x7F and char != "?":  # "?" never starts a trigraph
            out.append(char)
        else:
            out.append("\\%03o" % byte)
    return '"%s"' % "".join(out)


def header(listing_name, module_name, filename, body, procedures):
    out = ["// Made from %s by build_scripts/listing_lines.py when the module is built: do not edit." % listing_name,
           "#pragma once", "", '#include "module/listing.hpp"', "", "namespace talvaro::listing {", "",
           "inline constexpr std::string_view module_name = %s;" % cxx_string(module_name),
           "inline constexpr std::string_view source_file = %s;" % cxx_string(filename), ""]

    def statements(name, found):
        out.append("inline constexpr Statement %s[] = {" % name)
        out.extend("    {%d, %s}," % (line, cxx_string(text)) for line, text in found)
        out.append("};")

    statements("module_body", body)
    locals_arrays = {}  # names -> array: procedures with the same locals share one array
    for name, line, argcount, varnames, found in procedures:
        if varnames not in locals_arrays:
            locals_arrays[varnames] = name + "_locals"
            out.append("inline constexpr const char* %s[] = {%s};"
                       % (locals_arrays[varnames], ", ".join(cxx_string(v) for v in varnames)))
        statements(name + "_statements", found)
    out.append("")
    out.append("// The procedures, in the order the module body defines them.")
    out.append("inline constexpr Procedure procedures[] = {")
    for name, line, argcount, varnames, found in procedures:
        out.append("    {%s, %d, %d, %s, %s_statements}," % (cxx_string(name), line, argcount,
                                                            locals_arrays[varnames], name))
    out.extend(["};", "", "}  // namespace talvaro::listing", ""])
    return "\n".join(out)


def write_whole(path, text):
    """Writes `text` to `path` through a temporary file and a rename: a
    failed or stopped run leaves no partial header for the next build."""
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    temporary = path + ".tmp"
    with open(temporary, "w", encoding="utf-8") as out:
        out.write(text)
    os.replace(temporary, path)


def main(argv):
    if len(argv) != 3:
        sys.stderr.write(__doc__.split("\n\n")[1] + "\n")
        return 2
    listing, target = argv[1:]
    try:
        module_name, filename, body, procedures = read_listing(listing)
    except (ListingError, SyntaxError) as error:
        sys.stderr.write("%s: %s\n" % (listing, error))
        return 1
    write_whole(target, header("module/" + filename, module_name, filename, body, procedures))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
