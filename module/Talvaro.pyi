# Type stubs for the Talvaro extension module (PEP 561).
#
# Importing the module loads five Darknet networks from the current
# directory. Images are OpenCV's numpy arrays (rows x columns x 3, BGR);
# a detection record is one log line "label\tscore\tleft,top,right,bottom\n".
#
# The stub imports nothing without types of its own: OpenCV's binding ships
# none (Debian's python3-opencv, and no stub package), so that a type checker
# needs nothing beyond numpy (which has them) to take a script that imports
# Talvaro.
from __future__ import annotations

import types
from typing import Any, Protocol

import numpy

class _Network(Protocol):
    """A network the module loaded: OpenCV's cv2.dnn.Net. What the module
    calls of it is typed; its other methods are Any."""

    def setPreferableBackend(self, backendId: int) -> None: ...
    def setPreferableTarget(self, targetId: int) -> None: ...
    def __getattr__(self, name: str) -> Any: ...

breaker_net: _Network
junction_net: _Network
transformer_net: _Network
busway_net: _Network
fan_net: _Network

# OpenCV's binding, as the module imported it.
cv2: types.ModuleType

# BGR colours by entry: 0 breaker, 1 mc, 2 blue (as junction boxes are drawn),
# 3 transformer, 4 busway, 5 fan.
colorList: list[tuple[int, int, int]]

__test__: dict[str, Any]

def fan_model(ori_img: numpy.ndarray, new_img: numpy.ndarray) -> list[str]:
    """Fans found in ori_img, drawn into new_img; their detection records."""

def busway_model(ori_img: numpy.ndarray, new_img: numpy.ndarray) -> list[str]:
    """Busways found in ori_img, drawn into new_img; their detection records."""

def transformer_model(ori_img: numpy.ndarray, new_img: numpy.ndarray) -> list[str]:
    """Transformers found in ori_img, drawn into new_img; their detection records."""

def junction_model(box_img: numpy.ndarray, img: numpy.ndarray,
                   x_min: int | numpy.integer[Any], y_min: int | numpy.integer[Any]) -> list[str]:
    """Junctions found in the crop box_img, drawn into img shifted by
    (x_min, y_min); their records in img's coordinates."""

def webcam_detect(filename: str) -> None:
    """Inspects the image file filename: writes STEM_ai.EXT (the annotated
    image) and STEM_ai.txt (the detection log) next to it."""
