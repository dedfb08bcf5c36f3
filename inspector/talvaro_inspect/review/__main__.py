"""python3 -m talvaro_inspect.review: the talvaro-review command."""

import sys

from talvaro_inspect.review.command import main

if __name__ == "__main__":
    sys.exit(main())
