"""python3 -m talvaro_inspect: the talvaro-inspect command."""

import sys

from talvaro_inspect.cli import main

if __name__ == "__main__":
    sys.exit(main())
