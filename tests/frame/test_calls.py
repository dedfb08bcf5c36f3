"""The call interface: the procedure objects and their code objects, both
call protocols, argument binding, traceback entries, global lookup, the
guarded call, the three-value unpack and index access, all on the recording
stand-in of the binding."""

import ast
import builtins
import copy
import ctypes
import gc
import inspect
import pickle
import traceback
import types
import weakref

import pytest

from support.listed import entry
from support.messages import positional_count
from support.python import entries, module_entries
from talvaro_dev.listing import definition_line, line_of

COMPONENT_LOCALS = ("ori_img", "new_img", "model", "classIds", "scores", "boxes", "outputLog", "classId",
                    "score", "box", "x_min", "y_min", "x_max", "y_max", "text")
JUNCTION_LOCALS = ("box_img", "img", "x_min", "y_min", "model", "classIds", "scores", "boxes", "outputLog",
                   "classId", "score", "box")
WEBCAM_LOCALS = ("filename", "classes", "model", "frame", "outputFrame", "w", "writeImgFileName",
                 "writeLogFileName", "fp", "classIds", "scores", "boxes", "outputLog", "classId", "score", "box",
                 "x_min", "y_min", "x_max", "y_max", "text", "boximg", "i")

# name -> (argument count, local names)
PROCEDURES = {
    "fan_model": (2, COMPONENT_LOCALS),
    "busway_model": (2, COMPONENT_LOCALS),
    "transformer_model": (2, COMPONENT_LOCALS),
    "junction_model": (4, JUNCTION_LOCALS),
    "webcam_detect": (1, WEBCAM_LOCALS),
}
NAMES = list(PROCEDURES)
KIND = {"fan_model": "fan", "busway_model": "busway", "transformer_model": "transformer",
        "junction_model": "junction"}
# The detection every detector reports in these tests; its box is what the
# observed offsets of junction_model are measured from.
BOX = (1, 2, 3, 4)

Py_TPFLAGS_HAVE_VECTORCALL = 1 << 11


class Stop(Exception):
    """Raised by the stand-in to end a call once the wanted step was seen."""


class Own(Exception):
    """An exception of the test's own, to prove it propagates unchanged."""


@pytest.fixture()
def detecting(standin):
    """Every detector of a component or junction reports one detection."""
    for kind in KIND.values():
        standin.detections[kind] = standin.found((0, 0.95, BOX))
    return standin


@pytest.fixture()
def namespace(standin, talvaro):
    """The module namespace, put back in its own order after the test: a
    global deleted and bound again would otherwise move to its end."""
    names = vars(talvaro)
    saved = list(names.items())
    yield names
    names.clear()
    names.update(saved)


@pytest.fixture()
def site(standin, tmp_path, monkeypatch):
    """An image "site.jpg" for webcam_detect, in a directory of its own."""
    monkeypatch.chdir(tmp_path)
    standin.images["site.jpg"] = standin.Image(40, 60, name="site")
    return tmp_path


def call_with_defaults(talvaro, name):
    """Calls a procedure with arguments its body accepts."""
    procedure = getattr(talvaro, name)
    if name == "webcam_detect":
        return procedure("site.jpg")
    if name == "junction_model":
        return procedure("crop", "picture", 0, 0)
    return procedure("original", "annotated")


def module_tracebacks(exc):
    """The traceback objects of the module's own entries, outermost first."""
    found, tb = [], exc.__traceback__
    while tb is not None:
        if tb.tb_frame.f_code.co_filename == "Talvaro.py":
            found.append(tb)
        tb = tb.tb_next
    return found


# ---------------------------------------------------------------------------
# Procedure objects


@pytest.mark.parametrize("name", NAMES)
def test_procedure_attributes(talvaro, name):
    f = getattr(talvaro, name)
    assert f.__name__ == name
    assert f.__qualname__ == name
    assert f.__module__ == "Talvaro"
    assert f.__doc__ is None
    assert f.__globals__ is vars(talvaro)
    assert isinstance(f.__code__, types.CodeType) and f.__code__ is f.__code__
    assert f.__closure__ is None
    assert f.__defaults__ is None
    assert f.__kwdefaults__ is None
    annotations = f.__annotations__
    assert type(annotations) is dict and annotations == {}
    assert f.__annotations__ is annotations
    assert f.__reduce__() == name


@pytest.mark.parametrize("name", NAMES)
def test_other_attributes_land_in_the_objects_own_dict(talvaro, name):
    f = getattr(talvaro, name)
    own = f.__dict__
    assert type(own) is dict and f.__dict__ is own
    f.inspected_by = "test"
    try:
        assert own["inspected_by"] == "test"
        assert f.inspected_by == "test"
    finally:
        del f.inspected_by
    assert "inspected_by" not in own
    assert not hasattr(f, "inspected_by")


@pytest.mark.parametrize("name", NAMES)
def test_pickling_and_copying_refer_to_the_procedure_by_name(talvaro, name):
    f = getattr(talvaro, name)
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        data = pickle.dumps(f, protocol)
        assert name.encode() in data
        assert pickle.loads(data) is f
    assert copy.copy(f) is f and copy.deepcopy(f) is f


@pytest.mark.parametrize("name", NAMES)
def test_weak_references_and_garbage_collection(talvaro, name):
    f = getattr(talvaro, name)
    ref = weakref.ref(f)
    assert ref() is f
    assert ref in weakref.getweakrefs(f)
    assert gc.is_tracked(f)
    referents = gc.get_referents(f)
    assert any(r is vars(talvaro) for r in referents)
    assert any(r is f.__code__ for r in referents)


@pytest.mark.parametrize("name", NAMES)
def test_signature_gives_the_parameters(talvaro, name):
    count, local_names = PROCEDURES[name]
    parameters = inspect.signature(getattr(talvaro, name)).parameters
    assert list(parameters) == list(local_names[:count])
    for p in parameters.values():
        assert p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
        assert p.default is inspect.Parameter.empty
        assert p.annotation is inspect.Parameter.empty


def test_read_through_an_instance_it_is_a_method_of_that_instance(talvaro, detecting):
    f = talvaro.fan_model

    class Holder:
        procedure = f

    holder = Holder()
    method = holder.procedure
    assert isinstance(method, types.MethodType)
    assert method.__self__ is holder and method.__func__ is f
    assert Holder.procedure is f
    assert talvaro.fan_model is vars(talvaro)["fan_model"]

    drawn_into = object()
    assert method(drawn_into) == ["fan\t0.95\t1,2,4,6\n"]
    assert detecting.calls("DetectionModel.detect")[0].args[1] is holder
    assert detecting.calls("rectangle")[0].args[0] is drawn_into


# ---------------------------------------------------------------------------
# Code objects


def host_made(**fields):
    """A code object the host made with these fields and no free or cell
    variables: hosts adjust some fields themselves (older ones add CO_NOFREE
    to the flags, newer ones raise a stack size of 0 to 1)."""
    def probe():
        pass
    return probe.__code__.replace(**fields)


def host_keeps_local_names_tuple():
    """Whether the host's code objects hand back the very tuple of local
    names they were made with (newer hosts rebuild it on each code object)."""
    def probe(a):
        pass
    names = tuple(["a"])
    return probe.__code__.replace(co_varnames=names).co_varnames is names


@pytest.mark.parametrize("name", NAMES)
def test_code_object(talvaro, name):
    count, local_names = PROCEDURES[name]
    code = getattr(talvaro, name).__code__
    assert code.co_argcount == count
    assert code.co_posonlyargcount == 0
    assert code.co_kwonlyargcount == 0
    assert code.co_nlocals == len(local_names)
    assert code.co_varnames == local_names
    assert code.co_firstlineno == definition_line(name)
    assert code.co_filename == "Talvaro.py"
    assert code.co_name == name
    assert code.co_flags == host_made(co_flags=inspect.CO_OPTIMIZED | inspect.CO_NEWLOCALS).co_flags
    assert code.co_stacksize == host_made(co_stacksize=0).co_stacksize
    assert code.co_consts == () and code.co_names == ()
    assert code.co_freevars == () and code.co_cellvars == ()


def test_the_component_procedures_share_one_tuple_of_local_names(talvaro):
    if not host_keeps_local_names_tuple():
        pytest.skip("this CPython rebuilds co_varnames for every code object")
    fan, busway, transformer = (talvaro.fan_model.__code__.co_varnames, talvaro.busway_model.__code__.co_varnames,
                                talvaro.transformer_model.__code__.co_varnames)
    assert fan is busway and busway is transformer


# ---------------------------------------------------------------------------
# Argument binding, on both call protocols

A, B, C, D = 1000, 2000, 3000, 4000
BINDS = "binds"  # the parameters receive A, B, C, D in order


def takes(name, given):
    return positional_count(name, PROCEDURES[name][0], given)


BINDING = [
    ("fan_model(A, B)", BINDS),
    ("fan_model(ori_img=A, new_img=B)", BINDS),
    ("fan_model(new_img=B, ori_img=A)", BINDS),
    ("fan_model(A, new_img=B)", BINDS),
    ("fan_model()", takes("fan_model", 0)),
    ("fan_model(A)", takes("fan_model", 1)),
    ("fan_model(A, B, C)", takes("fan_model", 3)),
    ("fan_model(A, B, C, new_img=D)", takes("fan_model", 3)),
    ("fan_model(new_img=B)", takes("fan_model", 0)),
    ("fan_model(ori_img=A)", takes("fan_model", 1)),
    ("fan_model(A, ori_img=C)", takes("fan_model", 1)),
    ("fan_model(A, other=C)", takes("fan_model", 1)),
    ("fan_model(A, New_img=B)", takes("fan_model", 1)),
    ("fan_model(other=C)", takes("fan_model", 0)),
    ("fan_model(A, B, ori_img=C)", "fan_model() got multiple values for keyword argument 'ori_img'"),
    ("fan_model(A, new_img=B, ori_img=C)", "fan_model() got multiple values for keyword argument 'ori_img'"),
    ("fan_model(A, B, new_img=C)", "fan_model() got multiple values for keyword argument 'new_img'"),
    ("fan_model(A, B, other=C)", "fan_model() got an unexpected keyword argument 'other'"),
    ("fan_model(A, new_img=B, other=C)", "fan_model() got an unexpected keyword argument 'other'"),
    ("fan_model(A, B, other=C, ori_img=D)", "fan_model() got an unexpected keyword argument 'other'"),
    ("fan_model(A, B, ori_img=D, other=C)", "fan_model() got multiple values for keyword argument 'ori_img'"),
    ("busway_model(A, B)", BINDS),
    ("busway_model(A, new_img=B)", BINDS),
    ("busway_model(A)", takes("busway_model", 1)),
    ("busway_model(A, B, ori_img=C)", "busway_model() got multiple values for keyword argument 'ori_img'"),
    ("transformer_model(ori_img=A, new_img=B)", BINDS),
    ("transformer_model(new_img=B)", takes("transformer_model", 0)),
    ("transformer_model(A, B, img=C)", "transformer_model() got an unexpected keyword argument 'img'"),
    ("junction_model(A, B, C, D)", BINDS),
    ("junction_model(box_img=A, img=B, x_min=C, y_min=D)", BINDS),
    ("junction_model(A, B, y_min=D, x_min=C)", BINDS),
    ("junction_model(A, B, y_min=D)", takes("junction_model", 2)),
    ("junction_model(A, B, C)", takes("junction_model", 3)),
    ("junction_model(A, B, C, D, A)", takes("junction_model", 5)),
    ("junction_model(img=B, x_min=C, y_min=D)", takes("junction_model", 0)),
    ("junction_model(A, B, C, D, img=B)", "junction_model() got multiple values for keyword argument 'img'"),
    ("junction_model(A, B, C, D, x_max=A)", "junction_model() got an unexpected keyword argument 'x_max'"),
    ("webcam_detect(A)", BINDS),
    ("webcam_detect(filename=A)", BINDS),
    ("webcam_detect()", takes("webcam_detect", 0)),
    ("webcam_detect(A, B)", takes("webcam_detect", 2)),
    ("webcam_detect(A, B, filename=C)", takes("webcam_detect", 2)),
    ("webcam_detect(file=A)", takes("webcam_detect", 0)),
    ("webcam_detect(A, filename=B)", "webcam_detect() got multiple values for keyword argument 'filename'"),
    ("webcam_detect(A, file=B)", "webcam_detect() got an unexpected keyword argument 'file'"),
]


def run_time_name(name):
    """A str equal to `name` but not the same object."""
    made = "".join(list(name))
    assert made == name and made is not name
    return made


def parse_call(text):
    """(procedure name, positional values, keyword (name, value) pairs) of a call text."""
    values = {"A": A, "B": B, "C": C, "D": D}
    call = ast.parse(text, mode="eval").body
    return (call.func.id, [values[a.id] for a in call.args],
            [(k.arg, values[k.value.id]) for k in call.keywords])


def call_by(protocol, talvaro, text):
    name, args, keywords = parse_call(text)
    f = getattr(talvaro, name)
    if protocol == "fast":
        # Keyword names compiled into the call: the host's interned strings.
        return eval(text, {name: f, "A": A, "B": B, "C": C, "D": D})
    kwargs = {run_time_name(k): v for k, v in keywords}
    if protocol == "unpacked":
        return f(*args, **kwargs)
    return type(f).__call__(f, *args, **kwargs)


def bound_values(standin, name):
    """What each parameter received, as the body's calls into the binding show it."""
    if name == "webcam_detect":
        return {"filename": standin.calls("imread")[0].args[0]}
    detected_on = standin.calls("DetectionModel.detect")[0].args[1]
    rectangle = standin.calls("rectangle")[0]
    if name == "junction_model":
        return {"box_img": detected_on, "img": rectangle.args[0],
                "x_min": rectangle.args[1][0] - BOX[0], "y_min": rectangle.args[1][1] - BOX[1]}
    return {"ori_img": detected_on, "new_img": rectangle.args[0]}


@pytest.mark.parametrize("protocol", ["fast", "unpacked", "classic"])
@pytest.mark.parametrize("text, expected", BINDING, ids=[case[0] for case in BINDING])
def test_argument_binding(talvaro, detecting, protocol, text, expected):
    name = parse_call(text)[0]
    count, local_names = PROCEDURES[name]
    detecting.failures["imread"] = Stop()
    if expected is BINDS:
        try:
            call_by(protocol, talvaro, text)
        except Stop:
            assert name == "webcam_detect"
        assert bound_values(detecting, name) == dict(zip(local_names[:count], (A, B, C, D)))
    else:
        with pytest.raises(TypeError) as caught:
            call_by(protocol, talvaro, text)
        assert str(caught.value) == expected
        assert module_entries(caught.value) == [entry(name)]
        assert entries(caught.value)[-1] == entry(name)
        assert detecting.journal == []


class Name(str):
    """A str subclass: a keyword name that is a str, but not exactly."""


@pytest.mark.parametrize("protocol", ["unpacked", "classic"])
def test_keyword_names_of_a_str_subclass_bind(talvaro, detecting, protocol):
    f = talvaro.junction_model
    kwargs = {Name("y_min"): D, Name("x_min"): C, Name("img"): B}
    if protocol == "unpacked":
        f(A, **kwargs)
    else:
        type(f).__call__(f, A, **kwargs)
    assert bound_values(detecting, "junction_model") == {"box_img": A, "img": B, "x_min": C, "y_min": D}


@pytest.mark.parametrize("protocol", ["unpacked", "classic"])
@pytest.mark.parametrize("args, kwargs", [((A, B), {1: C}), ((A,), {"new_img": B, 1: C}), ((A,), {1: C})],
                         ids=["all bound", "named and non-str", "missing"])
def test_a_non_str_keyword_is_refused_before_the_call(talvaro, standin, protocol, args, kwargs):
    f = talvaro.fan_model
    with pytest.raises(TypeError) as caught:
        if protocol == "unpacked":
            f(*args, **kwargs)
        else:
            type(f).__call__(f, *args, **kwargs)
    assert str(caught.value) == "keywords must be strings"
    assert standin.journal == []


def vectorcall(f, args, kwnames=(), kwvalues=()):
    """Calls `f` through the host's fast-call entry, as a native caller does."""
    if not hasattr(ctypes.pythonapi, "PyObject_Vectorcall"):
        pytest.skip("this CPython does not export PyObject_Vectorcall (an inline function before 3.11)")
    prototype = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.POINTER(ctypes.py_object),
                                  ctypes.c_size_t, ctypes.py_object)
    function = prototype(("PyObject_Vectorcall", ctypes.pythonapi))
    values = tuple(args) + tuple(kwvalues)
    stack = (ctypes.py_object * max(len(values), 1))(*values)
    return function(f, stack, len(args), tuple(kwnames))


NATIVE_BINDING = [
    ("fan_model", (A,), ("new_img",), (B,), BINDS),
    ("junction_model", (A, B), ("y_min", "x_min"), (D, C), BINDS),
    # A name given twice: the parameter binds, and the second one names a
    # parameter after the positional ones, which is no error.
    ("fan_model", (A,), ("new_img", "new_img"), (B, B), BINDS),
    ("fan_model", (A, B), (1,), (C,), "fan_model() keywords must be strings"),
    ("fan_model", (A,), (1, "new_img"), (C, B), "fan_model() keywords must be strings"),
    ("fan_model", (A,), ("new_img", 1), (B, C), "fan_model() keywords must be strings"),
    ("fan_model", (A, B), (1, "other"), (C, D), "fan_model() keywords must be strings"),
    ("fan_model", (A, B), ("other", 1), (C, D), "fan_model() got an unexpected keyword argument 'other'"),
    ("fan_model", (A, B), ("ori_img", 1), (C, D), "fan_model() got multiple values for keyword argument 'ori_img'"),
    ("fan_model", (A,), (1,), (C,), takes("fan_model", 1)),
    ("junction_model", (A, B), (1, "y_min", "x_min"), (B, D, C), "junction_model() keywords must be strings"),
    ("junction_model", (A, B), (1, "y_min"), (B, D), takes("junction_model", 2)),
    ("webcam_detect", (A,), (b"filename",), (B,), "webcam_detect() keywords must be strings"),
]


@pytest.mark.parametrize("name, args, kwnames, kwvalues, expected", NATIVE_BINDING,
                         ids=["%s%r%r" % (c[0], c[1], c[2]) for c in NATIVE_BINDING])
def test_binding_of_keyword_names_from_native_callers(talvaro, detecting, name, args, kwnames, kwvalues, expected):
    count, local_names = PROCEDURES[name]
    f = getattr(talvaro, name)
    if expected is BINDS:
        vectorcall(f, args, kwnames, kwvalues)
        assert bound_values(detecting, name) == dict(zip(local_names[:count], (A, B, C, D)))
    else:
        with pytest.raises(TypeError) as caught:
            vectorcall(f, args, kwnames, kwvalues)
        assert str(caught.value) == expected
        assert module_entries(caught.value) == [entry(name)]
        assert detecting.journal == []


# ---------------------------------------------------------------------------
# Traceback entries of failures in a body


def cv2_entry(entry, name):
    return entry[0].endswith("cv2.py") and entry[2] == name


@pytest.mark.parametrize("name, failing, statement", [
    ("fan_model", "putText", "cv2.putText("),
    ("busway_model", "putText", "cv2.putText("),
    ("transformer_model", "putText", "cv2.putText("),
    ("fan_model", "rectangle", "cv2.rectangle("),
    ("junction_model", "rectangle", "cv2.rectangle("),
    ("fan_model", "DetectionModel.setInputParams", "model.setInputParams("),
])
def test_a_failure_in_the_body_adds_one_entry_at_its_line(talvaro, detecting, name, failing, statement):
    raised = Own("binding failed")
    detecting.failures[failing] = raised
    with pytest.raises(Own) as caught:
        call_with_defaults(talvaro, name)
    assert caught.value is raised and caught.value.__context__ is None
    found = entries(caught.value)
    assert module_entries(caught.value) == [entry(name, statement)]
    # Below the module's entry: the frames of the stand-in function that raised.
    at = found.index(entry(name, statement))
    assert cv2_entry(found[at + 1], failing.split(".")[-1])
    assert cv2_entry(found[-1], "_record")


@pytest.mark.parametrize("kind, found_breaker, nested", [
    ("junction", True, "junction_model"),
    ("busway", True, "busway_model"),
    ("transformer", False, "transformer_model"),
    ("fan", False, "fan_model"),
])
def test_a_failure_in_a_nested_procedure_shows_both_entries(talvaro, standin, site, kind, found_breaker, nested):
    if found_breaker:
        standin.detections["breaker"] = standin.found((0, 0.8, (10, 5, 20, 10)))
    detector_fails(kind)(standin, talvaro)
    with pytest.raises(Own) as caught:
        talvaro.webcam_detect("site.jpg")
    detection = entry(nested, "classIds, scores, boxes =")
    assert module_entries(caught.value) == [entry("webcam_detect", "outputLog += %s(" % nested), detection]
    found = entries(caught.value)
    assert cv2_entry(found[found.index(detection) + 1], "detect")


def test_entries_at_one_line_share_one_code_object(talvaro, detecting):
    def failure(name, failing=None):
        if failing:
            detecting.failures.clear()
            detecting.failures[failing] = Own(failing)
        with pytest.raises(Exception) as caught:
            if failing:
                call_with_defaults(talvaro, name)
            else:
                getattr(talvaro, name)()
        (tb,) = module_tracebacks(caught.value)
        return tb

    first, second = failure("fan_model", "putText"), failure("fan_model", "putText")
    assert first.tb_frame.f_code is second.tb_frame.f_code
    code = first.tb_frame.f_code
    label = line_of("fan_model", "cv2.putText(")
    assert (code.co_name, code.co_filename, code.co_firstlineno) == ("Talvaro.fan_model", "Talvaro.py", label)
    assert first.tb_lineno == label
    assert first.tb_frame.f_globals is vars(talvaro)

    others = [failure("fan_model", "rectangle"), failure("busway_model", "putText"), failure("fan_model")]
    assert [tb.tb_lineno for tb in others] == [
        line_of("fan_model", "cv2.rectangle("), line_of("busway_model", "cv2.putText("), definition_line("fan_model")]
    codes = [code] + [tb.tb_frame.f_code for tb in others]
    assert len({id(c) for c in codes}) == 4
    assert failure("fan_model").tb_frame.f_code is others[2].tb_frame.f_code
    assert others[2].tb_frame.f_code is not talvaro.fan_model.__code__


def fan_model_entry(talvaro):
    """The traceback entry of a binding failure of fan_model, cut from its
    exception's traceback, so that the caller holds the only reference."""
    with pytest.raises(TypeError) as caught:
        talvaro.fan_model()
    (tb,) = module_tracebacks(caught.value)
    outer = caught.value.__traceback__
    while outer.tb_next is not tb:
        outer = outer.tb_next
    outer.tb_next = None
    return tb


def test_entries_alive_at_once_have_frames_of_their_own(talvaro, detecting):
    kept = [fan_model_entry(talvaro) for _ in range(3)]
    assert len({id(tb.tb_frame) for tb in kept}) == 3
    for tb in kept + [fan_model_entry(talvaro) for _ in range(3)]:
        frame = tb.tb_frame
        line = definition_line("fan_model")
        assert (tb.tb_lineno, frame.f_lineno, frame.f_code.co_name) == (line, line, "Talvaro.fan_model")
        assert frame.f_globals is vars(talvaro)


def own_locals(frame):
    """The frame's locals, or None where they are the module's namespace
    (before 3.11, a frame made for a code object without fast locals)."""
    return None if frame.f_locals is frame.f_globals else frame.f_locals


def tracing_and_locals(frame):
    """What a user can set on a frame: its tracing and a copy of its locals."""
    found = own_locals(frame)
    return frame.f_trace, frame.f_trace_lines, frame.f_trace_opcodes, None if found is None else dict(found)


def test_what_a_caller_leaves_on_an_entrys_frame_stays_with_that_frame(talvaro, detecting):
    # A frame given up by its traceback must not come back in a later entry
    # with the trace function, the tracing flags or the locals someone set.
    gc.collect()  # entries earlier tests left in reference cycles
    frame = fan_model_entry(talvaro).tb_frame
    fresh = tracing_and_locals(frame)
    for _ in range(3):
        frame.f_trace = print
        frame.f_trace_lines = not frame.f_trace_lines
        frame.f_trace_opcodes = not frame.f_trace_opcodes
        planted = own_locals(frame)
        if planted is not None:
            planted["planted"] = 1
        del frame
        gc.collect()
        frame = fan_model_entry(talvaro).tb_frame
        assert tracing_and_locals(frame) == fresh
        assert planted is None or own_locals(frame) is not planted


def set_trace(frame):
    frame.f_trace = print


def flip_line_tracing(frame):
    frame.f_trace_lines = not frame.f_trace_lines


def flip_opcode_tracing(frame):
    frame.f_trace_opcodes = not frame.f_trace_opcodes


def plant_a_local(frame):
    found = own_locals(frame)
    if found is None:
        pytest.skip("this frame's locals are the module's namespace")
    found["planted"] = 1


@pytest.mark.parametrize("leave", [set_trace, flip_line_tracing, flip_opcode_tracing, plant_a_local],
                         ids=lambda leave: leave.__name__)
def test_each_thing_a_caller_leaves_on_an_entrys_frame_alone_stays_with_it(talvaro, detecting, leave):
    # One thing at a time, and nothing of it still referenced here: each of
    # them alone must keep the frame from coming back in a later entry.
    gc.collect()
    frame = fan_model_entry(talvaro).tb_frame
    fresh = tracing_and_locals(frame)
    leave(frame)
    del frame
    gc.collect()
    frame = fan_model_entry(talvaro).tb_frame
    assert tracing_and_locals(frame) == fresh
    assert "planted" not in (own_locals(frame) or {})


def test_a_cleared_entry_frame_leaves_later_entries_whole(talvaro, detecting):
    gc.collect()
    first = fan_model_entry(talvaro)
    traceback.clear_frames(first)
    first.tb_frame.clear()
    del first
    gc.collect()
    later = fan_model_entry(talvaro)
    assert traceback.format_tb(later)[0].startswith(
        '  File "Talvaro.py", line %d, in Talvaro.fan_model' % definition_line("fan_model"))
    assert later.tb_frame.f_globals is vars(talvaro)


class Unformattable:
    """A score that the label takes as a number but the record cannot write
    out as text."""

    def __float__(self):
        return 0.5

    def __str__(self):
        raise Own("cannot format")


def failing(*names):
    def arrange(standin, talvaro):
        for name in names:
            standin.failures[name] = Own(name)
    return arrange


def detector_fails(kind):
    def arrange(standin, talvaro):
        def fail(call):
            if call.args[0].net.kind == kind:
                raise Own(kind)
        standin.failures["DetectionModel.detect"] = fail
    return arrange


def detects(kind, result):
    def arrange(standin, talvaro):
        standin.detections[kind] = result
    return arrange


def one(score=0.8, box=(10, 5, 20, 10), class_id=0):
    return ((class_id,), (score,), (box,))


def both(*arrangements):
    def arrange(standin, talvaro):
        for each in arrangements:
            each(standin, talvaro)
    return arrange


def rebound(name, value):
    def arrange(standin, talvaro):
        setattr(talvaro, name, value)
    return arrange


def with_image(filename):
    def arrange(standin, talvaro):
        standin.images[filename] = standin.Image(40, 60)
    return arrange


def failing_lines():
    """(line, procedure, arguments or None for the usual ones, arrangement):
    a failure at each of 71 lines of the module, each named by its statement
    (None: the procedure's definition, where a call binds its arguments)."""
    cases = []
    for name, kind in (("fan_model", "fan"), ("busway_model", "busway"), ("transformer_model", "transformer")):
        cases += [
            (name, None, (), None),
            (name, "model =", None, failing("dnn_DetectionModel")),
            (name, "model.setInputParams(", None, failing("DetectionModel.setInputParams")),
            (name, "classIds, scores, boxes =", None, failing("DetectionModel.detect")),
            (name, "for ", None, detects(kind, (5, (), ()))),
            (name, "x_min =", None, detects(kind, one(box=()))),
            (name, "y_min =", None, detects(kind, one(box=(1,)))),
            (name, "x_max =", None, detects(kind, one(box=(1, 2)))),
            (name, "y_max =", None, detects(kind, one(box=(1, 2, 3)))),
            (name, "cv2.rectangle(", None, both(detects(kind, one()), failing("rectangle"))),
            (name, "text =", None, detects(kind, one(score="high"))),
            (name, "cv2.putText(", None, both(detects(kind, one()), failing("putText"))),
            (name, "outputLog.append(", None, detects(kind, one(score=Unformattable()))),
        ]
    cases += [
        ("junction_model", None, (), None),
        ("junction_model", "model =", None, failing("dnn_DetectionModel")),
        ("junction_model", "model.setInputParams(", None, failing("DetectionModel.setInputParams")),
        ("junction_model", "classIds, scores, boxes =", None, failing("DetectionModel.detect")),
        ("junction_model", "for ", None, detects("junction", (5, (), ()))),
        ("junction_model", "cv2.rectangle(", None, both(detects("junction", one()), failing("rectangle"))),
        ("junction_model", "outputLog.append(", None, detects("junction", one(score=Unformattable()))),
        ("webcam_detect", None, (), None),
        ("webcam_detect", "model =", None, failing("dnn_DetectionModel")),
        ("webcam_detect", "model.setInputParams(", None, failing("DetectionModel.setInputParams")),
        ("webcam_detect", "frame =", None, failing("imread")),
        ("webcam_detect", "outputFrame =", ("absent.jpg",), None),
        ("webcam_detect", "w =", (("site", "jpg"),), with_image(("site", "jpg"))),
        ("webcam_detect", "writeImgFileName =", ("site",), with_image("site")),
        ("webcam_detect", "with ", ("absent/site.jpg",), with_image("absent/site.jpg")),
        ("webcam_detect", "classIds, scores, boxes =", None, failing("DetectionModel.detect")),
        ("webcam_detect", "for classId", None, detects("breaker", (5, (), ()))),
        ("webcam_detect", "x_min =", None, detects("breaker", one(box=()))),
        ("webcam_detect", "y_min =", None, detects("breaker", one(box=(1,)))),
        ("webcam_detect", "x_max =", None, detects("breaker", one(box=(1, 2)))),
        ("webcam_detect", "y_max =", None, detects("breaker", one(box=(1, 2, 3)))),
        ("webcam_detect", "cv2.rectangle(", None, failing("rectangle")),
        ("webcam_detect", "text =", None, detects("breaker", one(class_id=2))),
        ("webcam_detect", "cv2.putText(", None, failing("putText")),
        ("webcam_detect", "fp.write(\"", None, detects("breaker", one(score=Unformattable()))),
        ("webcam_detect", "boximg =", None, failing("Image.__getitem__")),
        ("webcam_detect", "outputLog += junction_model(", None, detector_fails("junction")),
        ("webcam_detect", "outputLog += busway_model(", None, detector_fails("busway")),
        ("webcam_detect", "outputLog += transformer_model(", None, detector_fails("transformer")),
        ("webcam_detect", "outputLog += fan_model(", None, detector_fails("fan")),
        ("webcam_detect", "fp.write(i)", None, rebound("busway_model", lambda ori_img, new_img: [5])),
        ("webcam_detect", "write_image(", None, failing("imwrite")),
    ]
    return [(definition_line(name) if statement is None else line_of(name, statement), name, args, arrange)
            for name, statement, args, arrange in cases]


def test_the_traceback_cache_keeps_one_code_object_per_line_past_its_first_64(talvaro, standin, site):
    # The webcam cases that draw need a first-stage detection to reach the
    # drawing; the others find none, so that every detector runs.
    drawing = {line_of("webcam_detect", statement)
               for statement in ("cv2.rectangle(", "cv2.putText(", "boximg =", "outputLog += junction_model(")}
    saved = dict(vars(talvaro))
    cases = failing_lines()
    assert len({case[0] for case in cases}) == len(cases) == 71
    codes = {}
    # Made in one scrambled order, found again in another.
    for order in (cases[::2] + cases[1::2], cases[::-1]):
        for line, name, args, arrange in order:
            standin.reset()
            standin.images["site.jpg"] = standin.Image(40, 60)
            if name == "webcam_detect" and line in drawing:
                standin.detections["breaker"] = one()
            if arrange:
                arrange(standin, talvaro)
            try:
                with pytest.raises(Exception) as caught:
                    if args is None:
                        call_with_defaults(talvaro, name)
                    else:
                        getattr(talvaro, name)(*args)
            finally:
                for key, value in saved.items():
                    setattr(talvaro, key, value)
            tracebacks = module_tracebacks(caught.value)
            # The called procedure's entry; a nested procedure's lies below it.
            outermost = tracebacks[0]
            assert (outermost.tb_lineno, outermost.tb_frame.f_code.co_name) == (line, "Talvaro." + name)
            for tb in tracebacks:
                code = tb.tb_frame.f_code
                assert code.co_firstlineno == tb.tb_lineno
                assert codes.setdefault(tb.tb_lineno, code) is code
    assert len({id(code) for code in codes.values()}) == len(codes) == 71


# ---------------------------------------------------------------------------
# Global lookup


class Binding:
    """Another binding object: the stand-in with its own font constant."""

    def __init__(self, standin):
        self._standin = standin
        self.FONT_HERSHEY_SIMPLEX = object()

    def __getattr__(self, name):
        return getattr(self._standin, name)


# global -> (a replacement, what the body used from the global, what it
# should have used from a given value)
REBINDINGS = {
    "cv2": (Binding, lambda s: s.calls("putText")[0].args[3], lambda v: v.FONT_HERSHEY_SIMPLEX),
    "fan_net": (lambda s: s.Net("other.cfg", "yolov4-fan_2.weights"),
                lambda s: s.calls("dnn_DetectionModel")[0].args[0], lambda v: v),
    "colorList": (lambda s: [(k, k, k) for k in range(6)],
                  lambda s: dict(s.calls("rectangle")[0].kwargs)["color"], lambda v: v[5]),
}


@pytest.mark.parametrize("global_name", list(REBINDINGS))
def test_each_call_sees_the_global_as_bound_now(talvaro, detecting, global_name):
    make, used, expected = REBINDINGS[global_name]
    original = getattr(talvaro, global_name)
    for value in (original, make(detecting), original, make(detecting)):
        setattr(talvaro, global_name, value)
        detecting.journal.clear()
        assert talvaro.fan_model("original", "annotated") == ["fan\t0.95\t1,2,4,6\n"]
        assert used(detecting) is expected(value)


def binding_module(standin, **replaced):
    """A module object of its own with the stand-in's attributes, some replaced."""
    module = types.ModuleType("cv2")
    vars(module).update({k: v for k, v in vars(standin).items() if not k.startswith("__")})
    vars(module).update(replaced)
    return module


def drawn_with(standin):
    """The colour of the first box drawn, and who drew it."""
    return [(call.name, dict(call.kwargs)["color"]) for call in standin.calls("rectangle", "other rectangle")][0]


def other_rectangle(standin):
    def rectangle(*args, **kwargs):
        standin.journal.append(standin.Call("other rectangle", args, tuple(kwargs.items())))
    return rectangle


GREY = (7, 7, 7)
GREYS = [GREY] * 6


def replace_the_binding_twice(talvaro, standin):
    # The first replacement is used once and dropped: a later module may be
    # made where its dictionary stood, and must still be read afresh.
    talvaro.cv2 = binding_module(standin)
    talvaro.fan_model("original", "annotated")
    talvaro.cv2 = binding_module(standin, rectangle=other_rectangle(standin))


def popitem_then_refill(talvaro, standin):
    # The name last in the table, found there by a call, is taken out by
    # popitem: the next name takes its place, and the name comes after it.
    namespace = vars(talvaro)
    namespace["colorList"] = namespace.pop("colorList")
    talvaro.fan_model("original", "annotated")
    assert namespace.popitem()[0] == "colorList"
    namespace["placeholder"] = None
    namespace["colorList"] = GREYS


# How a change reaches the namespace or the binding's module: each must be
# seen by the next call, however it is made (no change goes through setattr).
NAMESPACE_CHANGES = {
    "item assignment": (lambda t, s: vars(t).__setitem__("colorList", GREYS), ("rectangle", GREY)),
    "update": (lambda t, s: vars(t).update(colorList=GREYS), ("rectangle", GREY)),
    "setdefault after pop": (lambda t, s: (vars(t).pop("colorList"), vars(t).setdefault("colorList", GREYS)),
                             ("rectangle", GREY)),
    "cleared and filled again": (lambda t, s: (lambda kept: (vars(t).clear(), vars(t).update(kept, colorList=GREYS)))(
        dict(vars(t))), ("rectangle", GREY)),
    # in the other order, the table made anew may stand where the old one
    # stood, with another name at each place
    "cleared and filled again in the other order": (
        lambda t, s: (lambda kept: (vars(t).clear(), vars(t).update(reversed(kept), colorList=GREYS)))(
            list(vars(t).items())), ("rectangle", GREY)),
    "the binding's module cleared and filled again in the other order": (
        lambda t, s: (lambda kept: (vars(s).clear(), vars(s).update(reversed(kept)),
                                    vars(s).__setitem__("rectangle", other_rectangle(s))))(list(vars(s).items())),
        ("other rectangle", (200, 190, 60))),
    "taken out by popitem, its place refilled": (popitem_then_refill, ("rectangle", GREY)),
    "grown past its table, then assigned": (lambda t, s: (vars(t).update(("extra%d" % i, i) for i in range(200)),
                                                           vars(t).__setitem__("colorList", GREYS)), ("rectangle", GREY)),
    "bound again under an equal str of its own": (lambda t, s: (vars(t).pop("colorList"),
                                                                vars(t).__setitem__("".join(["color", "List"]), GREYS)),
                                                  ("rectangle", GREY)),
    "an item of the binding's module": (lambda t, s: vars(s).__setitem__("rectangle", other_rectangle(s)),
                                         ("other rectangle", (200, 190, 60))),
    "the binding's module cleared and filled again": (
        lambda t, s: (lambda kept: (vars(s).clear(), vars(s).update(kept, rectangle=other_rectangle(s))))(
            dict(vars(s))), ("other rectangle", (200, 190, 60))),
    "another module as the binding": (lambda t, s: setattr(t, "cv2", binding_module(s, rectangle=other_rectangle(s))),
                                      ("other rectangle", (200, 190, 60))),
    "the binding replaced twice": (replace_the_binding_twice, ("other rectangle", (200, 190, 60))),
}


@pytest.mark.parametrize("change", list(NAMESPACE_CHANGES))
def test_each_call_sees_a_change_of_the_namespace_or_the_binding_made_through_its_dictionary(
        talvaro, detecting, namespace, monkeypatch, change):
    make, expected = NAMESPACE_CHANGES[change]
    saved_binding = dict(vars(detecting))
    try:
        for _ in range(2):  # the values the first calls found are kept, if anything is
            talvaro.fan_model("original", "annotated")
        detecting.journal.clear()
        make(talvaro, detecting)
        detecting.journal.clear()
        talvaro.fan_model("original", "annotated")
        assert drawn_with(detecting) == expected
    finally:
        vars(detecting).clear()
        vars(detecting).update(saved_binding)


@pytest.mark.parametrize("name, global_name, statement", [
    ("fan_model", "cv2", "model ="),
    ("fan_model", "fan_net", "model ="),
    ("fan_model", "colorList", "cv2.rectangle("),
    ("busway_model", "busway_net", "model ="),
    ("transformer_model", "colorList", "cv2.rectangle("),
    ("junction_model", "junction_net", "model ="),
    ("webcam_detect", "breaker_net", "model ="),
    ("webcam_detect", "cv2", "model ="),
])
def test_a_missing_global_falls_back_to_the_builtins_module(talvaro, namespace, detecting, site, monkeypatch, name,
                                                            global_name, statement):
    original = getattr(talvaro, global_name)
    assert not hasattr(builtins, global_name)

    def fails():
        with pytest.raises(NameError) as caught:
            call_with_defaults(talvaro, name)
        assert str(caught.value) == "name '%s' is not defined" % global_name
        assert module_entries(caught.value) == [entry(name, statement)]

    call_with_defaults(talvaro, name)  # once with the global in place
    delattr(talvaro, global_name)
    # The namespace's own __builtins__ entry is not where the fallback looks.
    talvaro.__builtins__ = types.SimpleNamespace(**{global_name: original})
    fails()
    monkeypatch.setattr(builtins, global_name, original, raising=False)
    detecting.journal.clear()
    call_with_defaults(talvaro, name)
    assert detecting.journal != []
    # What the builtins module gave is not kept for the next call.
    monkeypatch.delattr(builtins, global_name)
    fails()


class Collider:
    """A namespace key with the hash of a name, whose comparison fails."""

    def __init__(self, name):
        self.name = name

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        raise Own("compared with %r" % (other,))


def test_an_error_of_the_namespace_lookup_propagates(talvaro, namespace):
    del namespace["cv2"]
    collider = Collider("cv2")
    namespace[collider] = None
    try:
        with pytest.raises(Own) as caught:
            talvaro.fan_model("original", "annotated")
    finally:
        del namespace[collider]
    assert module_entries(caught.value) == [entry("fan_model", "model =")]


def test_the_fallback_reads_an_attribute_of_the_builtins_module(talvaro, namespace, detecting, monkeypatch):
    # A module-level __getattr__ answers for names the builtins module lacks.
    def missing(name):
        if name == "fan_net":
            return offered
        if name == "colorList":
            raise Own("colorList")
        raise AttributeError(name)

    offered = detecting.Net("other.cfg", "yolov4-fan_3.weights")
    monkeypatch.setattr(builtins, "__getattr__", missing, raising=False)
    del talvaro.fan_net
    del talvaro.colorList
    with pytest.raises(Own) as caught:
        talvaro.fan_model("original", "annotated")
    assert module_entries(caught.value) == [entry("fan_model", "cv2.rectangle(")]
    assert detecting.calls("dnn_DetectionModel")[0].args == (offered,)
    del talvaro.cv2
    with pytest.raises(NameError) as caught:
        talvaro.fan_model("original", "annotated")
    assert str(caught.value) == "name 'cv2' is not defined"


# ---------------------------------------------------------------------------
# Guarded call


def test_a_callee_returning_null_without_an_error_raises_system_error(talvaro, standin, site):
    testcapi = pytest.importorskip("_testcapi", reason="this CPython has no _testcapi")

    class Picture:
        pass

    picture = Picture()
    picture.copy = testcapi.return_null_without_error
    standin.images["site.jpg"] = picture
    with pytest.raises(SystemError) as caught:
        talvaro.webcam_detect("site.jpg")
    assert str(caught.value) == "NULL result without error in PyObject_Call"
    assert module_entries(caught.value) == [entry("webcam_detect", "outputFrame =")]
    assert list(site.iterdir()) == []


class Recorder:
    """A callable object without the fast-call protocol."""

    def __init__(self, journal, name, result=None):
        self.journal, self.name, self.result = journal, name, result

    def __call__(self, *args, **kwargs):
        self.journal.append((self.name, args, list(kwargs.items())))
        return self.result


@pytest.mark.parametrize("callee", ["function", "callable object"])
def test_keywords_reach_the_callee_in_the_order_passed(talvaro, standin, monkeypatch, callee):
    result = standin.found((7, 0.97, (10, 20, 100, 50)))
    seen = []
    if callee == "function":
        standin.detections["fan"] = result
    else:
        assert not type(Recorder(seen, "probe")).__flags__ & Py_TPFLAGS_HAVE_VECTORCALL
        model = standin.DetectionModel
        for owner, name, returns in [(model, "setInputParams", None), (model, "detect", result),
                                     (standin, "rectangle", None), (standin, "putText", None)]:
            journal_name = "DetectionModel." + name if owner is model else name
            monkeypatch.setattr(owner, name, Recorder(seen, journal_name, returns))
    assert talvaro.fan_model("original", "annotated") == ["fan\t0.97\t10,20,110,70\n"]
    if callee == "function":
        seen = [(c.name, c.args[1:] if c.name.startswith("DetectionModel.") else c.args, list(c.kwargs))
                for c in standin.calls() if c.name != "dnn_DetectionModel"]
    assert seen == [
        ("DetectionModel.setInputParams", (), [("scale", 1 / 255), ("size", (416, 416)), ("swapRB", True)]),
        ("DetectionModel.detect", ("original",), [("confThreshold", 0.9), ("nmsThreshold", 0.4)]),
        ("rectangle", ("annotated", (10, 20), (110, 70)), [("color", (200, 190, 60)), ("thickness", 3)]),
        ("putText", ("annotated", "fan: 0.97", (10, 15), 0, 0.35), [("color", (200, 190, 60)), ("thickness", 1)]),
    ]


# ---------------------------------------------------------------------------
# Three-value unpack


class Counted:
    """An iterator of `count` empty sequences (endless for None) that counts
    the items asked of it."""

    def __init__(self, count=None, fail_after=None):
        self.count, self.fail_after, self.requested = count, fail_after, 0

    def __iter__(self):
        return self

    def __next__(self):
        self.requested += 1
        if self.fail_after is not None and self.requested > self.fail_after:
            raise Own("iterator failed")
        if self.count is not None and self.requested > self.count:
            raise StopIteration
        return ()


NEED_2 = "need more than 2 values to unpack"
TOO_MANY = "too many values to unpack (expected 3)"
UNPACK = [
    ("3-tuple", lambda: ((), (), ()), None, None),
    ("3-list", lambda: [(), (), ()], None, None),
    ("iterator of 3", lambda: Counted(3), None, 4),
    ("2-tuple", lambda: ((), ()), (ValueError, NEED_2), None),
    ("1-tuple", lambda: ((),), (ValueError, "need more than 1 value to unpack"), None),
    ("empty tuple", lambda: (), (ValueError, "need more than 0 values to unpack"), None),
    ("4-tuple", lambda: ((), (), (), ()), (ValueError, TOO_MANY), None),
    ("2-list", lambda: [(), ()], (ValueError, NEED_2), None),
    ("4-list", lambda: [(), (), (), ()], (ValueError, TOO_MANY), None),
    ("iterator of 1", lambda: Counted(1), (ValueError, "need more than 1 value to unpack"), 2),
    ("iterator of 2", lambda: Counted(2), (ValueError, NEED_2), 3),
    ("endless iterator", lambda: Counted(), (ValueError, TOO_MANY), 4),
    ("failing iterator", lambda: Counted(fail_after=1), (Own, "iterator failed"), 2),
    ("not iterable", lambda: 3, (TypeError, None), None),
]


@pytest.mark.parametrize("make, expected, requested", [c[1:] for c in UNPACK], ids=[c[0] for c in UNPACK])
def test_three_value_unpack_of_the_detector_result(talvaro, standin, make, expected, requested):
    result = make()
    standin.failures["DetectionModel.detect"] = lambda call: result
    if expected is None:
        assert talvaro.fan_model("original", "annotated") == []
    else:
        kind, text = expected
        with pytest.raises(kind) as caught:
            talvaro.fan_model("original", "annotated")
        assert type(caught.value) is kind
        if text is not None:
            assert str(caught.value) == text
        assert module_entries(caught.value) == [entry("fan_model", "classIds, scores, boxes =")]
    if requested is not None:
        assert result.requested == requested


# ---------------------------------------------------------------------------
# Index access


class Seq:
    """A sequence of another type: only __getitem__."""

    def __init__(self, *items):
        self.items = items

    def __getitem__(self, index):
        if not isinstance(index, int):
            raise TypeError("Seq index must be an int")
        if index >= len(self.items):
            raise IndexError("Seq index %d out of range" % index)
        return self.items[index]


def detected_box(standin, box):
    standin.failures["DetectionModel.detect"] = lambda call: ((0,), (0.95,), (box,))


@pytest.mark.parametrize("box", [(10, 20, 100, 50), [10, 20, 100, 50], Seq(10, 20, 100, 50),
                                 {0: 10, 1: 20, 2: 100, 3: 50}], ids=["tuple", "list", "sequence", "mapping"])
def test_a_box_of_any_subscriptable_type(talvaro, standin, box):
    detected_box(standin, box)
    assert talvaro.fan_model("original", "annotated") == ["fan\t0.95\t10,20,110,70\n"]
    assert standin.calls("rectangle")[0].args == ("annotated", (10, 20), (110, 70))


@pytest.mark.parametrize("name, box, statement, text", [
    ("fan_model", (), "x_min =", "tuple index out of range"),
    ("fan_model", (10,), "y_min =", "tuple index out of range"),
    ("fan_model", (10, 20), "x_max =", "tuple index out of range"),
    ("fan_model", (10, 20, 100), "y_max =", "tuple index out of range"),
    ("fan_model", [10, 20, 100], "y_max =", "list index out of range"),
    ("fan_model", Seq(10, 20), "x_max =", "Seq index 2 out of range"),
    ("busway_model", (10,), "y_min =", "tuple index out of range"),
    ("junction_model", (5, 6, 20), "cv2.rectangle(", "tuple index out of range"),
])
def test_a_short_box_fails_at_the_first_missing_element(talvaro, standin, name, box, statement, text):
    detected_box(standin, box)
    with pytest.raises(IndexError) as caught:
        call_with_defaults(talvaro, name)
    assert str(caught.value) == text
    assert module_entries(caught.value) == [entry(name, statement)]
    assert standin.calls("rectangle") == []


@pytest.mark.parametrize("name, entries_kept", [("fan_model", 5), ("busway_model", 4), ("transformer_model", 3)])
def test_a_palette_without_the_procedures_entry(talvaro, detecting, name, entries_kept):
    talvaro.colorList = talvaro.colorList[:entries_kept]
    with pytest.raises(IndexError) as caught:
        call_with_defaults(talvaro, name)
    assert str(caught.value) == "list index out of range"
    assert module_entries(caught.value) == [entry(name, "cv2.rectangle(")]
    assert detecting.calls("rectangle") == []


class Index:
    """An integer-like class index."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Shades:
    """A palette that is a class, subscripted through __class_getitem__."""

    def __class_getitem__(cls, key):
        return "shade %r" % (key,)


@pytest.mark.parametrize("class_id, palette, outcome", [
    (Index(1), None, ("mc: 0.80", (0, 0, 255))),
    (-1, None, ("mc: 0.80", (200, 190, 60))),
    (0, Shades, ("breaker: 0.80", "shade 0")),
    (2 ** 100, None, (IndexError, "cannot fit 'int' into an index-sized integer")),
    (1.0, None, (TypeError, "list indices must be integers or slices, not float")),
    (0, 5, (TypeError, "'int' object is not subscriptable")),
], ids=["index object", "negative", "class palette", "huge", "float", "not subscriptable"])
def test_a_class_index_selects_the_palette_entry_and_label(talvaro, standin, site, class_id, palette, outcome):
    standin.detections["breaker"] = one(class_id=class_id)
    if palette is not None:
        talvaro.colorList = palette
    if isinstance(outcome[0], str):
        assert talvaro.webcam_detect("site.jpg") is None
        label, colour = outcome
        put = standin.calls("putText")[0]
        assert put.args[1] == label
        assert dict(put.kwargs)["color"] == colour
        assert dict(standin.calls("rectangle")[0].kwargs)["color"] == colour
    else:
        kind, text = outcome
        with pytest.raises(kind) as caught:
            talvaro.webcam_detect("site.jpg")
        assert str(caught.value) == text
        assert module_entries(caught.value) == [entry("webcam_detect", "cv2.rectangle(")]
        assert standin.calls("rectangle") == []
