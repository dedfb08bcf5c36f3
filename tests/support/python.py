"""Running Python code in a fresh interpreter process, for what one process
can do only once: importing the module."""

import json
import os
import subprocess
import sys
import textwrap
import traceback

from talvaro_inspect.module import MODULE_FILE

from support import paths

MARK = "RESULT:"


def python_command(code, build=None, standin=True, args=(), prefix=()):
    """The command and environment that run `code` with this interpreter,
    the module's build directory, the stand-in (unless `standin` is false),
    the tests' support package, the inspector's package and the tools'
    libraries on the path; `prefix` is a command that runs the interpreter
    (unshare ...)."""
    path = [build or paths.BUILD]
    if standin:
        path.append(paths.STANDIN)
    path += [paths.TESTS, paths.INSPECTOR, paths.TOOLS]
    inherited = os.environ.get("PYTHONPATH")
    if inherited:
        path.append(inherited)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(path), PYTHONDONTWRITEBYTECODE="1",
               TALVARO_BUILD=path[0])
    return [*prefix, sys.executable, "-c", textwrap.dedent(code), *args], env


def run_python(code, cwd=None, build=None, standin=True, args=(), timeout=120, prefix=()):
    """Runs `code` in a fresh interpreter (see python_command) and returns
    the completed process. Code that calls `support.python.result(value)`
    hands a JSON value back: see `run_result`."""
    command, env = python_command(code, build, standin, args, prefix)
    return subprocess.run(command, cwd=cwd and str(cwd), env=env, capture_output=True, text=True, timeout=timeout)


def start_python(code, cwd=None, build=None, standin=True, args=(), prefix=()):
    """Starts `code` in a fresh interpreter (see python_command), its output
    read through pipes; returns the running process."""
    command, env = python_command(code, build, standin, args, prefix)
    return subprocess.Popen(command, cwd=cwd and str(cwd), env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def run_result(code, **kwargs):
    """Runs `code` as run_python does and returns the value it handed back."""
    done = run_python(code, **kwargs)
    for line in done.stdout.splitlines():
        if line.startswith(MARK):
            return json.loads(line[len(MARK):])
    raise AssertionError("no result; exit %d\nstdout:\n%s\nstderr:\n%s" % (done.returncode, done.stdout, done.stderr))


def result(value):
    """In the child: hands `value` back to run_result."""
    print(MARK + json.dumps(value), flush=True)


def entries(exc):
    """The traceback entries of an exception as [file, line, name] lists."""
    return [[f.filename, f.lineno, f.name] for f in traceback.extract_tb(exc.__traceback__)]


def module_entries(exc):
    """Only the entries of the module's own source, "Talvaro.py"."""
    return [e for e in entries(exc) if e[0] == MODULE_FILE]


def describe(exc):
    """An exception as JSON: its type, its text and the module's entries."""
    return {"type": type(exc).__name__, "message": str(exc), "entries": module_entries(exc)}
