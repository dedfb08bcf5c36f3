"""The command line of `talvaro-inspect evaluate`: the summaries of one
batch (or two) judged against labelled truth, and the Options it runs with
once the line is parsed and checked."""

from __future__ import annotations

import argparse
import os
from collections.abc import Sequence
from dataclasses import dataclass

from talvaro_inspect import __version__
from talvaro_inspect.evaluation.model import MAX_DETECTIONS

COMMAND = "evaluate"

# Where the files go without --to: a folder of this name in the summary
# folder (that of the second run, for two).
EVALUATION_FOLDER = "evaluation"
COMPARISON_FOLDER = "comparison"

EXAMPLE = """\
examples:
  talvaro-inspect evaluate /srv/results/site7/summary --truth /srv/labels/site7.json
  talvaro-inspect evaluate in-use/summary retrained/summary --truth /srv/labels/site7 \\
      --truth-root /archive/site7

TRUTH is a COCO JSON file (or a folder with annotations.json), a Pascal VOC
folder or a YOLO folder with its class names (classes.txt, obj.names or
data.yaml). Its images are matched to the summary's photographs by their
paths relative to --truth-root, or else by file name. A summary folder as
TRUTH (a site's reviewed results) is matched by the photographs' paths.

exit status: 0 every photograph judged, 1 some photographs of the truth or
of the summary could not be judged (they are listed; with --labelled-only
those the truth lacks are left out and do not count) or the files could not
be written, 2 a wrong command line, a truth or a summary that cannot be
read, or a --to folder that is no evaluation (said before any work)."""


@dataclass(frozen=True)
class Options:
    """The command line, as the evaluation reads it."""

    summaries: list[str]
    truth: str
    truth_root: str | None
    labelled_only: bool
    max_detections: int
    to: str | None
    worst: int

    @property
    def two_runs(self) -> bool:
        return len(self.summaries) == 2

    @property
    def folder(self) -> str:
        """Where the files go: --to, else a folder in the (second) summary folder."""
        if self.to:
            return self.to
        return os.path.join(self.summaries[-1], COMPARISON_FOLDER if self.two_runs else EVALUATION_FOLDER)


def count(text: str) -> int:
    value = int(text)
    if value < 0:
        raise argparse.ArgumentTypeError("must be 0 or more")
    return value


def positive(text: str) -> int:
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError("must be 1 or more")
    return value


def parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="talvaro-inspect " + COMMAND, add_help=False, formatter_class=argparse.RawDescriptionHelpFormatter,
        usage="%(prog)s SUMMARY [SECOND_SUMMARY] --truth TRUTH [options]",
        description="Judges a batch's detections against labelled truth: true positives, false\n"
                    "positives and misses, precision, recall, F1, AP50 and AP50:95 per label and\n"
                    "overall; with two summaries of the same photographs, both runs side by side.",
        epilog=EXAMPLE)
    what = p.add_argument_group("what to judge")
    what.add_argument("summaries", nargs="+", metavar="SUMMARY",
                      help="the --summary folder of a batch (a second one: the run to compare it with)")
    what.add_argument("--truth", required=True, metavar="TRUTH",
                      help="the labelled truth: a COCO JSON file, a Pascal VOC folder, a YOLO folder, or "
                           "the summary folder of a batch whose detections are the truth (matched by "
                           "path)")
    what.add_argument("--truth-root", metavar="DIR",
                      help="the folder that the truth's image names are relative to (default: match by "
                           "file name)")
    what.add_argument("--labelled-only", action="store_true",
                      help="judge only the photographs the truth covers (those it lists, with or without "
                           "boxes): the summary's others are left out, counted in one line, and do not "
                           "make the exit status 1")
    what.add_argument("--max-detections", metavar="N", type=positive, default=MAX_DETECTIONS,
                      help="judge the N highest-scored detections of each label in a photograph, leave "
                           "out the rest and say how many photographs had more (default: %d, as COCO's "
                           "evaluation)" % MAX_DETECTIONS)
    results = p.add_argument_group("where the results go")
    results.add_argument("--to", metavar="DIR",
                         help="write the files as the folder DIR (default: SUMMARY/%s, or for two runs "
                              "SECOND_SUMMARY/%s); an earlier evaluation there is replaced, any other "
                              "folder left alone" % (EVALUATION_FOLDER, COMPARISON_FOLDER))
    says = p.add_argument_group("what it says")
    says.add_argument("--worst", metavar="N", type=count, default=5,
                      help="print the N photographs with the most false positives and misses, or that "
                           "the two runs judge most differently (default: 5; all are in the files)")
    says.add_argument("--version", action="version", version="talvaro-inspect " + __version__)
    says.add_argument("-h", "--help", action="help", help="show this help and exit")
    return p


def parse(argv: Sequence[str]) -> Options:
    """The options of the command line `argv` (after the word evaluate); a
    wrong one ends the process with argparse's usage and status 2."""
    p = parser()
    options = Options(**vars(p.parse_args(argv)))
    if len(options.summaries) > 2:
        p.error("give one summary folder, or two to compare their runs")
    return options
