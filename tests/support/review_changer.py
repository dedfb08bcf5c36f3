"""A reviewer that never stops: opens the review of a summary folder
(argv[1]; argv[2] a database URL, or nothing for SQLite) and changes its
boxes in a loop (decisions, drawn boxes, undo), printing "done BOX VERSION"
once each decision is stored. Run as `python -m support.review_changer`.

`python -m support.review_changer --fill FOLDER` loads a small site into a
new review in FOLDER, then draws boxes until a change fails, printing
"added BOX" for each one stored, then "failed TYPE: TEXT", then (the
review still read) "progress BOXES". With --fill-api it draws them through
the review's app (Starlette's client, in this process): "failed STATUS
JSON" for the answer that is not 201."""

import itertools
import json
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
            added = store.add_box(photograph, "fan", (1, 1, 2 + step, 20), "filler " + "x" * 190)
            print("added", added.id, flush=True)
    except Exception as exc:  # noqa: BLE001  (said, as the test wants)
        print("failed %s: %s" % (type(exc).__name__, exc), flush=True)
    print("progress", store.progress().boxes, flush=True)
    store.close()


def fill_api(folder):
    from starlette.testclient import TestClient

    from support.review_store import site
    from talvaro_inspect.review.app import Settings, Site, create_app
    from talvaro_inspect.review.security import Access

    store = Store.open(folder)
    store.load(site("/s"))
    app = create_app(store, Site(folder, "/s"), Settings(Access.for_address("127.0.0.1", 80, None), "filler"))
    photograph = store.photographs()[0].id
    with TestClient(app, base_url="http://127.0.0.1") as client:
        for step in itertools.count():
            answer = client.post("/api/photographs/%d/boxes" % photograph,
                                 json={"label": "fan", "box": [1, 1, 2 + step % 600, 20]})
            if answer.status_code != 201:
                print("failed %d %s" % (answer.status_code, json.dumps(answer.json())), flush=True)
                break
            print("added", answer.json()["box"]["id"], flush=True)
        print("progress", client.get("/api/site").json()["progress"]["boxes"], flush=True)
    store.close()


if __name__ == "__main__":
    if sys.argv[1] == "--fill":
        fill(sys.argv[2])
    elif sys.argv[1] == "--fill-api":
        fill_api(sys.argv[2])
    else:
        main(*sys.argv[1:])
