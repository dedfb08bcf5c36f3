"""A small site inspected by the tool and then reviewed through the store,
for the tests of what the review gives back (the reviewed truth, the
corrections, the sign-off report).

The site is the `site` fixture's, plus a file that is no photograph and a photograph
with nothing in it whose name is markup (`<script>alert(1)</script>.jpg`: its folder is
`<script>alert(1)<` and its file `script>.jpg`). The review, in
REVIEWED's terms:
- switchboard.jpg: breaker accepted, mc rejected, junction moved, busway
  relabelled fan (by ann), a transformer added at a place of fractions of a
  pixel (by bob), marked done by bob: signed off;
- yard.png: every box accepted, not marked done;
- room 2/panel.jpg: its breakers accepted, its junction undecided, marked
  done: not signed off;
- wall.jpg and the markup one: nothing to decide, marked done: signed off;
- `broken \xff.jpg` (a name that is not UTF-8): failed.
"""

import os
from dataclasses import dataclass

from support.batch import run_tool, write_picture
from talvaro_inspect.results.summary_reader import read_summary
from talvaro_inspect.review.model import Verdict
from talvaro_inspect.review.store import Store

MARKUP_NAME = "<script>alert(1)</script>.jpg"
BROKEN = os.fsdecode(b"broken \xff.jpg")  # not UTF-8, so it fails: nothing to review
BROKEN_SHOWN = "broken \\xff.jpg"              # its name as the review shows and writes it
ADDED = ("transformer", (10.4, 20.6, 50.2, 60.5))   # as drawn: label, box
ADDED_IN_TRUTH = (10, 21, 50, 60)                    # in whole pixels (60.5 rounds to even)
MOVE_BY = 3


@dataclass
class Reviewed:
    site: object            # the site's folder (a pathlib.Path)
    summary_dir: object     # the batch's --summary folder
    store: Store
    predicted: dict         # {photograph name: {label: [box, ...]}} as the networks gave them
    moved_junction: tuple   # where the switchboard's junction was moved to
    database: object = None  # the store's PostgreSQL URL (None: SQLite in the summary folder)

    def photograph(self, name):
        return next(p for p in self.store.photographs() if p.name == name)

    def boxes(self, name, label=None):
        return [b for b in self.store.boxes(self.photograph(name).id) if label is None or b.label == label]


def inspect_site(networks, site, summary_dir):
    write_picture(site / MARKUP_NAME, "wall")
    (site / BROKEN).write_bytes(b"\xff\xd8 not really")
    done = run_tool("--networks", networks, "-r", "--summary", summary_dir, site)
    assert done.returncode == 1, done.stderr  # the broken one failed


def review(networks, site, summary_dir, database=None):
    """The site inspected, loaded into a store (SQLite in the summary
    folder, or `database`) and reviewed as the module's docstring says."""
    inspect_site(networks, site, summary_dir)
    store = Store.open(str(summary_dir), database)
    store.load(read_summary(str(summary_dir)))
    predicted = {}
    for p in store.photographs():
        for box in store.boxes(p.id):
            predicted.setdefault(p.name, {}).setdefault(box.label, []).append(box.box)
    reviewed = Reviewed(site, summary_dir, store, predicted, (), database)

    def decide(name, predicted_label, verdict, reviewer="ann", **change):
        for box in reviewed.boxes(name, predicted_label):
            store.decide(box.id, box.version, verdict, reviewer, **change)

    def done(name, reviewer="bob"):
        p = reviewed.photograph(name)
        store.mark_done(p.id, p.version, reviewer)

    decide("switchboard.jpg", "breaker", Verdict.ACCEPTED)
    decide("switchboard.jpg", "mc", Verdict.REJECTED)
    (junction,) = reviewed.boxes("switchboard.jpg", "junction")
    reviewed.moved_junction = tuple(v + MOVE_BY for v in junction.box)
    decide("switchboard.jpg", "junction", Verdict.CORRECTED, box=reviewed.moved_junction)
    decide("switchboard.jpg", "busway", Verdict.CORRECTED, label="fan")
    store.add_box(reviewed.photograph("switchboard.jpg").id, ADDED[0], ADDED[1], "bob")
    done("switchboard.jpg")
    store.accept_all(reviewed.photograph("yard.png").id, "ann")
    decide("room 2/panel.jpg", "breaker", Verdict.ACCEPTED)
    for name in ("room 2/panel.jpg", "wall.jpg", MARKUP_NAME):
        done(name)
    return reviewed
