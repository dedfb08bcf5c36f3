"""Building blocks of the evaluation's tests: photographs with their truth
and detections, and summaries made by hand."""

from talvaro_inspect.evaluation.model import Prediction, Sample, TruthBox, Unmatched
from talvaro_inspect.results.detections import STAGE_OF, Detection, Record
from talvaro_inspect.results.summary import FAILED, INSPECTED, Photograph, Summary

NOTHING_UNMATCHED = Unmatched((), (), {}, ())


def box(left, top, width=100, height=100):
    """(left, top, right, bottom) of a box of that size."""
    return (left, top, left + width, top + height)


def sample(name, truth=(), predictions=()):
    """A photograph `name`: truth as (label, box) or (label, box, ignored),
    predictions as (label, score, box)."""
    return Sample(name, name, tuple(TruthBox(*t) for t in truth), tuple(Prediction(*p) for p in predictions))


def detection(label, score, corners):
    return Detection(Record(label, str(score), corners), STAGE_OF.get(label))


def photograph(path, detections=(), size=(640, 480), status=INSPECTED):
    """A photograph of a summary with its detections as (label, score, box)."""
    return Photograph(path, status, width=size[0], height=size[1],
                      detections=[] if status == FAILED else [detection(*d) for d in detections])


def summary_of(*photographs):
    return Summary(photographs=list(photographs))
