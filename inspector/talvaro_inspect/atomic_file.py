"""Files that are replaced whole or not at all."""

from __future__ import annotations

import contextlib
import os
import tempfile


@contextlib.contextmanager
def replace_atomically(path: str):
    """A text file (UTF-8, newlines as written) to write `path` into: a
    hidden temporary file in the same folder, which replaces `path` in one
    rename once the block has written it and it is on disk. A failure
    removes it and leaves `path` as it was."""
    directory, name = os.path.split(path)
    out = tempfile.NamedTemporaryFile("w", encoding="utf-8", newline="", dir=directory or ".",
                                      prefix="." + name + ".", suffix=".tmp", delete=False)
    try:
        with out:
            yield out
            out.flush()
            os.fsync(out.fileno())
        os.replace(out.name, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(out.name)
        raise
