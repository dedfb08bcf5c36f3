// The five procedures, one table each. A table holds everything known of its
// procedure: the signature (name, definition line, parameters and locals, from
// which the method entry, the argument binding, the code object and the
// traceback name are made), the line of each statement of the body, and the
// values the body uses besides. The definition line is also the line of the
// module body that binds the procedure. The bodies, `run`, are in
// components.cpp, junction.cpp and inspection.cpp: each runs with its
// arguments bound, names the source line before each statement, at(line), and
// throws Failed when one fails.
#pragma once

#include "module/procedure.hpp"
#include "module/ref.hpp"
#include "module/text.hpp"
#include "module/traceback.hpp"

namespace talvaro::procedure {

// ---- fan_model, busway_model, transformer_model -----------------------------

// The three component procedures share their locals (and so one tuple of
// local names) and the shape of their bodies.
inline constexpr text::Id component_locals[] = {
    text::ori_img, text::new_img, text::model,   text::classIds, text::scores,
    text::boxes,   text::outputLog, text::classId, text::score,   text::box,
    text::x_min,   text::y_min,   text::x_max,   text::y_max,    text::text,
};

struct ComponentLines {
    int model, input_params, detect, output_log, loop, x_min, y_min, x_max, y_max, box, text, label,
        record;
};

// A component body stands on the thirteen lines right after its definition,
// one statement per line, in the order of ComponentLines.
constexpr ComponentLines component_lines(int definition) noexcept {
    const int d = definition;
    return {d + 1, d + 2, d + 3, d + 4,  d + 5,  d + 6,  d + 7,
            d + 8, d + 9, d + 10, d + 11, d + 12, d + 13};
}

struct Component {
    Signature signature;
    ComponentLines lines;
    text::Id network;      // the module global detected with
    text::Id word;         // the kind word of its labels and records
    Py_ssize_t colour;     // its entry of colorList

    Ref run(SourceLine& at, PyObject* ori_img, PyObject* new_img) const;
};

constexpr Component component(text::Id name, int definition, text::Id network, text::Id word,
                              Py_ssize_t colour) noexcept {
    return {{name, definition, 2, component_locals}, component_lines(definition), network, word, colour};
}

inline constexpr Component fan_model =
    component(text::fan_model, 25, text::fan_net, text::fan, 5);
inline constexpr Component busway_model =
    component(text::busway_model, 41, text::busway_net, text::busway, 4);
inline constexpr Component transformer_model =
    component(text::transformer_model, 57, text::transformer_net, text::transformer, 3);

// ---- junction_model ----------------------------------------------------------

inline constexpr text::Id junction_locals[] = {
    text::box_img, text::img,     text::x_min,     text::y_min,   text::model, text::classIds,
    text::scores,  text::boxes,   text::outputLog, text::classId, text::score, text::box,
};

struct Junction {
    Signature signature;
    struct {
        int model, input_params, detect, output_log, loop, box, record;
    } lines;

    Ref run(SourceLine& at, PyObject* box_img, PyObject* img, PyObject* x_min, PyObject* y_min) const;
};

inline constexpr Junction junction_model{
    .signature = {text::junction_model, 73, 4, junction_locals},
    .lines = {.model = 74, .input_params = 75, .detect = 76, .output_log = 77, .loop = 79, .box = 80,
              .record = 81},
};

// ---- webcam_detect -------------------------------------------------------------

inline constexpr text::Id inspection_locals[] = {
    text::filename, text::classes,          text::model,            text::frame,
    text::outputFrame, text::w,             text::writeImgFileName, text::writeLogFileName,
    text::fp,       text::classIds,         text::scores,           text::boxes,
    text::outputLog, text::classId,         text::score,            text::box,
    text::x_min,    text::y_min,            text::x_max,            text::y_max,
    text::text,     text::boximg,           text::i,
};

struct Inspection {
    Signature signature;
    struct {
        int classes, model, input_params, imread, copy, split, image_name, log_name, open, detect,
            output_log, loop, x_min, y_min, x_max, y_max, box, text, label, record, crop, junction,
            busway, nothing_found, transformer, fan, write_loop, write, flush, close, imwrite;
    } lines;

    Ref run(SourceLine& at, PyObject* filename) const;
};

inline constexpr Inspection webcam_detect{
    .signature = {text::webcam_detect, 85, 1, inspection_locals},
    .lines = {.classes = 86, .model = 87, .input_params = 88, .imread = 90, .copy = 91, .split = 93,
              .image_name = 94, .log_name = 95, .open = 96, .detect = 98, .output_log = 99,
              .loop = 101, .x_min = 102, .y_min = 103, .x_max = 104, .y_max = 105, .box = 107,
              .text = 109, .label = 110, .record = 111, .crop = 113, .junction = 114,
              .busway = 116, .nothing_found = 118, .transformer = 119, .fan = 120,
              .write_loop = 122, .write = 123, .flush = 125, .close = 126, .imwrite = 128},
};

}  // namespace talvaro::procedure
