// What start-up makes and keeps, and the steps of start-up that make it.
#pragma once

#include "module/ref.hpp"
#include "module/text.hpp"

#include <cstdint>
#include <initializer_list>
#include <span>

namespace talvaro {

// Everything start-up makes and keeps for the whole process: every module-level
// value the module uses, made once by the exec slot, never released.
struct Startup {
    // The one module object, or null before an exec run and after a failed one.
    PyObject* module = nullptr;
    std::int64_t interpreter = -1;  // of the first create call
    PyObject* module_namespace = nullptr;
    PyObject* builtins = nullptr;  // the builtins module
    bool constants_ready = false;  // from here on a failure gets a traceback entry

    PyObject* empty_tuple = nullptr;
    PyObject* empty_bytes = nullptr;
    PyObject* empty_str = nullptr;

    PyObject* strings[text::count] = {};  // by text id; see str()

    // The numbers, in the order they are made.
    PyObject* nms_threshold = nullptr;          // 0.4, every detection
    PyObject* junction_threshold = nullptr;     // 0.5, confidence of junction_model
    PyObject* first_stage_threshold = nullptr;  // 0.6, confidence of webcam_detect's first stage
    PyObject* component_threshold = nullptr;    // 0.9, confidence of the component procedures
    PyObject* font_scale = nullptr;             // 0.35, of every label
    PyObject* input_scale = nullptr;            // 1 / 255, the detectors' input scale
    PyObject* zero = nullptr;                   // 0: a colour channel off, the lowest crop bound
    PyObject* label_thickness = nullptr;        // 1
    PyObject* box_thickness = nullptr;          // 3
    PyObject* label_rise = nullptr;             // 5: a label's baseline above its box
    PyObject* fan_red = nullptr;                // 60, 190 and 200: the channels of fan_colour
    PyObject* fan_green = nullptr;
    PyObject* fan_blue = nullptr;
    PyObject* full_channel = nullptr;  // 255: a colour channel at full strength
    PyObject* input_side = nullptr;    // 416: width and height of the detectors' input

    // Junction boxes are drawn as thin as labels.
    PyObject* junction_box_thickness() const noexcept { return label_thickness; }

    // The constant tuples, in the order they are made; colours in BGR order
    PyObject* input_size = nullptr;       // (416, 416)
    PyObject* junction_colour = nullptr;  // (255, 0, 0)
    // (configuration, weights) of each network
    PyObject *breaker_files = nullptr, *junction_files = nullptr, *transformer_files = nullptr,
             *busway_files = nullptr, *fan_files = nullptr;
    PyObject* breaker_colour = nullptr;      // (0, 255, 0)
    PyObject* mc_colour = nullptr;           // (0, 0, 255)
    PyObject* transformer_colour = nullptr;  // (0, 255, 255)
    PyObject* busway_colour = nullptr;       // (255, 255, 0)
    PyObject* fan_colour = nullptr;          // (200, 190, 60)

    // Keyword names of the binding's calls, in the order the calls pass them.
    PyObject* input_params_keywords = nullptr;  // ("scale", "size", "swapRB")
    PyObject* detect_keywords = nullptr;        // ("confThreshold", "nmsThreshold")
    PyObject* draw_keywords = nullptr;          // ("color", "thickness")

    // Captured once at start-up; later changes of the builtins module are not seen.
    PyObject* zip = nullptr;
    PyObject* open = nullptr;
};

extern Startup startup;

// The str of the string table for an id.
inline PyObject* str(text::Id id) noexcept { return startup.strings[id]; }

// The steps of start-up that make these values, in the order the exec slot
// runs them. Each throws Failed when an object cannot be made.
// The empty tuple, bytes and str.
void make_empty_objects();
// The string table, then the numbers.
void make_strings_and_numbers();
// The built-ins zip and open, captured once.
void cache_builtins();
// The constant tuples and the keyword-name tuples.
void make_constant_tuples();

// A new tuple of `items`, in order; throws Failed when it cannot be made.
PyObject* tuple_of(std::initializer_list<PyObject*> items);

// A new tuple of the strings of `ids`, in order; throws Failed when it cannot
// be made.
PyObject* names_tuple(std::span<const text::Id> ids);

// The attribute `name` of the builtins module; a missing one is a NameError.
Ref builtin(text::Id name);

}  // namespace talvaro
