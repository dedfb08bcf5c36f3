// The bodies of the five procedures. Each runs with its arguments bound,
// names the source line before each statement and throws Failed when one
// fails; the entry that called it adds the traceback entry.
#pragma once

#include "module/ref.hpp"
#include "module/traceback.hpp"

namespace talvaro {

Ref fan_model(SourceLine& at, PyObject* ori_img, PyObject* new_img);
Ref busway_model(SourceLine& at, PyObject* ori_img, PyObject* new_img);
Ref transformer_model(SourceLine& at, PyObject* ori_img, PyObject* new_img);
Ref junction_model(SourceLine& at, PyObject* box_img, PyObject* img, PyObject* x_min, PyObject* y_min);
Ref webcam_detect(SourceLine& at, PyObject* filename);

}  // namespace talvaro
