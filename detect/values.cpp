/*
 * Fills the one shared Values object at start-up in two steps: first the strings, floats and ints,
 * then the tuples built from them. The tuple step has to run second, because it reads
 * values.input_side and the string table. The fields are raw pointers that keep their references,
 * and nothing here gives them back.
 */
#include "detect/values.hpp"

#include "module/compat.hpp"
#include "module/startup.hpp"

#include <utility>

namespace talvaro::detect {

Values values;

void make_texts_and_numbers() {
    make_texts<text::Id>();
    constexpr std::pair<PyObject* Values::*, double> floats[] = {
        {&Values::nms_threshold, 0.4},         {&Values::junction_threshold, 0.5},
        {&Values::first_stage_threshold, 0.6}, {&Values::component_threshold, 0.9},
        {&Values::font_scale, 0.35},           {&Values::input_scale, 1.0 / 255.0},
    };
    // release() hands the reference to the raw field; without it the temporary Ref would drop the
    // object at the end of the statement.
    for (auto [field, value] : floats) values.*field = Ref::steal(PyFloat_FromDouble(value)).release();
    constexpr std::pair<PyObject* Values::*, long> ints[] = {
        {&Values::zero, 0},       {&Values::label_thickness, 1}, {&Values::box_thickness, 3},
        {&Values::label_rise, 5}, {&Values::input_side, 416},
    };
    for (auto [field, value] : ints) values.*field = Ref::steal(PyLong_FromLong(value)).release();
}

namespace {

PyObject* colour_tuple(const Colour& colour) {
    Ref blue = Ref::steal(PyLong_FromLong(colour.blue));
    Ref green = Ref::steal(PyLong_FromLong(colour.green));
    Ref red = Ref::steal(PyLong_FromLong(colour.red));
    return tuple_of({blue, green, red});
}

PyObject* keywords(std::initializer_list<text::Id> ids) {
    Ref names = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(ids.size())));
    Py_ssize_t i = 0;
    // PyTuple_SET_ITEM takes over a reference, so new_ref supplies one and the string table keeps
    // its own.
    for (text::Id id : ids) PyTuple_SET_ITEM(names.get(), i++, new_ref(str(id)));
    return names.release();
}

}  // namespace

void make_constant_tuples() {
    values.input_size = tuple_of({values.input_side, values.input_side});
    // The fan row names index 5, so palette[5] becomes (200, 190, 60).
    for (std::size_t i = 0; i < palette_size; ++i) values.palette[i] = colour_tuple(palette_colours[i]);
    values.input_params_keywords = keywords({text::scale, text::size, text::swapRB});
    values.detect_keywords = keywords({text::confThreshold, text::nmsThreshold});
    values.draw_keywords = keywords({text::color, text::thickness});
}

}  // namespace talvaro::detect
