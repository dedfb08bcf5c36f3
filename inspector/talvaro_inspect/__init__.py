"""talvaro-inspect: the Talvaro module run over a whole site's photographs.

The tool collects photographs from files, folders and glob patterns, runs
`Talvaro.webcam_detect` on each (in this process, in local worker processes
or on a Dask cluster), reports failures without stopping, and reads the
detection logs back into a summary (CSV, JSON and an HTML report).
"""

# The version of the whole distribution "talvaro" (the module, this package,
# the stub): pyproject.toml reads it from here, talvaro-inspect --version says it.
__version__ = "1.0"
