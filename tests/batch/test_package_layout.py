"""The package's import graph, read from its modules' source (every import,
those inside functions too): no module imports one that imports it back,
and each subpackage imports only the leaf modules at the top and the
subpackages before it, in the order talvaro_inspect's docstring gives."""

import ast
import os

import pytest

from support.paths import INSPECTOR

PACKAGE = "talvaro_inspect"
# The subpackages, each after those it may import.
ORDER = ("collecting", "results", "running", "evaluation", "review")
# What sits above them all and may import anything: the command, and the
# entry modules that Dask's preloads are named by.
TOP = ("cli", "__main__", "dasknanny", "daskworker")


def modules(root):
    """Every module of the package at `root` (a folder named PACKAGE) by its
    dotted name: its path."""
    found = {}
    for folder, _, names in os.walk(root):
        for name in names:
            if name.endswith(".py"):
                parts = os.path.relpath(os.path.join(folder, name[:-len(".py")]), os.path.dirname(root)).split(os.sep)
                found[".".join(parts[:-1] if parts[-1] == "__init__" else parts)] = os.path.join(folder, name)
    return found


def graph(root=os.path.join(INSPECTOR, PACKAGE)):
    """Each module of the package: the package's modules it imports (a name
    imported from a package is its module when it is one, else the package
    itself)."""
    known = modules(root)
    edges = {}
    for module, path in known.items():
        targets = edges[module] = set()
        with open(path, encoding="utf-8") as source:
            tree = ast.parse(source.read(), path)
        for node in ast.walk(tree):
            if isinstance(node, ast.Import):
                targets.update(alias.name for alias in node.names if alias.name in known)
            elif isinstance(node, ast.ImportFrom) and node.module in known:
                submodules = {node.module + "." + alias.name for alias in node.names} & set(known)
                targets.update(submodules)
                if len(submodules) < len(node.names):  # a name the package itself holds
                    targets.add(node.module)
        targets.discard(module)  # a package importing its own modules
    return edges


def place(module):
    """Where a module sits: a subpackage of ORDER, "top" (TOP), or "leaf"
    (the package itself and any other module at the top)."""
    parts = module.split(".")
    if len(parts) > 1 and parts[1] in ORDER:
        return parts[1]
    return "top" if len(parts) > 1 and parts[1] in TOP else "leaf"


def allowed(importer, target):
    here, there = place(importer), place(target)
    if here == "top" or there == "leaf":
        return True
    return here in ORDER and there in ORDER and ORDER.index(there) <= ORDER.index(here)


def upwards(edges):
    return sorted("%s imports %s" % (importer, target) for importer, targets in edges.items()
                  for target in targets if not allowed(importer, target))


def cycle(edges):
    """A cycle of the graph (its first module again at its end), or None."""
    done, path = set(), []

    def visit(module):
        if module in path:
            return path[path.index(module):] + [module]
        if module not in done:
            path.append(module)
            for target in sorted(edges[module]):
                found = visit(target)
                if found:
                    return found
            path.pop()
            done.add(module)
        return None

    return next(filter(None, map(visit, sorted(edges))), None)


def test_every_subpackage_has_its_place():
    subpackages = {name.split(".")[1] for name in graph() if name.count(".") == 2}
    placed = set(ORDER) | set(TOP)
    assert subpackages <= placed, "give %s a place in ORDER or TOP" % sorted(subpackages - placed)


def test_no_import_leads_upwards_or_round():
    edges = graph()
    assert upwards(edges) == []
    assert cycle(edges) is None


# Package trees with one fault each, which the check must find.
FAULTS = {
    "a leaf importing a subpackage": {"labels.py": "from talvaro_inspect.collecting import photos\n"},
    "collecting importing results": {"collecting/photos.py": "from talvaro_inspect.results import summary\n"},
    "results importing running, in a function": {
        "results/summary.py": "def f():\n    from talvaro_inspect.running.worker import load\n"},
    "two leaves importing each other": {"labels.py": "from talvaro_inspect import wording\n",
                                        "wording.py": "import talvaro_inspect.labels\n"},
}


@pytest.mark.parametrize("files", FAULTS.values(), ids=list(FAULTS))
def test_the_check_finds_what_leads_upwards_or_round(tmp_path, files):
    root = tmp_path / PACKAGE
    for name in ("__init__.py", "labels.py", "wording.py", "collecting/__init__.py", "collecting/photos.py",
                 "results/__init__.py", "results/summary.py", "running/__init__.py", "running/worker.py"):
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(files.get(name, ""))
    edges = graph(str(root))
    assert upwards(edges) or cycle(edges)
