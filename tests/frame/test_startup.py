"""Importing the module: the host checks, the start-up record, the module
body's statements and what a failed import leaves behind."""

import builtins
import subprocess
import sys
from textwrap import dedent

import pytest

from talvaro_inspect.labels import PALETTE
from talvaro_inspect.module import NETWORKS

from support import paths
from support.listed import entry
from support.python import run_python, run_result
from talvaro_dev.listing import line_of, statement_lines, statements

# Code run in a child: describe the import's outcome.
IMPORT_AND_DESCRIBE = """
import sys
from support.python import describe, result
def journal():
    calls = getattr(sys.modules.get("cv2"), "journal", [])
    return [[c.name] + [str(a) for a in c.args] for c in calls]
try:
    import Talvaro
except BaseException as exc:
    result({"failed": describe(exc), "journal": journal()})
else:
    result({"failed": None, "names": [n for n in vars(Talvaro)], "journal": journal()})
"""

BODY_NAMES = ["cv2", "breaker_net", "junction_net", "transformer_net", "busway_net", "fan_net",
              "colorList", "fan_model", "busway_model", "transformer_model", "junction_model",
              "webcam_detect", "__test__"]


def test_the_init_entry_is_the_only_export():
    done = subprocess.run(["nm", "-D", "--defined-only", paths.module_file()], capture_output=True,
                          text=True, check=True)
    symbols = [line.split()[-1] for line in done.stdout.splitlines() if line.strip()]
    assert symbols == ["PyInit_Talvaro"]


def test_a_successful_import(talvaro, network_dir):
    names = list(vars(talvaro))
    assert names[-len(BODY_NAMES):] == BODY_NAMES
    assert talvaro.__doc__ is None
    assert talvaro.__builtins__ is builtins
    assert talvaro.__file__ == paths.module_file()
    assert talvaro.__package__ == ""
    assert talvaro.__loader__ is talvaro.__spec__.loader
    assert not hasattr(talvaro, "__path__")
    assert talvaro.__test__ == {} and type(talvaro.__test__) is dict
    assert talvaro.colorList == [(0, 255, 0), (0, 0, 255), (255, 0, 0), (0, 255, 255),
                                 (255, 255, 0), (200, 190, 60)]
    nets = [talvaro.breaker_net, talvaro.junction_net, talvaro.transformer_net,
            talvaro.busway_net, talvaro.fan_net]
    assert len({id(n) for n in nets}) == 5
    assert [n.kind for n in nets] == ["breaker", "junction", "transformer", "busway", "fan"]


def test_the_inspectors_palette_and_networks_are_the_modules(talvaro):
    """The batch report colours its labels from the inspector's copy of the palette."""
    assert list(PALETTE) == talvaro.colorList
    assert [getattr(talvaro, network.name + "_net").kind for network in NETWORKS] == [
        network.name for network in NETWORKS]


def test_the_module_binds_the_binding_the_caller_imported(talvaro):
    import cv2

    assert talvaro.cv2 is cv2


def test_the_body_loads_and_configures_the_networks_in_order(network_dir):
    outcome = run_result(IMPORT_AND_DESCRIBE, cwd=network_dir)
    assert outcome["failed"] is None
    reads = [c for c in outcome["journal"] if c[0] == "dnn.readNetFromDarknet"]
    # the networks and their files as the inspector and the tools know them
    assert reads == [["dnn.readNetFromDarknet", network.cfg, network.weights] for network in NETWORKS]
    preferences = [c for c in outcome["journal"] if c[0].startswith("Net.")]
    expected = []
    for network in NETWORKS:
        expected.append(["Net.setPreferableBackend", "<Net %s>" % network.name, "5"])
        expected.append(["Net.setPreferableTarget", "<Net %s>" % network.name, "6"])
    assert preferences == expected
    assert outcome["journal"] == reads + preferences


def test_preferences_use_the_network_read_back_from_the_namespace(network_dir):
    # When the fan network is read, the breaker network is rebound in the
    # half-made module; its preferences go to the rebound object.
    outcome = run_result("""
        import sys, cv2
        from support.python import result
        def swap_breaker(call):
            if call.args[1].endswith("fan_10000.weights"):
                sys.modules["Talvaro"].breaker_net = cv2.Net("other.cfg", "yolov4-other_1.weights")
        cv2.failures["dnn.readNetFromDarknet"] = swap_breaker
        import Talvaro
        result([str(c.args[0]) for c in cv2.journal if c.name.startswith("Net.")][:2])
    """, cwd=network_dir)
    assert outcome == ["<Net other>", "<Net other>"]


# The module body's preference statements, in the order it makes them.
PREFERENCES = [text for _, text in statements()[None] if ".setPreferable" in text]

# (what goes wrong, code run in the child before the import, expected exception
#  type, text it contains, the statement of the module body the "init Talvaro"
#  entry names, number of networks read before the failure)
BODY_FAILURES = [
    ("breaker cfg missing", "os.remove('yolov4-breaker.cfg')", "error", "yolov4-breaker.cfg", "breaker_net =", 1),
    ("shared cfg missing", "os.remove('yolov4-single.cfg')", "error", "yolov4-single.cfg", "junction_net =", 2),
    ("fan weights missing", "os.remove('yolov4-fan_10000.weights')", "error", "yolov4-fan_10000", "fan_net =", 5),
    ("busway weights missing", "os.remove('yolov4-busway_10000.weights')", "error", "busway", "busway_net =", 4),
    ("transformer weights missing", "os.remove('yolov4-transformer_10000.weights')", "error", "transformer",
     "transformer_net =", 3),
    ("binding not importable", "del sys.modules['cv2']; sys.modules['cv2'] = None", "ModuleNotFoundError", "cv2",
     "import cv2", 0),
    ("no dnn", "del type(cv2.dnn).readNetFromDarknet", "AttributeError", "readNetFromDarknet", "breaker_net =", 0),
    ("no backend constant", "del type(cv2.dnn).DNN_BACKEND_CUDA", "AttributeError", "DNN_BACKEND_CUDA",
     "breaker_net.setPreferableBackend(", 5),
    ("no target constant", "del type(cv2.dnn).DNN_TARGET_CUDA", "AttributeError", "DNN_TARGET_CUDA",
     "breaker_net.setPreferableTarget(", 5),
    ("network lacks the method", "del cv2.Net.setPreferableBackend", "AttributeError", "setPreferableBackend",
     "breaker_net.setPreferableBackend(", 5),
    ("no cv2 global", "cv2.failures['dnn.readNetFromDarknet'] = lambda c: sys.modules['Talvaro'].__dict__.pop('cv2') and None",
     "NameError", "name 'cv2' is not defined", "junction_net =", 1),
] + [
    ("preference call %d raises" % k,
     "n = [0]\n"
     "def fail_%d(call):\n"
     "    n[0] += 1\n"
     "    if n[0] == %d: raise ValueError('preference %d')\n"
     "cv2.failures['Net.setPreferableBackend'] = cv2.failures['Net.setPreferableTarget'] = fail_%d"
     % (k, k, k, k),
     "ValueError", "preference %d" % k, PREFERENCES[k - 1], 5)
    for k in range(1, len(PREFERENCES) + 1)
]


@pytest.mark.parametrize("what, setup, kind, text, statement, reads", BODY_FAILURES,
                         ids=[case[0] for case in BODY_FAILURES])
def test_a_failing_statement_fails_the_import_at_its_line(tmp_path, what, setup, kind, text, statement, reads):
    paths.write_empty_networks(tmp_path)
    outcome = run_result("import os, sys, cv2\n" + setup + "\n" + IMPORT_AND_DESCRIBE, cwd=tmp_path)
    read = [c for c in outcome["journal"] if c[0] == "dnn.readNetFromDarknet"]
    assert len(read) == reads
    failed = outcome["failed"]
    assert failed["type"] == kind
    assert text in failed["message"]
    assert failed["entries"] == [entry(None, statement)]


# Code run in a child: the module's listing run as the module body, in a
# module entered in sys.modules as the module enters itself; describe how it
# ends, with the listing's entries named as the module names its own.
LISTING_AND_DESCRIBE = """
import sys, types
from support.python import result
from talvaro_dev.listing import entries_of, run_listing
def journal():
    calls = getattr(sys.modules.get("cv2"), "journal", [])
    return [[c.name] + [str(a) for a in c.args] for c in calls]
module = sys.modules["Talvaro"] = types.ModuleType("Talvaro")
try:
    run_listing(module)
except BaseException as exc:
    result({"failed": {"type": type(exc).__name__, "entries": entries_of(exc)}, "journal": journal()})
else:
    result({"failed": None, "journal": journal()})
"""


@pytest.mark.parametrize("what, setup, kind, text, statement, reads", BODY_FAILURES,
                         ids=[case[0] for case in BODY_FAILURES])
def test_the_listing_fails_each_case_of_the_module_body_at_the_modules_line(tmp_path, what, setup, kind, text,
                                                                            statement, reads):
    paths.write_empty_networks(tmp_path)
    outcome = run_result("import os, sys, cv2\n" + setup + "\n" + LISTING_AND_DESCRIBE, cwd=tmp_path)
    assert len([c for c in outcome["journal"] if c[0] == "dnn.readNetFromDarknet"]) == reads
    assert outcome["failed"] == {"type": kind, "entries": [entry(None, statement)]}


# Statements of the module body that can fail only when memory runs out: the
# palette and the procedure objects.
BODY_MEMORY_ONLY = ("colorList =", "def ")


def test_every_statement_of_the_module_body_that_can_fail_has_a_failing_case():
    memory_only = {line for line, text in statements()[None] if text.startswith(BODY_MEMORY_ONLY)}
    assert statement_lines(None) - memory_only == {line_of(None, case[4]) for case in BODY_FAILURES}


def test_without_the_binding_the_import_fails_at_the_import_of_the_binding_and_opens_no_network_file(tmp_path):
    paths.write_empty_networks(tmp_path)
    outcome = run_result("""
        import glob, os, sys
        from support.python import describe, result
        # Hide any real binding of this interpreter.
        sys.path = [p for p in sys.path if not glob.glob(os.path.join(p or ".", "cv2*"))]
        opened = []
        sys.addaudithook(lambda event, args: event == "open" and opened.append(str(args[0])))
        try:
            import Talvaro
        except ImportError as exc:
            result({"failed": describe(exc), "opened": [p for p in opened if "yolov4" in p],
                    "in_modules": "Talvaro" in sys.modules})
    """, cwd=tmp_path, standin=False)
    assert outcome["failed"]["type"] == "ModuleNotFoundError"
    assert outcome["failed"]["message"] == "No module named 'cv2'"
    assert outcome["failed"]["entries"] == [entry(None, "import cv2")]
    assert outcome["opened"] == []
    assert outcome["in_modules"] is False


def test_an_exception_of_the_bindings_own_start_up_fails_at_the_import_of_the_binding(tmp_path):
    paths.write_empty_networks(tmp_path)
    (tmp_path / "cv2.py").write_text("raise RuntimeError('no display')\n")
    outcome = run_result("import sys; sys.path.insert(0, '.')\n" + IMPORT_AND_DESCRIBE,
                         cwd=tmp_path, standin=False)
    assert outcome["failed"] == {"type": "RuntimeError", "message": "no display",
                                 "entries": [entry(None, "import cv2")]}


def test_a_failed_import_can_be_retried(tmp_path):
    outcome = run_result("""
        import os, sys, cv2
        from support import paths
        from support.python import describe, result
        first = second = None
        try:
            import Talvaro
        except Exception as exc:
            first = describe(exc)
        paths.write_empty_networks(".")
        cv2.journal.clear()
        import Talvaro
        reads = len(cv2.calls("dnn.readNetFromDarknet"))
        import Talvaro as again
        result({"first": first, "reads": reads, "same": again is Talvaro,
                "modules": sys.modules["Talvaro"] is Talvaro,
                "reads_after": len(cv2.calls("dnn.readNetFromDarknet"))})
    """, cwd=tmp_path)
    assert outcome["first"]["entries"] == [entry(None, "breaker_net =")]
    assert outcome["reads"] == 5
    assert outcome["same"] and outcome["modules"]
    assert outcome["reads_after"] == 5


def test_a_successful_import_is_final_even_without_the_sys_modules_entry(network_dir):
    outcome = run_result("""
        import sys, importlib, cv2
        from support.python import result
        import Talvaro
        first = Talvaro
        del sys.modules["Talvaro"]
        again = importlib.import_module("Talvaro")
        result({"same": again is first, "reads": len(cv2.calls("dnn.readNetFromDarknet")),
                "back": sys.modules["Talvaro"] is first})
    """, cwd=network_dir)
    assert outcome == {"same": True, "reads": 5, "back": True}


# The create and exec slots called directly through the host's API, with a
# spec of the test's making.
SLOTS = """
import ctypes, sys, types
from support import paths
from support.python import describe, result
lib = ctypes.PyDLL(paths.module_file())
lib.PyInit_Talvaro.restype = ctypes.c_void_p
definition = lib.PyInit_Talvaro()
api = ctypes.pythonapi
api.PyModule_FromDefAndSpec2.restype = ctypes.py_object
api.PyModule_FromDefAndSpec2.argtypes = [ctypes.c_void_p, ctypes.py_object, ctypes.c_int]
api.PyModule_ExecDef.restype = ctypes.c_int
api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]

def create(spec):
    return api.PyModule_FromDefAndSpec2(definition, spec, sys.api_version)

def execute(module):
    return api.PyModule_ExecDef(module, definition)
"""


class Loader:
    pass


# (spec attributes, expected module attributes; "absent" means not set)
SPEC_CASES = [
    ({"name": "Talvaro", "loader": "L", "origin": "/x/Talvaro.so", "parent": "pkg",
      "submodule_search_locations": ["/x"]},
     {"__loader__": "L", "__file__": "/x/Talvaro.so", "__package__": "pkg", "__path__": ["/x"]}),
    ({"name": "Talvaro", "loader": None, "origin": None, "parent": None,
      "submodule_search_locations": None},
     {"__loader__": None, "__file__": None, "__package__": None, "__path__": "absent"}),
    ({"name": "Talvaro"},
     {"__loader__": None, "__file__": "absent", "__package__": None, "__path__": "absent"}),
    ({"name": "Other", "origin": "o"}, {"__name__": "Other", "__file__": "o"}),
]


@pytest.mark.parametrize("spec, expected", SPEC_CASES)
def test_the_create_slot_copies_the_module_spec(tmp_path, spec, expected):
    outcome = run_result(SLOTS + dedent("""
        spec = types.SimpleNamespace(**%r)
        module = create(spec)
        attributes = {}
        for name in %r:
            attributes[name] = vars(module).get(name, "absent")
        result(attributes)
    """ % (spec, list(expected))), cwd=tmp_path)
    assert outcome == expected


@pytest.mark.parametrize("broken, kind", [("name", "AttributeError"), ("loader", "ValueError"),
                                          ("submodule_search_locations", "ValueError")])
def test_a_failing_spec_lookup_fails_the_create_slot(tmp_path, broken, kind):
    outcome = run_result(SLOTS + dedent("""
        class Spec:
            name = "Talvaro"
            def __getattribute__(self, attribute):
                if attribute == %r:
                    raise (AttributeError if attribute == "name" else ValueError)(attribute)
                return object.__getattribute__(self, attribute)
        try:
            create(Spec())
        except Exception as exc:
            result(type(exc).__name__)
    """ % broken), cwd=tmp_path)
    assert outcome == kind


def test_the_exec_slot_leaves_an_existing_sys_modules_entry_alone(network_dir):
    outcome = run_result(SLOTS + dedent("""
        sentinel = object()
        sys.modules["Talvaro"] = sentinel
        module = create(types.SimpleNamespace(name="Talvaro"))
        status = execute(module)
        result({"status": status, "kept": sys.modules["Talvaro"] is sentinel,
                "bound": hasattr(module, "webcam_detect")})
    """), cwd=network_dir)
    assert outcome == {"status": 0, "kept": True, "bound": True}


def test_the_exec_slot_enters_the_module_in_sys_modules_when_absent(network_dir):
    outcome = run_result(SLOTS + dedent("""
        module = create(types.SimpleNamespace(name="Talvaro"))
        status = execute(module)
        result({"status": status, "entered": sys.modules.get("Talvaro") is module})
    """), cwd=network_dir)
    assert outcome == {"status": 0, "entered": True}


def test_re_initialisation_on_another_module_object_is_refused(network_dir):
    outcome = run_result(SLOTS + dedent("""
        import Talvaro
        again = create(types.SimpleNamespace(name="Talvaro"))
        same = again is Talvaro
        status_same = execute(Talvaro)
        other = types.ModuleType("Talvaro")
        try:
            execute(other)
        except RuntimeError as exc:
            refused = describe(exc)
        result({"same": same, "status_same": status_same, "refused": refused,
                "kept": sys.modules["Talvaro"] is Talvaro, "still": create(spec := types.SimpleNamespace(name="x")) is Talvaro})
    """), cwd=network_dir)
    assert outcome["same"] is True
    assert outcome["status_same"] == 0
    assert outcome["refused"] == {
        "type": "RuntimeError",
        "message": "Module 'Talvaro' has already been imported. Re-initialisation is not supported.",
        "entries": [],
    }
    assert outcome["kept"] and outcome["still"]


@pytest.mark.parametrize("name", ["zip", "open"])
def test_a_missing_builtin_fails_the_import_at_the_import_of_the_binding(network_dir, name):
    outcome = run_result(dedent("""
        import builtins, cv2
        from support.python import describe, result
        saved = getattr(builtins, %r)
        delattr(builtins, %r)
        try:
            import Talvaro
        except BaseException as exc:
            failure = exc
        finally:
            setattr(builtins, %r, saved)
        result({"failed": describe(failure), "journal": len(cv2.journal)})
    """ % (name, name, name)), cwd=network_dir)
    assert outcome["failed"] == {"type": "NameError", "message": "name '%s' is not defined" % name,
                                 "entries": [entry(None, "import cv2")]}
    assert outcome["journal"] == 0


def test_the_procedures_keep_the_builtins_cached_at_start_up(talvaro, standin, monkeypatch):
    standin.detections["fan"] = standin.found((0, 0.95, (1, 2, 3, 4)))
    monkeypatch.setattr(builtins, "zip", lambda *a: iter(()))
    image = standin.Image(10, 10)
    assert talvaro.fan_model(image, image) == ["fan\t0.95\t1,2,4,6\n"]


# Version check: a build that believes it was made for 3.9 runs on this host.
needs_mismatch_build = pytest.mark.skipif(
    not paths.MISMATCH_BUILD or sys.version_info[:2] == (3, 9),
    reason="needs a build whose compile-time version differs from this host")

WARNINGS = """
import warnings, cv2
from support.python import describe, result
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    import Talvaro
result([[w.category.__name__, str(w.message)] for w in caught])
"""


def test_a_matching_host_gives_no_warning(network_dir):
    assert run_result(WARNINGS, cwd=network_dir) == []


@needs_mismatch_build
def test_a_version_mismatch_warns_once(network_dir):
    caught = run_result(WARNINGS, cwd=network_dir, build=paths.MISMATCH_BUILD)
    assert caught == [["RuntimeWarning",
                       "compile time Python version 3.9 of module 'Talvaro' does not match "
                       "runtime version %d.%d" % sys.version_info[:2]]]


@needs_mismatch_build
def test_a_version_mismatch_under_an_error_filter_fails_the_import(network_dir):
    outcome = run_result(dedent("""
        import warnings
        warnings.simplefilter("error", RuntimeWarning)
    """) + IMPORT_AND_DESCRIBE, cwd=network_dir, build=paths.MISMATCH_BUILD)
    assert outcome["failed"]["type"] == "RuntimeWarning"
    assert outcome["failed"]["entries"] == []
    assert outcome["journal"] == []


# Sub-interpreters: the first interpreter that creates the module owns it.
SUBINTERPRETER = """
import os, sys
def in_subinterpreter(code):
    try:
        import _testcapi
    except ImportError:
        import _xxsubinterpreters as interpreters
        interpreter = interpreters.create()
        interpreters.run_string(interpreter, code)
        interpreters.destroy(interpreter)
    else:
        assert _testcapi.run_in_subinterp(code) == 0
ATTEMPT = '''
import sys
sys.path[:0] = %r
try:
    import Talvaro
    outcome = "imported"
except ImportError as exc:
    outcome = "ImportError: " + str(exc)
with open("outcome.txt", "a") as f:
    f.write(outcome + "\\\\n")
''' % (sys.path,)
"""

INTERPRETER_CHANGE = ("ImportError: Interpreter change detected - this module can only be loaded "
                      "into one interpreter per process.")


def has_subinterpreters():
    return any(run_python("import " + m).returncode == 0 for m in ("_testcapi", "_xxsubinterpreters"))


needs_subinterpreters = pytest.mark.skipif(not has_subinterpreters(),
                                           reason="no way to start a sub-interpreter here")


@needs_subinterpreters
def test_a_second_interpreter_is_refused(network_dir, tmp_path):
    paths.write_empty_networks(tmp_path)
    run_result(SUBINTERPRETER + dedent("""
        import Talvaro
        in_subinterpreter(ATTEMPT)
        from support.python import result
        result(None)
    """), cwd=tmp_path)
    assert (tmp_path / "outcome.txt").read_text().splitlines() == [INTERPRETER_CHANGE]


@needs_subinterpreters
def test_the_first_interpreter_keeps_the_module_after_it_has_gone(tmp_path):
    paths.write_empty_networks(tmp_path)
    run_result(SUBINTERPRETER + dedent("""
        in_subinterpreter(ATTEMPT)
        in_subinterpreter(ATTEMPT)
        try:
            import Talvaro
        except ImportError as exc:
            with open("outcome.txt", "a") as f:
                f.write("ImportError: " + str(exc) + "\\n")
        from support.python import result
        result(None)
    """), cwd=tmp_path)
    assert (tmp_path / "outcome.txt").read_text().splitlines() == [
        "imported", INTERPRETER_CHANGE, INTERPRETER_CHANGE]
