"""Batch tests: the talvaro-inspect tool around the module built from the
current sources (TALVARO_BUILD, default build/debian) and the hand-made
networks of talvaro_dev.demo_networks (the `networks` fixture).

The tool runs as a command (its launcher), as a user runs it; the module
imports once per process, so every run is a fresh process. The helpers are
in support.batch.
"""

from support.batch import site  # noqa: F401  (a fixture)
