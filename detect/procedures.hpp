// The bodies of the five procedures. Each runs with its arguments bound,
// sets the frame's line before each statement and throws Failed when one
// fails; the entry that called it adds the traceback entry.
#pragma once

#include "module/ref.hpp"
#include "module/traceback.hpp"

namespace talvaro {

Ref fan_model(Frame& f, PyObject* ori_img, PyObject* new_img);
Ref busway_model(Frame& f, PyObject* ori_img, PyObject* new_img);
Ref transformer_model(Frame& f, PyObject* ori_img, PyObject* new_img);
Ref junction_model(Frame& f, PyObject* box_img, PyObject* img, PyObject* x_min, PyObject* y_min);
Ref webcam_detect(Frame& f, PyObject* filename);

}  // namespace talvaro
