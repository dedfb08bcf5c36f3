"""Draw the second demo photograph demo/sample/yard3.jpg (needs Debian's cv2).

    /usr/bin/python3 demo/make_yard.py [OUT.jpg] [--report NETWORK_DIR]

A stylised substation yard at 832x832 (one grid cell is 64x64 px): two
transformer tanks with their magenta rating plates, a cyan cooling fan on
each, and a yellow busway on its supports between them. There is no
breaker in it, so an inspection goes on to the transformer and fan
detectors. --report prints what the detectors find, as make_sample.py does.
"""

import argparse
import os
import sys

import cv2

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(os.path.dirname(HERE), "tools")]

import make_sample  # noqa: E402

from talvaro_dev import demo_networks, painting  # noqa: E402

SIZE = make_sample.SIZE
CELL = make_sample.CELL
DEFAULT_OUT = os.path.join(HERE, "sample", "yard3.jpg")

SKY, GRAVEL, FENCE = (205, 185, 160), (120, 128, 132), (70, 70, 70)
TANK, TANK_DARK, BLACK = (96, 104, 96), (60, 66, 60), (25, 25, 25)
# (row, col) of each rating plate, each fan, and the busway's cells
TRANSFORMERS = ((7, 3), (7, 9))
FANS = ((5, 3), (5, 9))
BUSWAY_ROW, BUSWAY_COLS = 3, tuple(range(4, 9))


def draw():
    img = painting.canvas(SIZE, SIZE, SKY)
    cv2.rectangle(img, (0, 560), (SIZE - 1, SIZE - 1), GRAVEL, -1)
    for x in range(0, SIZE, 48):  # the fence behind the yard
        cv2.line(img, (x, 500), (x, 600), FENCE, 2)
    cv2.line(img, (0, 520), (SIZE - 1, 520), FENCE, 2)
    y = BUSWAY_ROW * CELL
    x0, x1 = BUSWAY_COLS[0] * CELL, (BUSWAY_COLS[-1] + 1) * CELL
    painting.fill(img, (x0, y, x1, y + CELL), demo_networks.COLOURS["busway"])
    for x in (x0 + 20, x1 - 20):  # supports
        cv2.rectangle(img, (x - 6, y + CELL), (x + 6, 560), FENCE, -1)
    cv2.line(img, (x0, y + 32), (x1 - 1, y + 32), BLACK, 2)
    for row, col in TRANSFORMERS:
        x, y = col * CELL, row * CELL
        cv2.rectangle(img, (x - 70, y - 150), (x + CELL + 70, y + CELL + 60), TANK, -1)
        cv2.rectangle(img, (x - 70, y - 150), (x + CELL + 70, y + CELL + 60), TANK_DARK, 3)
        for i in range(6):  # cooling fins
            fx = x - 60 + 36 * i
            cv2.line(img, (fx, y - 130), (fx, y + CELL + 40), TANK_DARK, 3)
        for dx in (-40, CELL // 2, CELL + 40):  # bushings on the lid
            cv2.rectangle(img, (x + dx - 6, y - 220), (x + dx + 6, y - 150), (200, 200, 200), -1)
        painting.cell(img, "transformer", row, col)
        cv2.putText(img, "T%d" % (1 + TRANSFORMERS.index((row, col))), (x + 14, y + 40),
                    cv2.FONT_HERSHEY_SIMPLEX, 0.8, BLACK, 2, cv2.LINE_AA)
    for row, col in FANS:
        painting.cell(img, "fan", row, col)
        cx, cy = col * CELL + CELL // 2, row * CELL + CELL // 2
        cv2.circle(img, (cx, cy), 26, BLACK, 2)
        for angle in (0, 120, 240):
            cv2.ellipse(img, (cx, cy), (22, 7), angle, 0, 360, BLACK, 2)
    return img


def expected():
    rows = [("busway", "busway") + demo_networks.expected_box("busway", BUSWAY_ROW, c, SIZE, SIZE) + (demo_networks.EXPECTED["busway"],)
            for c in BUSWAY_COLS]
    rows += [("transformer", "transformer") + demo_networks.expected_box("transformer", r, c, SIZE, SIZE)
             + (demo_networks.EXPECTED["transformer"],) for r, c in sorted(TRANSFORMERS)]
    rows += [("fan", "fan") + demo_networks.expected_box("fan", r, c, SIZE, SIZE) + (demo_networks.EXPECTED["fan"],)
             for r, c in sorted(FANS)]
    return rows


def main(argv=None):
    parser = argparse.ArgumentParser(description="Draw the second demo photograph.")
    parser.add_argument("out", nargs="?", default=DEFAULT_OUT)
    parser.add_argument("--report", metavar="NETWORK_DIR")
    args = parser.parse_args(argv)
    if not cv2.imwrite(args.out, draw(), [cv2.IMWRITE_JPEG_QUALITY, make_sample.JPEG_QUALITY]):
        raise RuntimeError("cannot write " + args.out)
    print("wrote", args.out)
    if args.report:
        rows = make_sample.measure(cv2.imread(args.out), args.report)
        print(make_sample.table(rows))
        if sorted(rows) != sorted(expected()):
            print("differs from the drawn layout:")
            print(make_sample.table(expected()))
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
