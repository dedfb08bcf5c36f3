"""Painting test photographs for the hand-made networks (needs numpy).

Colours and geometry come from demo_networks: a cell of the 13x13 grid is
painted with a kind's pure colour so that exactly that detector fires there.
"""

import numpy as np

from talvaro_dev import demo_networks

GREY = (128, 128, 128)


def canvas(w=demo_networks.INPUT, h=demo_networks.INPUT, bg=GREY):
    """A w x h BGR image filled with bg."""
    img = np.empty((h, w, 3), np.uint8)
    img[:] = bg
    return img


def cell_rect(row, col, w=demo_networks.INPUT, h=demo_networks.INPUT):
    """(x0, y0, x1, y1), end exclusive: the whole pixels of a w x h frame
    lying inside grid cell (row, col).  Rounding inwards keeps the bilinear
    resize to 416 from leaking half a pixel of colour into neighbour cells.
    Frames narrower than 26 px (13 excepted) have cells holding no pixel."""
    g = demo_networks.GRID
    x0 = -(-col * w // g)
    y0 = -(-row * h // g)
    return (x0, y0, (col + 1) * w // g, (row + 1) * h // g)


def fill(img, rect, colour):
    x0, y0, x1, y1 = rect
    img[y0:y1, x0:x1] = colour
    return img


def cell(img, kind, row, col):
    """Paint kind's colour filling grid cell (row, col) of img."""
    h, w = img.shape[:2]
    return fill(img, cell_rect(row, col, w, h), demo_networks.COLOURS[kind])


def breaker_box(img, row, col):
    """Box (left, top, w, h) the first stage gives for a breaker at (row, col)."""
    h, w = img.shape[:2]
    return demo_networks.expected_box("breaker", row, col, w, h)


def junction_in_breaker(img, row, col, a, b, kind="breaker"):
    """Paint a breaker (kind "breaker" or "mc"; None: leave the cell as it
    is) at (row, col) and, inside its box's crop, the junction colour
    filling crop grid cell (b, a): on a 416x416 image the 4x4 px square at
    crop offset (4a, 4b), on 832x832 the 8x8 one at (8a, 8b).  Returns the
    breaker box."""
    if kind is not None:
        cell(img, kind, row, col)
    left, top, bw, bh = breaker_box(img, row, col)
    x0, y0, x1, y1 = cell_rect(b, a, bw, bh)
    fill(img, (left + x0, top + y0, left + x1, top + y1), demo_networks.COLOURS["junction"])
    return (left, top, bw, bh)
