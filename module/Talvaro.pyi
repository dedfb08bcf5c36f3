# Type stubs for the Talvaro extension module (PEP 561).
#
# Importing the module loads five Darknet networks from the current
# directory. Images are OpenCV's numpy arrays (rows x columns x 3, BGR);
# a detection record is one log line "label\tscore\tleft,top,right,bottom\n".
from __future__ import annotations

from typing import Any

import cv2 as cv2
import numpy

breaker_net: cv2.dnn.Net
junction_net: cv2.dnn.Net
transformer_net: cv2.dnn.Net
busway_net: cv2.dnn.Net
fan_net: cv2.dnn.Net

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
