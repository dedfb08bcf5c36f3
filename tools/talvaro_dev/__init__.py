"""The libraries of the project's commands (tools/demo, tools/run-tests,
tools/bench), shared with the tests, the benchmarks and the demo scripts:

- build: building the module with CMake for one interpreter;
- darknet: writing Darknet network files;
- demo_networks: the hand-made demonstration networks and what they detect;
- painting: painting photographs that those networks detect exactly;
- listing: the module's Python listing, module/Talvaro.py: its statements
  looked up by their text (as the build reads them), and the listing run as
  plain Python;
- postgres: a PostgreSQL server of its own in a temporary folder (the review's tests and benchmark);
- demo, run_tests, run_benchmarks: what the three commands do.

The package uses the batch inspector's package talvaro_inspect (the facts
it knows of the module), from inspector/ next to tools/.
"""

import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
INSPECTOR = os.path.join(ROOT, "inspector")
if INSPECTOR not in sys.path:
    sys.path.append(INSPECTOR)
