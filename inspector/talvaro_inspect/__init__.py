"""talvaro-inspect: the Talvaro module run over a whole site's photographs.

The tool collects photographs from files, folders and glob patterns, runs
`Talvaro.webcam_detect` on each (in this process, in local worker processes
or on a Dask cluster), reports failures without stopping, and reads the
detection logs back into a summary (CSV, JSON and an HTML report).

The package, by the way its data goes:

- `collecting`: which photographs a batch inspects, and what it leaves out;
- `results`: what an inspection leaves (the results put in place with their
  record, the records a worker reports) and what the batch makes of it
  (the summary, its files, the exports);
- `running`: where the inspections run (the plan of workers and threads,
  the module in a worker, the runners, Dask's start-ups), each photograph
  from its plan to its summary entry;
- `evaluation`: a finished batch judged against labelled truth, and two
  batches compared;
- `review`: a finished batch reviewed in the browser (talvaro-review), box
  by box, into a database, and exported as reviewed truth;
- `cli`: the command talvaro-inspect, which takes a batch through them all;
  `dasknanny` and `daskworker`, the names dask-worker's preloads are given;
- the leaf modules at the top, which every part uses: the table of the
  module's networks (network_table), what the tool knows of the module and
  the names of its results (module), labels, binding, opencv, wording,
  errors, atomic_file, regular_file, machine, progress.

Imports go one way only: a leaf imports nothing of the package but other
leaves; `collecting` imports the leaves; `results` imports `collecting` too
(the files left out, the frames' times it reports); `running` imports
`results` and `collecting` (a worker commits results with their record,
and a job ends as a summary entry); `evaluation` imports `results` (a
summary read back); `review` imports `results` and `evaluation`; `cli` and
the entry modules import anything. No module imports one that imports it
back (tests/batch/test_package_layout.py).
"""

# The version of the whole distribution "talvaro" (the module, this package,
# the stub): pyproject.toml reads it from here, talvaro-inspect --version says it.
__version__ = "1.0"
