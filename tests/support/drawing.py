"""The module's drawing rules, for tests that draw what they expect: a box
from (left, top) to (right, bottom) in its label word's colour, thickness 3
(a junction's 1), and for all but junctions the label "word: 0.87" above it.
The colours are written out here, not taken from the tool."""

import cv2

FONT = cv2.FONT_HERSHEY_SIMPLEX
COLOUR = {"breaker": (0, 255, 0), "mc": (0, 0, 255), "junction": (255, 0, 0),
          "busway": (255, 255, 0), "transformer": (0, 255, 255), "fan": (200, 190, 60)}


def draw_detection(image, word, corners, score=None):
    """Draws a detection of `word` with the box `corners` into `image`; its
    label only when its `score` is given."""
    left, top, right, bottom = corners
    if word == "junction":
        cv2.rectangle(image, (left, top), (right, bottom), COLOUR[word], 1)
        return
    cv2.rectangle(image, (left, top), (right, bottom), COLOUR[word], 3)
    if score is not None:
        cv2.putText(image, "%s: %.2f" % (word, score), (left, top - 5), FONT, 0.35, COLOUR[word], 1)
