/*
 * Fills the global record R with Python objects that later code takes as ready: empty objects,
 * strings, numbers, two built-ins, tuples and code objects. The make functions build on each other
 * through R, so the empty objects and the strings and numbers must exist before the tuples and
 * code objects, and R.builtins must be set before the built-ins are looked up. Each result is
 * released from its owning handle into R, which then holds the reference. A failure throws Failed
 * with the Python exception pending and leaves the slots filled so far as they are.
 */
#include "module/record.hpp"

#include "module/compat.hpp"

#include <initializer_list>

namespace talvaro {

Record R;

namespace {

struct Text {
    const char* text;
    bool interned;
};

// Indexed by s::Id: the enum and this table expand the same two lists in the same order. The null
// entry takes the place of first_text, between names and texts; without it each text would sit one
// index too low.
constexpr Text table[s::count] = {
#define TALVARO_NAME(id, text) {text, true},
#define TALVARO_TEXT(id, text) {text, false},
    TALVARO_NAMES(TALVARO_NAME){nullptr, false},
    TALVARO_TEXTS(TALVARO_TEXT)
#undef TALVARO_NAME
#undef TALVARO_TEXT
};

// Makes a str of the table and hashes it at once, so the hash is cached
// before its first use as a key.
PyObject* make_str(const Text& t) {
    Ref o = Ref::steal(t.interned ? PyUnicode_InternFromString(t.text) : PyUnicode_FromString(t.text));
    if (PyObject_Hash(o) == -1) fail();
    return o.release();
}

// The items are borrowed and must not be null. PyTuple_SET_ITEM takes over a reference, hence the
// Py_INCREF before it. Nothing can throw once the tuple exists, so a raw pointer is enough.
PyObject* tuple_of(std::initializer_list<PyObject*> items) {
    PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(items.size()));
    if (!t) fail();
    Py_ssize_t i = 0;
    for (PyObject* item : items) {
        Py_INCREF(item);
        PyTuple_SET_ITEM(t, i++, item);
    }
    return t;
}

PyObject* names_of(std::initializer_list<s::Id> ids) {
    PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(ids.size()));
    if (!t) fail();
    Py_ssize_t i = 0;
    for (s::Id id : ids) {
        Py_INCREF(str(id));
        PyTuple_SET_ITEM(t, i++, str(id));
    }
    return t;
}

// The length of varnames gives the number of locals, and its first argcount names are the
// parameters: 4 with junction_locals means 12 locals, of which box_img, img, x_min and y_min are
// parameters.
PyObject* code_of(int argcount, PyObject* varnames, s::Id name, int firstlineno) {
    PyObject* code = compat::new_procedure_code(
        argcount, static_cast<int>(PyTuple_GET_SIZE(varnames)), R.empty_bytes, R.empty_tuple,
        varnames, str(s::source_file), str(name), firstlineno);
    if (!code) fail();
    return code;
}

}  // namespace

void make_empty_objects() {
    R.empty_tuple = Ref::steal(PyTuple_New(0)).release();
    R.empty_bytes = Ref::steal(PyBytes_FromStringAndSize(nullptr, 0)).release();
    R.empty_str = Ref::steal(PyUnicode_FromStringAndSize(nullptr, 0)).release();
}

void make_strings_and_numbers() {
    for (int id = 0; id < s::count; ++id) {
        // This id only marks the boundary and has no text to convert, so its slot in R.str stays
        // null.
        if (id == s::first_text) continue;
        R.str[id] = make_str(table[id]);
    }
    for (auto [slot, value] : {std::pair{&R.f0_4, 0.4}, {&R.f0_5, 0.5}, {&R.f0_6, 0.6},
                               {&R.f0_9, 0.9}, {&R.f0_35, 0.35}})
        *slot = Ref::steal(PyFloat_FromDouble(value)).release();
    for (auto [slot, value] : {std::pair{&R.i0, 0L}, {&R.i1, 1L}, {&R.i3, 3L}, {&R.i5, 5L},
                               {&R.i60, 60L}, {&R.i190, 190L}, {&R.i200, 200L},
                               {&R.i255, 255L}, {&R.i416, 416L}})
        *slot = Ref::steal(PyLong_FromLong(value)).release();
}

void cache_builtins() {
    for (auto [slot, name] : {std::pair{&R.zip, s::zip}, {&R.open, s::open}}) {
        // An absent built-in comes back as an empty handle, which is turned into the NameError
        // that Python code using the name would raise.
        Ref found = compat::optional_attr(R.builtins, str(name));
        if (!found) {
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", str(name));
            fail();
        }
        *slot = found.release();
    }
}

void make_tuples_and_code() {
    // The same int object fills both places, so it gains two references.
    R.size416 = tuple_of({R.i416, R.i416});
    R.blue = tuple_of({R.i255, R.i0, R.i0});
    R.breaker_files = tuple_of({str(s::breaker_cfg), str(s::breaker_weights)});
    R.junction_files = tuple_of({str(s::single_cfg), str(s::junction_weights)});
    R.transformer_files = tuple_of({str(s::single_cfg), str(s::transformer_weights)});
    R.busway_files = tuple_of({str(s::single_cfg), str(s::busway_weights)});
    R.fan_files = tuple_of({str(s::single_cfg), str(s::fan_weights)});
    R.green = tuple_of({R.i0, R.i255, R.i0});
    R.red = tuple_of({R.i0, R.i0, R.i255});
    R.yellow = tuple_of({R.i0, R.i255, R.i255});
    R.cyan = tuple_of({R.i255, R.i255, R.i0});
    R.mixed = tuple_of({R.i200, R.i190, R.i60});

    R.kw_input_params = names_of({s::scale, s::size, s::swapRB});
    R.kw_detect = names_of({s::confThreshold, s::nmsThreshold});
    R.kw_draw = names_of({s::color, s::thickness});

    // The order matters: ori_img and new_img come first because the three code objects below
    // declare two parameters.
    R.component_locals =
        names_of({s::ori_img, s::new_img, s::model, s::classIds, s::scores, s::boxes,
                  s::outputLog, s::classId, s::score, s::box, s::x_min, s::y_min, s::x_max,
                  s::y_max, s::text});
    R.fan_code = code_of(2, R.component_locals, s::fan_model, 25);
    R.busway_code = code_of(2, R.component_locals, s::busway_model, 41);
    R.transformer_code = code_of(2, R.component_locals, s::transformer_model, 57);
    R.junction_locals = names_of({s::box_img, s::img, s::x_min, s::y_min, s::model, s::classIds,
                                  s::scores, s::boxes, s::outputLog, s::classId, s::score, s::box});
    R.junction_code = code_of(4, R.junction_locals, s::junction_model, 73);
    R.webcam_locals = names_of({s::filename, s::classes, s::model, s::frame, s::outputFrame, s::w,
                                s::writeImgFileName, s::writeLogFileName, s::fp, s::classIds,
                                s::scores, s::boxes, s::outputLog, s::classId, s::score, s::box,
                                s::x_min, s::y_min, s::x_max, s::y_max, s::text, s::boximg, s::i});
    R.webcam_code = code_of(1, R.webcam_locals, s::webcam_detect, 85);
}

}  // namespace talvaro
