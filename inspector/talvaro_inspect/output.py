"""--output DIR: every result under DIR, the photo folders only read.

The module names its results after the path it is given and writes them
beside it. Each photograph is therefore given to it as a symbolic link in
DIR, at the photograph's path relative to the folder or pattern it came
from (a file named directly: at its base name), pointing at the
photograph: OpenCV reads the photograph through the link, no byte of it is
copied, and the annotated image and the log land beside the link. The link
is made whole in one rename; a name in DIR that is not a link is never
replaced.
"""

from __future__ import annotations

import os

from talvaro_inspect.atomic_file import link_atomically


class OutputClash(Exception):
    """The output folder holds, at a photograph's place, something else."""


def place(path: str, origin: str, output: str) -> str:
    """Where `path` (taken relative to the folder `origin`) lies in the
    output folder `output`."""
    relative = os.path.relpath(path, origin)
    if relative.startswith(os.pardir + os.sep) or relative == os.pardir:
        relative = os.path.basename(path)
    return os.path.join(os.path.abspath(output), relative)


def given_path(photograph: str, origin: str, output: str | None) -> str:
    """The path the module is given for `photograph`: the photograph itself
    without an output folder, else its place in it."""
    return place(photograph, origin, output) if output else photograph


def check_link(photograph: str, given: str) -> None:
    """OutputClash when `given` cannot become a link to `photograph`
    because another file holds its name; nothing is changed."""
    if given != photograph and os.path.lexists(given) and not os.path.islink(given):
        if os.path.samefile(given, photograph):
            raise OutputClash("the output folder holds it at %s: give another output folder" % given)
        raise OutputClash("the output folder holds another file at %s" % given)


def link(photograph: str, given: str) -> None:
    """Makes `given` a symbolic link to `photograph` (nothing when it is the
    photograph itself); OutputClash when another file holds its name."""
    if given == photograph:
        return
    check_link(photograph, given)
    os.makedirs(os.path.dirname(given), exist_ok=True)
    if os.path.islink(given) and os.readlink(given) == photograph:
        return
    link_atomically(photograph, given)
