"""Batch tests: the talvaro-inspect tool around the module built from the
current sources (TALVARO_BUILD, default build/debian) and the hand-made
networks of talvaro_dev.demo_networks (the `networks` fixture).

The tool runs as a command (its launcher), as a user runs it; the module
imports once per process, so every run is a fresh process. The helpers are
in support.batch.
"""

import pytest

from support.batch import SITE, write_picture


@pytest.fixture()
def site(tmp_path):
    """A site folder: three photographs at the top, one in a sub-folder."""
    root = tmp_path / "site"
    for relative, name in SITE.items():
        write_picture(root / relative, name)
    return root
