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

}  // namespace

PyObject* tuple_of(std::initializer_list<PyObject*> items) {
    PyObject* tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size()))).release();
    Py_ssize_t i = 0;
    for (PyObject* item : items) PyTuple_SET_ITEM(tuple, i++, new_ref(item));
    return tuple;
}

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
        {&Startup::font_scale, 0.35},         {&Startup::input_scale, 1.0 / 255.0},
    };
    for (auto [field, value] : floats) startup.*field = Ref::steal(PyFloat_FromDouble(value)).release();
    constexpr std::pair<PyObject* Startup::*, long> ints[] = {
        {&Startup::zero, 0},          {&Startup::label_thickness, 1}, {&Startup::box_thickness, 3},
        {&Startup::label_rise, 5},    {&Startup::fan_red, 60},        {&Startup::fan_green, 190},
        {&Startup::fan_blue, 200},    {&Startup::full_channel, 255},  {&Startup::input_side, 416},
    };
    for (auto [field, value] : ints) startup.*field = Ref::steal(PyLong_FromLong(value)).release();
}

PyObject* names_tuple(std::span<const text::Id> ids) {
    PyObject* names = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(ids.size()))).release();
    Py_ssize_t i = 0;
    for (text::Id id : ids) PyTuple_SET_ITEM(names, i++, new_ref(str(id)));
    return names;
}

Ref builtin(text::Id name) {
    if (Ref found = compat::optional_attr(startup.builtins, str(name))) return found;
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", str(name));
    fail();
}

void cache_builtins() {
    startup.zip = builtin(text::zip).release();
    startup.open = builtin(text::open).release();
}

void make_constant_tuples() {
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

    constexpr text::Id input_params[] = {text::scale, text::size, text::swapRB};
    constexpr text::Id detect[] = {text::confThreshold, text::nmsThreshold};
    constexpr text::Id draw[] = {text::color, text::thickness};
    startup.input_params_keywords = names_tuple(input_params);
    startup.detect_keywords = names_tuple(detect);
    startup.draw_keywords = names_tuple(draw);
}

}  // namespace talvaro
