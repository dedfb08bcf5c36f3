"""A reviewer that never stops: opens the review of a summary folder
(argv[1]; argv[2] a database URL, or nothing for SQLite) and changes its
boxes in a loop (decisions, drawn boxes, undo), printing "done BOX VERSION"
once each decision is stored. Run as `python -m support.review_changer`.

`python -m support.review_changer --fill FOLDER` loads a small site into a
new review in FOLDER, then draws boxes until a change fails, printing
"added BOX" for each one stored, then "failed TYPE: TEXT", then (the
review still read) "progress BOXES"."""

import itertools
import sys

from talvaro_inspect.review.model import Verdict
from talvaro_inspect.review.store import Store


def main(folder, database=None):
    store = Store.open(folder, database or None)
    photographs = [p.id for p in store.photographs() if p.status != "failed"]
    verdicts = itertools.cycle([Verdict.ACCEPTED, Verdict.REJECTED, Verdict.CORRECTED])
    for step in itertools.count():
        photograph = photographs[step % len(photographs)]
        boxes = store.boxes(photograph)
        if step % 7 == 3:
            store.add_box(photograph, "fan", (1, 1, 10 + step % 50, 20), "changer")
        elif step % 11 == 5:
            store.undo("changer")
        for box in boxes[:2]:
            verdict = next(verdicts)
            label = "mc" if verdict is Verdict.CORRECTED else None
            decided = store.decide(box.id, box.version, verdict, "changer", label=label)
            print("done", decided.id, decided.version, flush=True)


def fill(folder):
    from support.review_store import site

    store = Store.open(folder)
    store.load(site("/s"))
    photograph = store.photographs()[0].id
    try:
        for step in itertools.count():
            added = store.add_box(photograph, "fan", (1, 1, 2 + step, 20), "filler " + "x" * 2000)
            print("added", added.id, flush=True)
    except Exception as exc:  # noqa: BLE001  (said, as the test wants)
        print("failed %s: %s" % (type(exc).__name__, exc), flush=True)
    print("progress", store.progress().boxes, flush=True)
    store.close()


if __name__ == "__main__":
    if sys.argv[1] == "--fill":
        fill(sys.argv[2])
    else:
        main(*sys.argv[1:])
