// The process-wide start-up record: every module-level value the module uses,
// made once by the exec slot and kept for the life of the process.
#pragma once

#include "module/ref.hpp"

#include <cstdint>

namespace talvaro {

// Names: interned. Each entry is (identifier, text).
#define TALVARO_NAMES(X)                                                                  \
    /* module attributes */                                                               \
    X(cv2, "cv2") X(breaker_net, "breaker_net") X(junction_net, "junction_net")           \
    X(transformer_net, "transformer_net") X(busway_net, "busway_net") X(fan_net, "fan_net") \
    X(colorList, "colorList") X(fan_model, "fan_model") X(busway_model, "busway_model")   \
    X(transformer_model, "transformer_model") X(junction_model, "junction_model")         \
    X(webcam_detect, "webcam_detect") X(dunder_test, "__test__")                          \
    X(dunder_builtins, "__builtins__") X(dunder_loader, "__loader__")                     \
    X(dunder_file, "__file__") X(dunder_package, "__package__") X(dunder_path, "__path__") \
    X(Talvaro, "Talvaro")                                                                 \
    /* module spec */                                                                     \
    X(name, "name") X(loader, "loader") X(origin, "origin") X(parent, "parent")           \
    X(submodule_search_locations, "submodule_search_locations")                           \
    /* binding */                                                                         \
    X(dnn, "dnn") X(readNetFromDarknet, "readNetFromDarknet")                             \
    X(setPreferableBackend, "setPreferableBackend") X(setPreferableTarget, "setPreferableTarget") \
    X(DNN_BACKEND_CUDA, "DNN_BACKEND_CUDA") X(DNN_TARGET_CUDA, "DNN_TARGET_CUDA")         \
    X(dnn_DetectionModel, "dnn_DetectionModel") X(setInputParams, "setInputParams")       \
    X(detect, "detect") X(imread, "imread") X(imwrite, "imwrite") X(copy, "copy")         \
    X(rectangle, "rectangle") X(putText, "putText")                                       \
    X(FONT_HERSHEY_SIMPLEX, "FONT_HERSHEY_SIMPLEX") X(shape, "shape")                     \
    /* keywords */                                                                        \
    X(scale, "scale") X(size, "size") X(swapRB, "swapRB") X(confThreshold, "confThreshold") \
    X(nmsThreshold, "nmsThreshold") X(color, "color") X(thickness, "thickness")           \
    /* parameters and locals */                                                           \
    X(ori_img, "ori_img") X(new_img, "new_img") X(model, "model") X(classIds, "classIds") \
    X(scores, "scores") X(boxes, "boxes") X(outputLog, "outputLog") X(classId, "classId") \
    X(score, "score") X(box, "box") X(x_min, "x_min") X(y_min, "y_min") X(x_max, "x_max") \
    X(y_max, "y_max") X(text, "text") X(box_img, "box_img") X(img, "img")                 \
    X(filename, "filename") X(classes, "classes") X(frame, "frame")                       \
    X(outputFrame, "outputFrame") X(w, "w") X(writeImgFileName, "writeImgFileName")       \
    X(writeLogFileName, "writeLogFileName") X(fp, "fp") X(boximg, "boximg") X(i, "i")     \
    /* host methods and built-ins */                                                      \
    X(write, "write") X(flush, "flush") X(close, "close")                                 \
    X(split, "split") X(zip, "zip") X(open, "open")                                       \
    /* label words */                                                                     \
    X(breaker, "breaker") X(mc, "mc") X(junction, "junction") X(busway, "busway")         \
    X(transformer, "transformer") X(fan, "fan")

// Literal texts that are not names: plain str objects.
#define TALVARO_TEXTS(X)                                                                  \
    X(source_file, "Talvaro.py") X(dot, ".")                                              \
    X(image_suffix, "_ai.") X(log_suffix, "_ai.txt")                                     \
    X(breaker_cfg, "yolov4-breaker.cfg") X(breaker_weights, "yolov4-breaker_10000.weights") \
    X(single_cfg, "yolov4-single.cfg") X(junction_weights, "yolov4-junction_10000.weights") \
    X(transformer_weights, "yolov4-transformer_10000.weights")                            \
    X(busway_weights, "yolov4-busway_10000.weights") X(fan_weights, "yolov4-fan_10000.weights")

namespace s {
#define TALVARO_ENUM(id, text) id,
enum Id : int { TALVARO_NAMES(TALVARO_ENUM) first_text, TALVARO_TEXTS(TALVARO_ENUM) count };
#undef TALVARO_ENUM
}  // namespace s

struct Record {
    // The one module object, or null before an exec run and after a failed one.
    PyObject* module = nullptr;
    std::int64_t interpreter = -1;
    PyObject* ns = nullptr;        // the module namespace
    PyObject* builtins = nullptr;  // the builtins module
    bool constants_ready = false;

    PyObject* empty_tuple = nullptr;
    PyObject* empty_bytes = nullptr;
    PyObject* empty_str = nullptr;

    PyObject* str[s::count] = {};

    PyObject *f0_4 = nullptr, *f0_5 = nullptr, *f0_6 = nullptr, *f0_9 = nullptr, *f0_35 = nullptr;
    PyObject *i0 = nullptr, *i1 = nullptr, *i3 = nullptr, *i5 = nullptr, *i60 = nullptr,
             *i190 = nullptr, *i200 = nullptr, *i255 = nullptr, *i416 = nullptr;

    // The constant tuples, in the order they are made.
    PyObject* size416 = nullptr;  // (416, 416)
    PyObject* blue = nullptr;     // (255, 0, 0)
    PyObject *breaker_files = nullptr, *junction_files = nullptr, *transformer_files = nullptr,
             *busway_files = nullptr, *fan_files = nullptr;
    PyObject *green = nullptr, *red = nullptr, *yellow = nullptr, *cyan = nullptr,
             *mixed = nullptr;

    // Keyword names of the binding's calls, in the order the calls pass them.
    PyObject* kw_input_params = nullptr;  // ("scale", "size", "swapRB")
    PyObject* kw_detect = nullptr;        // ("confThreshold", "nmsThreshold")
    PyObject* kw_draw = nullptr;          // ("color", "thickness")

    PyObject* component_locals = nullptr;  // shared by the three component procedures
    PyObject* junction_locals = nullptr;
    PyObject* webcam_locals = nullptr;
    PyObject *fan_code = nullptr, *busway_code = nullptr, *transformer_code = nullptr,
             *junction_code = nullptr, *webcam_code = nullptr;

    // Captured once at start-up; later changes of the builtins module are not seen.
    PyObject* zip = nullptr;
    PyObject* open = nullptr;
};

extern Record R;

inline PyObject* str(s::Id id) noexcept { return R.str[id]; }

// Each of these throws Failed when an object cannot be made.
// The empty tuple, bytes and str.
void make_empty_objects();
// The string table, then the numbers.
void make_strings_and_numbers();
// The built-ins zip and open, captured once.
void cache_builtins();
// The constant tuples, the local-name tuples and the code objects.
void make_tuples_and_code();

}  // namespace talvaro
