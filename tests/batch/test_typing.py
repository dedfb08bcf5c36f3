"""The package type-checks under mypy --strict, run as its developers run it
(cd inspector && python3 -m mypy --strict talvaro_inspect; inspector/mypy.ini
takes only the third-party modules without usable types as they come), and
checks its own code whole: no error of its own is silenced in place."""

import os
import re
import subprocess
import sys

from support.paths import INSPECTOR

PACKAGE = os.path.join(INSPECTOR, "talvaro_inspect")


def test_the_package_passes_mypy_strict():
    done = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--cache-dir", os.devnull, "talvaro_inspect"],
                          cwd=INSPECTOR, capture_output=True, text=True, timeout=600)
    assert "No module named mypy" not in done.stderr, "install Debian's mypy (tools/setup-machine --tests)"
    assert done.returncode == 0, done.stdout + done.stderr


def test_no_error_of_the_package_is_silenced_in_place():
    silenced = []
    for folder, _, names in os.walk(PACKAGE):
        for name in sorted(n for n in names if n.endswith(".py")):
            path = os.path.join(folder, name)
            with open(path, encoding="utf-8") as source:
                silenced += ["%s:%d" % (os.path.relpath(path, INSPECTOR), number)
                             for number, line in enumerate(source, 1) if re.search(r"#\s*type:\s*ignore", line)]
    assert silenced == []
