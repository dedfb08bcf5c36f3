#include "module/startup.hpp"

#include "module/compat.hpp"

#include <initializer_list>
#include <utility>

namespace talvaro {

Startup startup;

namespace {

// Makes the str of a table entry and hashes it at once, so the hash is cached
// before its first use as a key.
PyObject* make_str(const text::Entry& entry) {
    Ref o = Ref::steal(entry.interned ? PyUnicode_InternFromString(entry.chars)
                                      : PyUnicode_FromString(entry.chars));
    if (PyObject_Hash(o) == -1) fail();
    return o.release();
}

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

PyObject* names_of(std::initializer_list<text::Id> ids) {
    PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(ids.size()));
    if (!t) fail();
    Py_ssize_t i = 0;
    for (text::Id id : ids) {
        Py_INCREF(str(id));
        PyTuple_SET_ITEM(t, i++, str(id));
    }
    return t;
}

PyObject* code_of(int argcount, PyObject* varnames, text::Id name, int firstlineno) {
    PyObject* code = compat::new_procedure_code(
        argcount, static_cast<int>(PyTuple_GET_SIZE(varnames)), startup.empty_bytes, startup.empty_tuple,
        varnames, str(text::source_file), str(name), firstlineno);
    if (!code) fail();
    return code;
}

}  // namespace

void make_empty_objects() {
    startup.empty_tuple = Ref::steal(PyTuple_New(0)).release();
    startup.empty_bytes = Ref::steal(PyBytes_FromStringAndSize(nullptr, 0)).release();
    startup.empty_str = Ref::steal(PyUnicode_FromStringAndSize(nullptr, 0)).release();
}

void make_strings_and_numbers() {
    for (int id = 0; id < text::count; ++id) startup.strings[id] = make_str(text::table[id]);
    constexpr std::pair<PyObject* Startup::*, double> floats[] = {
        {&Startup::nms_threshold, 0.4},       {&Startup::junction_threshold, 0.5},
        {&Startup::first_stage_threshold, 0.6}, {&Startup::component_threshold, 0.9},
        {&Startup::font_scale, 0.35},
    };
    for (auto [field, value] : floats) startup.*field = Ref::steal(PyFloat_FromDouble(value)).release();
    constexpr std::pair<PyObject* Startup::*, long> ints[] = {
        {&Startup::zero, 0},          {&Startup::label_thickness, 1}, {&Startup::box_thickness, 3},
        {&Startup::label_rise, 5},    {&Startup::fan_red, 60},        {&Startup::fan_green, 190},
        {&Startup::fan_blue, 200},    {&Startup::full_channel, 255},  {&Startup::input_side, 416},
    };
    for (auto [field, value] : ints) startup.*field = Ref::steal(PyLong_FromLong(value)).release();
}

void cache_builtins() {
    for (auto [slot, name] : {std::pair{&startup.zip, text::zip}, {&startup.open, text::open}}) {
        Ref found = compat::optional_attr(startup.builtins, str(name));
        if (!found) {
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", str(name));
            fail();
        }
        *slot = found.release();
    }
}

void make_tuples_and_code() {
    startup.input_size = tuple_of({startup.input_side, startup.input_side});
    startup.junction_colour = tuple_of({startup.full_channel, startup.zero, startup.zero});
    startup.breaker_files = tuple_of({str(text::breaker_cfg), str(text::breaker_weights)});
    startup.junction_files = tuple_of({str(text::single_cfg), str(text::junction_weights)});
    startup.transformer_files = tuple_of({str(text::single_cfg), str(text::transformer_weights)});
    startup.busway_files = tuple_of({str(text::single_cfg), str(text::busway_weights)});
    startup.fan_files = tuple_of({str(text::single_cfg), str(text::fan_weights)});
    startup.breaker_colour = tuple_of({startup.zero, startup.full_channel, startup.zero});
    startup.mc_colour = tuple_of({startup.zero, startup.zero, startup.full_channel});
    startup.transformer_colour = tuple_of({startup.zero, startup.full_channel, startup.full_channel});
    startup.busway_colour = tuple_of({startup.full_channel, startup.full_channel, startup.zero});
    startup.fan_colour = tuple_of({startup.fan_blue, startup.fan_green, startup.fan_red});

    startup.input_params_keywords = names_of({text::scale, text::size, text::swapRB});
    startup.detect_keywords = names_of({text::confThreshold, text::nmsThreshold});
    startup.draw_keywords = names_of({text::color, text::thickness});

    startup.component_locals =
        names_of({text::ori_img, text::new_img, text::model, text::classIds, text::scores, text::boxes,
                  text::outputLog, text::classId, text::score, text::box, text::x_min, text::y_min, text::x_max,
                  text::y_max, text::text});
    startup.fan_code = code_of(2, startup.component_locals, text::fan_model, 25);
    startup.busway_code = code_of(2, startup.component_locals, text::busway_model, 41);
    startup.transformer_code = code_of(2, startup.component_locals, text::transformer_model, 57);
    startup.junction_locals = names_of({text::box_img, text::img, text::x_min, text::y_min, text::model, text::classIds,
                                  text::scores, text::boxes, text::outputLog, text::classId, text::score, text::box});
    startup.junction_code = code_of(4, startup.junction_locals, text::junction_model, 73);
    startup.webcam_locals = names_of({text::filename, text::classes, text::model, text::frame, text::outputFrame, text::w,
                                text::writeImgFileName, text::writeLogFileName, text::fp, text::classIds,
                                text::scores, text::boxes, text::outputLog, text::classId, text::score, text::box,
                                text::x_min, text::y_min, text::x_max, text::y_max, text::text, text::boximg, text::i});
    startup.webcam_code = code_of(1, startup.webcam_locals, text::webcam_detect, 85);
}

}  // namespace talvaro
