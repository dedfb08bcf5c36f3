// The module body's texts: the binding's names it uses to load and configure
// the networks, the doctest table's name, and the networks, one row each.
#pragma once

#include "module/strings.hpp"

// The networks, in the order the module body loads and configures them, one
// row each: the module global it binds (a name of
// detect/detection_texts.hpp), its configuration file (an entry below) and
// its weights file.
// ROW(X, row...) makes one thing of a row.
#define TALVARO_NETWORKS(ROW, X)                                                \
    ROW(X, breaker_net, breaker_cfg, "yolov4-breaker_10000.weights")            \
    ROW(X, junction_net, single_cfg, "yolov4-junction_10000.weights")           \
    ROW(X, transformer_net, single_cfg, "yolov4-transformer_10000.weights")     \
    ROW(X, busway_net, single_cfg, "yolov4-busway_10000.weights")               \
    ROW(X, fan_net, single_cfg, "yolov4-fan_10000.weights")

#define TALVARO_NETWORK_WEIGHTS(X, network, configuration, weights) X(network##_weights, weights)

namespace talvaro::networks::text {

#define TALVARO_NETWORK_NAMES(X)                                                                   \
    X(dnn, "dnn") X(readNetFromDarknet, "readNetFromDarknet")                                      \
    X(setPreferableBackend, "setPreferableBackend") X(setPreferableTarget, "setPreferableTarget")  \
    X(DNN_BACKEND_CUDA, "DNN_BACKEND_CUDA") X(DNN_TARGET_CUDA, "DNN_TARGET_CUDA")                  \
    X(dunder_test, "__test__")

#define TALVARO_NETWORK_TEXTS(X)                                                                   \
    X(breaker_cfg, "yolov4-breaker.cfg") X(single_cfg, "yolov4-single.cfg")                        \
    TALVARO_NETWORKS(TALVARO_NETWORK_WEIGHTS, X)

TALVARO_TEXT_TABLE(TALVARO_NETWORK_NAMES, TALVARO_NETWORK_TEXTS)

}  // namespace talvaro::networks::text
