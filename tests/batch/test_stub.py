"""The type stub Talvaro.pyi: it parses as Python 3.9, names exactly what the
module binds, and lets a type checker (mypy) accept right calls and reject
wrong ones."""

import ast
import os
import subprocess
import sys

import pytest

from support.paths import REPO
from support.python import run_result
from support.stub_calls import RIGHT, WRONG_SCRIPT, expected_mypy_errors, mypy_errors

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
    (tmp_path / "use.py").write_text(source)
    env = dict(os.environ, MYPYPATH=STUBS)
    # no --ignore-missing-imports: the stub needs nothing that has no types
    # (Debian's OpenCV ships none)
    done = subprocess.run([sys.executable, "-m", "mypy", "--python-version", "3.9",
                           "--show-error-codes", "--no-error-summary", "--cache-dir", os.devnull, "use.py"],
                          cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300)
    assert "No module named mypy" not in done.stderr, "install Debian's mypy (tools/setup-machine)"
    return done


def test_right_calls_pass(tmp_path):
    done = mypy(tmp_path, RIGHT)
    assert done.returncode == 0, done.stdout + done.stderr


def test_wrong_calls_fail(tmp_path):
    done = mypy(tmp_path, WRONG_SCRIPT)
    assert mypy_errors(done.stdout) == expected_mypy_errors(), done.stdout
