// The numbers, colours and keyword tuples the detection procedures use, made
// once at start-up and kept for the whole process.
#pragma once

#include "detect/detection_texts.hpp"
#include "module/ref.hpp"

#include <array>
#include <cstddef>

namespace talvaro::detect {

// colorList, BGR: the first stage's classes by their index (breaker, mc),
// the junctions' colour, then each component's, at the index its row names.
struct Colour {
    long blue, green, red;
};
inline constexpr Py_ssize_t breaker_index = 0, mc_index = 1, junction_index = 2;

#define TALVARO_COMPONENT_COUNT(X, ...) +1
inline constexpr std::size_t palette_size = 3 TALVARO_COMPONENTS(TALVARO_COMPONENT_COUNT, _);
#undef TALVARO_COMPONENT_COUNT

// Reached at compile time only when two colours claim one index of the
// palette, or an index is left without one: the build stops there.
void every_palette_index_needs_one_colour();

inline constexpr auto palette_colours = [] {
    std::array<Colour, palette_size> colours{};
    std::array<bool, palette_size> set{};
    auto put = [&](std::size_t index, Colour colour) {
        if (index >= palette_size || set[index]) every_palette_index_needs_one_colour();
        colours[index] = colour;
        set[index] = true;
    };
    put(breaker_index, {0, 255, 0});
    put(mc_index, {0, 0, 255});
    put(junction_index, {255, 0, 0});
#define TALVARO_COMPONENT_COLOUR(X, procedure, network, word, index, blue, green, red, stage) \
    put(index, {blue, green, red});
    TALVARO_COMPONENTS(TALVARO_COMPONENT_COLOUR, _)
#undef TALVARO_COMPONENT_COLOUR
    for (bool s : set)
        if (!s) every_palette_index_needs_one_colour();
    return colours;
}();

struct Values {
    // Floats, in the order they are made.
    PyObject* nms_threshold = nullptr;          // 0.4, every detection
    PyObject* junction_threshold = nullptr;     // 0.5, confidence of junction_model
    PyObject* first_stage_threshold = nullptr;  // 0.6, confidence of webcam_detect's first stage
    PyObject* component_threshold = nullptr;    // 0.9, confidence of the component procedures
    PyObject* font_scale = nullptr;             // 0.35, of every label
    PyObject* input_scale = nullptr;            // 1 / 255, the detectors' input scale
    // Ints.
    PyObject* zero = nullptr;             // 0: the lowest crop bound
    PyObject* label_thickness = nullptr;  // 1
    PyObject* box_thickness = nullptr;    // 3
    PyObject* label_rise = nullptr;       // 5: a label's baseline above its box
    PyObject* input_side = nullptr;       // 416: width and height of the detectors' input

    // Junction boxes are drawn as thin as labels.
    PyObject* junction_box_thickness() const noexcept { return label_thickness; }

    // The constant tuples.
    PyObject* input_size = nullptr;          // (416, 416)
    PyObject* palette[palette_size] = {};    // the colours, by their index
    PyObject* junction_colour() const noexcept { return palette[junction_index]; }

    // Keyword names of the binding's calls, in the order the calls pass them.
    PyObject* input_params_keywords = nullptr;  // ("scale", "size", "swapRB")
    PyObject* detect_keywords = nullptr;        // ("confThreshold", "nmsThreshold")
    PyObject* draw_keywords = nullptr;          // ("color", "thickness")
};

extern Values values;

// The layer's string table, then the numbers.
void make_texts_and_numbers();
// The constant tuples and the keyword-name tuples.
void make_constant_tuples();

}  // namespace talvaro::detect
