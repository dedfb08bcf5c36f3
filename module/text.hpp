// The string table: every name and literal text the module uses, made into
// str objects once at start-up (startup.hpp) and named in the code by their
// id, text::<id>.
#pragma once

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
    X(write, "write") X(flush, "flush") X(close, "close") X(fileno, "fileno")             \
    X(split, "split") X(zip, "zip") X(open, "open")                                       \
    /* label words */                                                                     \
    X(breaker, "breaker") X(mc, "mc") X(junction, "junction") X(busway, "busway")         \
    X(transformer, "transformer") X(fan, "fan")

// Literal texts that are not names: plain str objects.
#define TALVARO_TEXTS(X)                                                                  \
    X(source_file, "Talvaro.py") X(dot, ".") X(create_mode, "x") X(temporary_suffix, ".tmp")                                              \
    X(image_suffix, "_ai.") X(log_suffix, "_ai.txt")                                     \
    X(hidden_name_format, "%s.talvaro-%s%s") X(label_format, "%s: %.2f") X(record_format, "%s\t%s\t%s,%s,%s,%s\n")                  \
    X(breaker_cfg, "yolov4-breaker.cfg") X(breaker_weights, "yolov4-breaker_10000.weights") \
    X(single_cfg, "yolov4-single.cfg") X(junction_weights, "yolov4-junction_10000.weights") \
    X(transformer_weights, "yolov4-transformer_10000.weights")                            \
    X(busway_weights, "yolov4-busway_10000.weights") X(fan_weights, "yolov4-fan_10000.weights")

namespace text {

// Keeps the identifier of a pair and drops its text, so X(cv2, "cv2") becomes the enumerator cv2
// followed by a comma. The identifier need not equal the text: dunder_test stands for "__test__",
// since C++ reserves identifiers that contain a double underscore.
#define TALVARO_ENUM(id, chars) id,
// Ids number the entries from zero in list order: cv2 is 0, breaker_net is 1, and source_file
// follows the last name. The table below expands the same two lists in the same order, which is
// what lets an id index its own row; reversing the lists in one place alone would pair ids with
// the wrong texts. The closing count equals the number of entries and sizes the table, so it is
// not a valid index itself. An identifier may occur once across both lists, and may not be count,
// table or chars, or the names clash at compile time.
enum Id : int { TALVARO_NAMES(TALVARO_ENUM) TALVARO_TEXTS(TALVARO_ENUM) count };
#undef TALVARO_ENUM

// One row of the table, filled by position from the macros below as {chars, true} or {chars,
// false}, so the order of the two members must stay in step with them.
struct Entry {
    // Points at a string literal, which lasts as long as the program and is never freed. The
    // pointer carries no length, so the text ends at its first NUL.
    const char* chars;  // UTF-8
    // Follows from the list an entry stands in: true for cv2, false for source_file. Equal
    // interned strings are one object in the host, so attribute and dictionary lookups can match
    // them by identity before comparing characters. Moving an entry to the other list flips this
    // flag and also renumbers the ids between its old and new place.
    bool interned;
};

// In table order: the names, then the literal texts.
inline constexpr Entry table[count] = {
#define TALVARO_NAME(id, chars) {chars, true},
#define TALVARO_TEXT(id, chars) {chars, false},
    TALVARO_NAMES(TALVARO_NAME) TALVARO_TEXTS(TALVARO_TEXT)
#undef TALVARO_NAME
#undef TALVARO_TEXT
};

// The text of an id, as UTF-8.
constexpr const char* chars(Id id) noexcept { return table[id].chars; }

}  // namespace text

}  // namespace talvaro
