"""--output DIR: every result under DIR, the photo folders only read.

The module names its results after the path it is given and writes them
beside it. Each photograph is therefore given to it as a symbolic link in
DIR, at the photograph's path relative to the folder or pattern it came
from (a file named directly: at its base name), pointing at the
photograph: OpenCV reads the photograph through the link, no byte of it is
copied, and the annotated image and the log land beside the link. The link
is made whole in one rename; a name in DIR that is not a link is never
replaced, and nothing is made through a folder of DIR that leads out of it.
A photograph whose name has no extension is given as a link named with the
extension of its format: the module names its results after it.
"""

from __future__ import annotations

import os

from talvaro_inspect.atomic_file import link_atomically
from talvaro_inspect.errors import OutputClash
from talvaro_inspect.collecting.photos import image_extension, is_within
from talvaro_inspect.module import result_names


def place(path: str, origin: str, output: str) -> str:
    """Where `path` (taken relative to the folder `origin`) lies in the
    output folder `output`."""
    relative = os.path.relpath(path, origin)
    if relative.startswith(os.pardir + os.sep) or relative == os.pardir:
        relative = os.path.basename(path)
    return os.path.join(os.path.abspath(output), relative)


def given_path(photograph: str, origin: str, output: str | None) -> str:
    """The path the module is given for `photograph`: the photograph itself
    without an output folder, else its place in it (a name without
    extension with that of the photograph's format, when it has one)."""
    if not output:
        return photograph
    given = place(photograph, origin, output)
    if result_names(given) is None:
        given += image_extension(photograph) or ""
    return given


def leading_out(given: str, output: str) -> str | None:
    """The folder of the output folder `output` on the way to `given` that
    is a symbolic link leading out of it, or None."""
    top = os.path.realpath(output)
    folder = os.path.abspath(output)
    for part in os.path.relpath(os.path.dirname(given), folder).split(os.sep):
        folder = os.path.join(folder, part)
        if os.path.islink(folder) and not is_within(os.path.realpath(folder), top):
            return folder
    return None


def check_link(photograph: str, given: str, output: str) -> None:
    """OutputClash when `given` (in the output folder `output`) cannot
    become a link to `photograph`: another file holds its name, or a folder
    on its way is a link that leads out of the output folder. Nothing is
    changed."""
    if given == photograph:
        return
    escape = leading_out(given, output)
    if escape:
        raise OutputClash("the output folder's %s is a symbolic link to %s, outside it: nothing is written "
                          "through it" % (escape, os.path.realpath(escape)))
    if os.path.lexists(given) and not os.path.islink(given):
        if os.path.samefile(given, photograph):
            raise OutputClash("the output folder holds it at %s: give another output folder" % given)
        raise OutputClash("the output folder holds another file at %s" % given)


def link(photograph: str, given: str, output: str) -> None:
    """Makes `given` (in the output folder `output`) a symbolic link to
    `photograph` (nothing when it is the photograph itself); OutputClash as
    check_link says, before anything is made through such a link."""
    if given == photograph:
        return
    check_link(photograph, given, output)
    os.makedirs(os.path.dirname(given), exist_ok=True)
    if os.path.islink(given) and os.readlink(given) == photograph:
        return
    link_atomically(photograph, given)
