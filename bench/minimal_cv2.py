"""A minimal, non-recording stand-in for the binding, for timing the frame:
every callable is a `constant` (bench/constant_callable.cpp), which accepts
any arguments through the fast-call protocol and returns a fixed value, so
that what is measured is the caller's frame and not the callee.

`make()` returns the binding; set `binding.detect.value` to the
(classIds, scores, boxes) triple that every detector returns."""

import types

from constant_callable import constant


def make():
    class Image:
        shape = (416, 416, 3)

    image = Image()
    image.copy = constant(image)
    Image.__getitem__ = constant(image)  # a crop: the same image

    def network(cfg, weights):
        return types.SimpleNamespace(setPreferableBackend=constant(), setPreferableTarget=constant())

    detect = constant(((), (), ()))
    model = types.SimpleNamespace(setInputParams=constant(), detect=detect)

    binding = types.ModuleType("cv2")
    binding.dnn = types.SimpleNamespace(readNetFromDarknet=network,
                                        DNN_BACKEND_CUDA=5, DNN_TARGET_CUDA=6)
    binding.dnn_DetectionModel = constant(model)
    binding.imread = constant(image)
    binding.imwrite = constant(True)
    binding.rectangle = constant()
    binding.putText = constant()
    binding.FONT_HERSHEY_SIMPLEX = 0
    binding.image = image
    binding.detect = detect
    return binding
