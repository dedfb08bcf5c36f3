"""Draw the demo photograph demo/sample/site7.jpg (needs Debian's cv2).

    /usr/bin/python3 demo/make_sample.py [OUT.jpg] [--report NETWORK_DIR]

A stylised distribution cabinet at 832x832 (two times the network input,
so one grid cell is 64x64 px): a row of six green breakers and one red mc
on a DIN rail, blue terminal screws on some of them, a yellow busway bar,
cables, labels and a warning sign.  Everything the hand-made networks of
talvaro_dev.demo_networks look for sits exactly in grid cells; everything
else is grey, black, white or a dull colour far from the target colours.

--report runs the detectors (networks written to NETWORK_DIR by
talvaro_dev.demo_networks) the way the inspection does and prints the table
kept in demo/sample/README.md.
"""

import argparse
import os
import sys

import cv2
import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tools"))

from talvaro_dev import demo_networks, painting  # noqa: E402

SIZE = 832
CELL = SIZE // demo_networks.GRID            # 64
JPEG_QUALITY = 95
DEFAULT_OUT = os.path.join(HERE, "sample", "site7.jpg")

BREAKER_ROW = 4
BREAKER_COLS = (3, 4, 5, 6, 7, 8)
MC_COL = 9
# Terminal screws: (column, a, b) = crop grid cell (b, a) of that breaker's
# box (8x8 px squares here).  Neighbouring breaker boxes overlap by 40 px,
# so a screw must lie where no other crop reaches: crop x offsets 40-63
# (a = 5..7), and not a = 5, where the previous box's drawn frame crosses
# the crop (the leftmost breaker has no such neighbour).  Rows b = 1..11
# keep clear of the box's own frame.
TERMINALS = ((3, 6, 3), (3, 3, 6), (5, 6, 3), (7, 7, 3), (8, 6, 9), (9, 6, 3))
BUSWAY_ROW = 9
BUSWAY_COLS = tuple(range(2, 11))

WALL = (92, 98, 104)
CABINET = (178, 180, 182)
CABINET_DARK = (120, 122, 124)
RAIL = (150, 150, 150)
BLACK = (25, 25, 25)
WHITE = (245, 245, 245)
DULL_RED = (40, 40, 150)          # L1 distance 0.87 from pure red


def _cell_px(row, col):
    return col * CELL, row * CELL


def draw():
    img = painting.canvas(SIZE, SIZE, WALL)
    # cabinet body with a shadow and a door seam
    cv2.rectangle(img, (58, 50), (790, 800), (60, 62, 64), -1)
    cv2.rectangle(img, (48, 40), (780, 790), CABINET, -1)
    cv2.rectangle(img, (48, 40), (780, 790), CABINET_DARK, 4)
    cv2.rectangle(img, (70, 62), (758, 768), CABINET_DARK, 2)
    for x, y in ((60, 52), (768, 52), (60, 778), (768, 778)):
        cv2.circle(img, (x, y), 6, CABINET_DARK, -1)
        cv2.line(img, (x - 4, y), (x + 4, y), BLACK, 1)
    # handle
    cv2.rectangle(img, (736, 360), (750, 470), (90, 90, 90), -1)
    cv2.rectangle(img, (736, 360), (750, 470), BLACK, 1)
    # name plate and warning sign
    cv2.rectangle(img, (120, 84), (420, 132), WHITE, -1)
    cv2.rectangle(img, (120, 84), (420, 132), BLACK, 2)
    cv2.putText(img, "SITE 7  -  DB-2", (136, 118), cv2.FONT_HERSHEY_SIMPLEX,
                0.9, BLACK, 2, cv2.LINE_AA)
    tri = np.array([(600, 140), (660, 140), (630, 88)], np.int32)
    cv2.fillPoly(img, [tri], WHITE)
    cv2.polylines(img, [tri], True, DULL_RED, 4)
    bolt = np.array([(633, 100), (622, 122), (631, 122), (625, 136), (640, 116),
                     (631, 116), (637, 100)], np.int32)
    cv2.fillPoly(img, [bolt], BLACK)
    # ventilation slots
    for i in range(6):
        y = 176 + 10 * i
        cv2.line(img, (560, y), (720, y), CABINET_DARK, 4)
    # DIN rail behind the breakers
    y0 = BREAKER_ROW * CELL
    cv2.rectangle(img, (150, y0 + 24), (680, y0 + 40), RAIL, -1)
    cv2.line(img, (150, y0 + 24), (680, y0 + 24), CABINET_DARK, 2)
    cv2.line(img, (150, y0 + 40), (680, y0 + 40), CABINET_DARK, 2)

    # breakers and the mc: the body fills its grid cell exactly
    for col in BREAKER_COLS + (MC_COL,):
        kind = "mc" if col == MC_COL else "breaker"
        painting.cell(img, kind, BREAKER_ROW, col)
        x, y = _cell_px(BREAKER_ROW, col)
        cv2.rectangle(img, (x, y), (x + CELL - 1, y + CELL - 1), BLACK, 1)
        # lever slot and lever
        cv2.rectangle(img, (x + 22, y + 12), (x + 41, y + 36), BLACK, -1)
        cv2.rectangle(img, (x + 26, y + 14), (x + 37, y + 25), WHITE, -1)
        # rating label
        label = "MC" if kind == "mc" else "C%d" % (10 + 6 * (col - BREAKER_COLS[0]))
        cv2.rectangle(img, (x + 10, y + 39), (x + 53, y + 50), WHITE, -1)
        cv2.putText(img, label, (x + 14, y + 48), cv2.FONT_HERSHEY_PLAIN, 0.8, BLACK, 1)
        # circuit number on the cabinet, below the rail
        cv2.putText(img, "Q%d" % (col - 2), (x + 38, y + CELL + 22),
                    cv2.FONT_HERSHEY_SIMPLEX, 0.5, BLACK, 1, cv2.LINE_AA)

    # terminal screws
    for col, a, b in TERMINALS:
        kind = "mc" if col == MC_COL else "breaker"
        left, top, bw, bh = demo_networks.expected_box(kind, BREAKER_ROW, col, SIZE, SIZE)
        x0, y0, x1, y1 = painting.cell_rect(b, a, bw, bh)
        painting.fill(img, (left + x0, top + y0, left + x1, top + y1), demo_networks.COLOURS["junction"])

    # cables from the breakers down to the busway
    busway_y = BUSWAY_ROW * CELL
    for col in BREAKER_COLS + (MC_COL,):
        x = col * CELL + 32
        top = (BREAKER_ROW + 1) * CELL
        cv2.line(img, (x, top), (x, top + 60), BLACK, 5)
        cv2.line(img, (x, top + 60), (x - 20, busway_y - 18), BLACK, 5)
        cv2.line(img, (x - 20, busway_y - 18), (x - 20, busway_y - 4), BLACK, 5)

    # busway bar: one yellow run filling a row of cells
    x0, _ = _cell_px(BUSWAY_ROW, BUSWAY_COLS[0])
    x1 = (BUSWAY_COLS[-1] + 1) * CELL
    painting.fill(img, (x0, busway_y, x1, busway_y + CELL), demo_networks.COLOURS["busway"])
    cv2.line(img, (x0, busway_y + 20), (x1 - 1, busway_y + 20), BLACK, 2)
    cv2.line(img, (x0, busway_y + 44), (x1 - 1, busway_y + 44), BLACK, 2)
    for col in BUSWAY_COLS:
        cx = col * CELL + 32
        cv2.circle(img, (cx, busway_y + 32), 5, (60, 60, 60), -1)
    cv2.putText(img, "400 A", (x0 + 4, busway_y + CELL + 28),
                cv2.FONT_HERSHEY_SIMPLEX, 0.7, BLACK, 2, cv2.LINE_AA)
    return img


def write(out=DEFAULT_OUT):
    os.makedirs(os.path.dirname(os.path.abspath(out)), exist_ok=True)
    if not cv2.imwrite(out, draw(), [cv2.IMWRITE_JPEG_QUALITY, JPEG_QUALITY]):
        raise RuntimeError("cannot write " + out)
    return out


def expected():
    """Rows (detector, label, left, top, width, height, score) the picture
    is drawn to give; junction boxes are in crop coordinates of the
    breaker box listed just before them."""
    rows = []
    for col in BREAKER_COLS + (MC_COL,):
        kind = "mc" if col == MC_COL else "breaker"
        box = demo_networks.expected_box(kind, BREAKER_ROW, col, SIZE, SIZE)
        rows.append(("breaker", kind) + box + (demo_networks.EXPECTED[kind],))
        for tcol, a, b in TERMINALS:
            if tcol == col:
                jb = demo_networks.expected_box("junction", b, a, box[2], box[3])
                rows.append(("junction", "junction") + jb + (demo_networks.EXPECTED["junction"],))
    for col in BUSWAY_COLS:
        rows.append(("busway", "busway") + demo_networks.expected_box("busway", BUSWAY_ROW, col, SIZE, SIZE)
                    + (demo_networks.EXPECTED["busway"],))
    return rows


def measure(image, network_dir):
    """Run the five detectors on image as the inspection does (breaker
    boxes drawn before each crop), without the transformer/fan gate:
    return rows like expected(), plus transformer and fan on the whole
    image."""
    def model(kind):
        net = cv2.dnn.readNetFromDarknet(os.path.join(network_dir, demo_networks.CFG[kind]),
                                         os.path.join(network_dir, demo_networks.WEIGHTS[kind]))
        m = cv2.dnn_DetectionModel(net)
        m.setInputParams(scale=1 / 255, size=(demo_networks.INPUT, demo_networks.INPUT), swapRB=True)
        return m

    def detect(kind, img):
        c, s, b = model(kind).detect(img, confThreshold=demo_networks.THRESHOLDS[kind],
                                     nmsThreshold=demo_networks.NMS_THRESHOLD)
        return [(int(ci), tuple(int(v) for v in bi), str(si)) for ci, si, bi in zip(c, s, b)]

    original = image.copy()
    drawn = image.copy()
    rows = []
    for cid, (l, t, w, h), score in detect("breaker", original):
        label = demo_networks.BREAKER_CLASSES[cid]
        rows.append(("breaker", label, l, t, w, h, score))
        colour = (0, 255, 0) if cid == 0 else (0, 0, 255)
        cv2.rectangle(drawn, (l, t, w, h), colour, 3)
        cv2.putText(drawn, "%s %s" % (label, score), (l, max(t - 5, 10)),
                    cv2.FONT_HERSHEY_SIMPLEX, 0.5, colour, 1)
        for _, jb, js in detect("junction", drawn[t:t + h, l:l + w]):
            rows.append(("junction", "junction") + jb + (js,))
    for kind in ("busway", "transformer", "fan"):
        rows += [(kind, kind) + b + (s,) for _, b, s in detect(kind, original)]
    return rows


def table(rows):
    lines = ["| detector | label | left | top | width | height | score |",
             "| --- | --- | ---: | ---: | ---: | ---: | ---: |"]
    lines += ["| %s | %s | %d | %d | %d | %d | %s |" % r for r in rows]
    return "\n".join(lines)


def main(argv=None):
    parser = argparse.ArgumentParser(description="Draw the demo photograph.")
    parser.add_argument("out", nargs="?", default=DEFAULT_OUT)
    parser.add_argument("--report", metavar="NETWORK_DIR",
                        help="print what the detectors find in the written picture")
    args = parser.parse_args(argv)
    out = write(args.out)
    print("wrote", out)
    if args.report:
        rows = measure(cv2.imread(out), args.report)
        print(table(rows))
        if rows != expected():
            print("differs from the drawn layout:")
            print(table(expected()))
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
