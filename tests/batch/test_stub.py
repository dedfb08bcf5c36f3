"""The type stub Talvaro.pyi: it parses as Python 3.9, names exactly what the
module binds, and lets a type checker (mypy) accept right calls and reject
wrong ones."""

import ast
import os
import re
import subprocess
import sys
import textwrap

import pytest

from support.paths import REPO
from support.python import run_result

# The stub lives next to the module's sources.
STUBS = os.path.join(REPO, "module")
STUB = os.path.join(STUBS, "Talvaro.pyi")
# Attributes every module has, which type checkers know without a stub.
IMPLICIT = {"__builtins__", "__doc__", "__file__", "__loader__", "__name__", "__package__", "__spec__", "__path__"}


def stub_names():
    tree = ast.parse(open(STUB).read(), STUB, feature_version=(3, 9))
    names = set()
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            names.add(node.name)
        elif isinstance(node, ast.AnnAssign):
            names.add(node.target.id)
        elif isinstance(node, ast.Import):
            # re-exported only in the "import X as X" form
            names.update(a.asname for a in node.names if a.asname == a.name)
    return names, {n.name: [a.arg for a in n.args.args] for n in tree.body if isinstance(n, ast.FunctionDef)}


@pytest.fixture(scope="module")
def module_attributes(networks):
    """Every attribute of the real module and each procedure's parameters."""
    return run_result("""
        import Talvaro
        from support.python import result
        result({"names": sorted(vars(Talvaro)),
                "parameters": {name: list(getattr(Talvaro, name).__code__.co_varnames[
                                   :getattr(Talvaro, name).__code__.co_argcount])
                               for name in ("fan_model", "busway_model", "transformer_model",
                                            "junction_model", "webcam_detect")}})
        """, cwd=networks, standin=False)


def test_the_stub_names_every_attribute(module_attributes):
    names, _ = stub_names()
    assert names == set(module_attributes["names"]) - IMPLICIT


def test_the_stub_has_the_parameter_names(module_attributes):
    """Parameters bind by keyword: their names are part of the interface."""
    _, parameters = stub_names()
    assert parameters == module_attributes["parameters"]


def mypy(tmp_path, source):
    (tmp_path / "use.py").write_text(textwrap.dedent(source))
    env = dict(os.environ, MYPYPATH=STUBS)
    done = subprocess.run([sys.executable, "-m", "mypy", "--python-version", "3.9", "--ignore-missing-imports",
                           "--show-error-codes", "--no-error-summary", "--cache-dir", os.devnull, "use.py"],
                          cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300)
    assert "No module named mypy" not in done.stderr, "install Debian's mypy (tools/setup-machine)"
    return done


GOOD = """
    import numpy as np
    import Talvaro

    image = np.zeros((416, 416, 3), np.uint8)
    found: list[str] = Talvaro.fan_model(image, image.copy())
    found += Talvaro.busway_model(ori_img=image, new_img=image)
    found += Talvaro.transformer_model(image, new_img=image)
    found += Talvaro.junction_model(image[10:20, 10:20], image, 10, np.int32(10))
    Talvaro.webcam_detect("/site/site7.jpg")
    Talvaro.webcam_detect(filename="site7.jpg")
    colour: tuple[int, int, int] = Talvaro.colorList[0]
    tests: dict = Talvaro.__test__
    nets = [Talvaro.breaker_net, Talvaro.junction_net, Talvaro.transformer_net, Talvaro.busway_net, Talvaro.fan_net]
    version = Talvaro.cv2.__version__
"""


def test_right_calls_pass(tmp_path):
    done = mypy(tmp_path, GOOD)
    assert done.returncode == 0, done.stdout + done.stderr


BAD = [
    ("Talvaro.fan_model(image)", "call-arg"),
    ("Talvaro.busway_model(image, image, image)", "call-arg"),
    ("Talvaro.transformer_model(image, new=image)", "call-arg"),
    ("Talvaro.junction_model(image, image, 1)", "call-arg"),
    ("Talvaro.junction_model(image, image, 'left', 2)", "arg-type"),
    ("Talvaro.webcam_detect(7)", "arg-type"),
    ("Talvaro.webcam_detect(['a.jpg'])", "arg-type"),
    ("n: int = len(Talvaro.webcam_detect('a.jpg'))", "func-returns-value"),
    ("s: str = Talvaro.fan_model(image, image)", "assignment"),
    ("Talvaro.colorList.append('red')", "arg-type"),
    ("Talvaro.webcam", "attr-defined"),
]


def test_wrong_calls_fail(tmp_path):
    lines = ["import numpy as np", "import Talvaro", "image = np.zeros((416, 416, 3), np.uint8)"]
    first = len(lines) + 1
    done = mypy(tmp_path, "\n".join(lines + [code for code, _ in BAD]) + "\n")
    found = {}
    for line in done.stdout.splitlines():
        m = re.match(r"use\.py:(\d+): error: .*\[([a-z-]+)\]$", line)
        if m:
            found.setdefault(int(m.group(1)) - first, set()).add(m.group(2))
    assert {BAD[i][0]: codes for i, codes in found.items()} == {code: {kind} for code, kind in BAD}, done.stdout
