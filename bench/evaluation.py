"""The evaluation at a large site's size: 10,000 photographs with 20 truth
boxes and 20 detections each (the detections near the boxes, some of
another label, some on nothing), evaluated at the ten IoU thresholds with
the confusion matrix and the photographs' figures; and the same truth given
as a reviewed summary, matched to the batch's.

    /usr/bin/python3 bench/evaluation.py [--photographs N] [--boxes N] [--rounds N]

Prints lines "name value unit": the median time of the rounds (default 3)
with their spread (lowest-highest), the largest change of a label's AP50 or
AP50:95 made by the photographs' order alone (0), then the ratio of the
evaluation's time to its goal, 10 s for 10,000 photographs of 20 boxes (at
most 1).
"""

import argparse
import os
import random
import statistics
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "inspector"))

from talvaro_inspect.evaluation import metrics, truth  # noqa: E402
from talvaro_inspect.labels import LABELS  # noqa: E402
from talvaro_inspect.results.detections import STAGE_OF, Detection, Record  # noqa: E402
from talvaro_inspect.results.summary import INSPECTED, Photograph, Summary  # noqa: E402

GOAL_SECONDS = 10.0
GOAL_PHOTOGRAPHS, GOAL_BOXES = 10_000, 20
WIDTH, HEIGHT = 4000, 3000


def photographs(count, boxes, seed=7):
    """(the reviewed truth, the batch) as summaries of `count` photographs."""
    rng = random.Random(seed)
    reviewed, found = [], []
    for number in range(count):
        path = "/site/%04d/%05d.jpg" % (number // 500, number)
        truth_records, detections = [], []
        for _ in range(boxes):
            label = rng.choice(LABELS)
            left, top = rng.uniform(0, WIDTH - 400), rng.uniform(0, HEIGHT - 400)
            width, height = rng.uniform(30, 400), rng.uniform(30, 400)
            corners = (left, top, left + width, top + height)
            truth_records.append(Detection(Record(label, "1", corners), STAGE_OF[label]))
            chance = rng.random()
            if chance < 0.1:
                left, top = rng.uniform(0, WIDTH - 400), rng.uniform(0, HEIGHT - 400)  # on nothing
            elif chance < 0.2:
                label = rng.choice(LABELS)  # another label
            shift = rng.gauss(0, 0.1)
            corners = (left + shift * width, top + shift * height, left + width * (1 + shift),
                       top + height * (1 + shift))
            detections.append(Detection(Record(label, "%.4f" % rng.random(), corners), STAGE_OF[label]))
        reviewed.append(Photograph(path, INSPECTED, width=WIDTH, height=HEIGHT, detections=truth_records))
        found.append(Photograph(path, INSPECTED, width=WIDTH, height=HEIGHT, detections=detections))
    return Summary(reviewed), Summary(found)


def timed(function, *args):
    started = time.perf_counter()
    result = function(*args)
    return time.perf_counter() - started, result


def line(name, values, unit):
    print("%s %.3f %s (%.3f-%.3f)" % (name, statistics.median(values), unit, min(values), max(values)))


def order_change(first, second):
    """The largest difference between the labels' AP50 and AP50:95 of two
    evaluations."""
    return max(abs(getattr(a, figure) - getattr(b, figure)) for a, b in zip(first.labels, second.labels)
               for figure in ("ap50", "ap50_95") if getattr(a, figure) is not None)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--photographs", type=int, default=GOAL_PHOTOGRAPHS)
    parser.add_argument("--boxes", type=int, default=GOAL_BOXES)
    parser.add_argument("--rounds", type=int, default=3)
    options = parser.parse_args()
    reviewed, batch = photographs(options.photographs, options.boxes)
    matching, evaluating = [], []
    for _ in range(options.rounds):
        seconds, (samples, unmatched) = timed(truth.truth_from_summary, reviewed, batch)
        matching.append(seconds)
        seconds, evaluation = timed(metrics.evaluate, samples, unmatched, None)
        evaluating.append(seconds)
    print("photographs %d" % options.photographs)
    print("boxes %d per photograph" % options.boxes)
    line("evaluation.matching", matching, "s")
    line("evaluation.figures", evaluating, "s")
    print("evaluation.ap50 %.4f" % evaluation.overall.ap50)
    reversed_batch = Summary(list(reversed(batch.photographs)))
    reversed_evaluation = metrics.evaluate(*truth.truth_from_summary(reviewed, reversed_batch), None)
    print("evaluation.order_change %.6f AP (the largest change, photographs in reverse order; 0 expected)"
          % order_change(evaluation, reversed_evaluation))
    goal = GOAL_SECONDS * options.photographs * options.boxes / (GOAL_PHOTOGRAPHS * GOAL_BOXES)
    total = statistics.median(m + e for m, e in zip(matching, evaluating))
    print("ratio.evaluation %.3f of the goal (%.1f s; at most 1)" % (total / goal, goal))


if __name__ == "__main__":
    main()
