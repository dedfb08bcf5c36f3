// The detection layer's texts: the module-level names its procedures read,
// the binding's names and keywords they use, the words of their labels and
// records, the result files' names and formats, and the component
// procedures, one row each.
#pragma once

#include "module/strings.hpp"

// The component procedures, in the order the listing defines them, one row
// each: the procedure, the network global it detects with, the word of its
// labels and records, its entry of colorList and that entry's colour (blue,
// green, red), and when webcam_detect runs it (Stage). Each row's names are
// entries of the table below. ROW(X, row...) makes one thing of a row.
#define TALVARO_COMPONENTS(ROW, X)                                                  \
    ROW(X, fan_model, fan_net, fan, 5, 200, 190, 60, when_nothing_found)            \
    ROW(X, busway_model, busway_net, busway, 4, 255, 255, 0, always)                \
    ROW(X, transformer_model, transformer_net, transformer, 3, 0, 255, 255, when_nothing_found)

#define TALVARO_COMPONENT_NAMES(X, procedure, network, word, index, blue, green, red, stage) \
    X(procedure, #procedure) X(network, #network) X(word, #word)

namespace talvaro::detect::text {

#define TALVARO_DETECT_NAMES(X)                                                                    \
    /* module attributes */                                                                        \
    X(cv2, "cv2") X(colorList, "colorList") X(breaker_net, "breaker_net")                          \
    X(junction_net, "junction_net") X(junction_model, "junction_model")                            \
    X(webcam_detect, "webcam_detect")                                                              \
    TALVARO_COMPONENTS(TALVARO_COMPONENT_NAMES, X)                                                  \
    /* binding */                                                                                  \
    X(dnn_DetectionModel, "dnn_DetectionModel") X(setInputParams, "setInputParams")                \
    X(detect, "detect") X(imread, "imread") X(imwrite, "imwrite") X(copy, "copy")                  \
    X(rectangle, "rectangle") X(putText, "putText") X(FONT_HERSHEY_SIMPLEX, "FONT_HERSHEY_SIMPLEX") \
    X(shape, "shape") X(setNumThreads, "setNumThreads")                                            \
    /* keywords */                                                                                 \
    X(scale, "scale") X(size, "size") X(swapRB, "swapRB") X(confThreshold, "confThreshold")        \
    X(nmsThreshold, "nmsThreshold") X(color, "color") X(thickness, "thickness")                    \
    /* methods of the host's objects */                                                            \
    X(write, "write") X(flush, "flush") X(close, "close") X(fileno, "fileno") X(split, "split")    \
    /* label words of the first stage and the junctions */                                        \
    X(breaker, "breaker") X(mc, "mc") X(junction, "junction")

// The result files: the naming rule (<stem>_ai.<extension> and
// <stem>_ai.txt), the hidden replacements, and the formats of a label and a
// detection record.
#define TALVARO_DETECT_TEXTS(X)                                                                    \
    X(dot, ".") X(create_mode, "x") X(temporary_suffix, ".tmp")                                    \
    X(image_suffix, "_ai.") X(log_suffix, "_ai.txt") X(hidden_name_format, "%s.talvaro-%s%s")     \
    X(label_format, "%s: %.2f") X(record_format, "%s\t%s\t%s,%s,%s,%s\n")

TALVARO_TEXT_TABLE(TALVARO_DETECT_NAMES, TALVARO_DETECT_TEXTS)

inline constexpr char not_written[] = "could not write the annotated image %R";

}  // namespace talvaro::detect::text
