"""The site's progress as the store keeps it, on SQLite and on a real
PostgreSQL server: the tally every change updates equals a count of every
photograph and box after each kind of change, after a database of the
earlier schema is migrated, and as the view of one photograph reads it."""

import pytest

from support.review_store import (  # noqa: F401  (the fixtures folder and store)
    OTHER_NETWORKS, ROOT, counted_progress, folder, photograph, store, summary)
from talvaro_inspect.results.summary import FAILED
from talvaro_inspect.review.database import Database
from talvaro_inspect.review.model import NotFound, Progress, StaleVersion, Verdict
from talvaro_inspect.review.store import DATABASE_NAME, Store, migrate, schema_version
from talvaro_inspect.review.schema import SCHEMA_VERSION, SITE_RECOUNT, TALLY_4, TALLY_PARTS, site_recount

def ids(store):
    return {p.name: p.id for p in store.photographs()}


def boxes(store, name="hall/a.jpg"):
    return store.boxes(ids(store)[name])


def accept(store, name="hall/a.jpg", n=0):
    box = boxes(store, name)[n]
    store.decide(box.id, box.version, Verdict.ACCEPTED, "ann")


def reject(store, name="hall/a.jpg", n=0):
    box = boxes(store, name)[n]
    store.decide(box.id, box.version, Verdict.REJECTED, "ann")


def relabel(store):
    box = boxes(store, "hall/b.jpg")[0]
    store.decide(box.id, box.version, Verdict.CORRECTED, "ann", label="breaker")


def move(store):
    box = boxes(store)[1]
    store.decide(box.id, box.version, Verdict.CORRECTED, "ann", box=(1, 1, 9, 9))


def draw_on_empty(store):
    store.add_box(ids(store)["roof/c.jpg"], "fan", (1, 2, 30, 40), "ann")


def accept_all(store):
    store.accept_all(ids(store)["hall/a.jpg"], "ann")


def mark(store, name="hall/a.jpg", done=True):
    photograph = store.photograph(ids(store)[name])
    store.mark_done(photograph.id, photograph.version, "ann", done=done)


def mark_done_then_undone(store):
    mark(store, "roof/c.jpg")
    mark(store, "roof/c.jpg", done=False)


def undo_last(store):
    assert store.undo("ann") is not None


def inspect_again(store):
    """A later batch on other networks: a.jpg finds other boxes, c.jpg
    fails, a new photograph comes."""
    store.load(summary(
        photograph("%s/hall/a.jpg" % ROOT, ("busway", "0.8", (1, 1, 99, 99))),
        photograph("%s/hall/b.jpg" % ROOT, ("junction", "0.66", (30, 30, 60, 60))),
        photograph("%s/roof/c.jpg" % ROOT, status=FAILED),
        photograph("%s/roof/d.jpg" % ROOT, status=FAILED),
        photograph("%s/roof/e.jpg" % ROOT, ("mc", "0.5", (3, 3, 8, 8)), ("fan", "0.4", (9, 9, 20, 20))),
        networks=OTHER_NETWORKS))


def tally_parts(db):
    return db.all("SELECT * FROM site_tally ORDER BY part")


class RolledBack(Exception):
    pass


def counted_again(db):
    """The tally's rows as counting every photograph again makes them
    (the store's own tally left as it is)."""
    try:
        with db.transaction():
            db.execute(SITE_RECOUNT)
            counted = tally_parts(db)
            raise RolledBack()
    except RolledBack:
        return counted


# Each case: the changes made one after the other, the progress after all.
CHANGES = {
    "accept": ([accept], Progress(3, 0, 1, 2, 4, 1, 1)),
    "reject two of one photograph": ([accept, lambda s: reject(s, n=1)], Progress(3, 0, 1, 2, 4, 2, 1)),
    "relabel": ([relabel], Progress(3, 0, 1, 2, 4, 1, 1)),
    "move": ([move], Progress(3, 0, 1, 2, 4, 1, 1)),
    "draw on a photograph without boxes": ([draw_on_empty], Progress(3, 0, 1, 2, 5, 1, 1)),
    "accept all": ([accept_all], Progress(3, 0, 1, 2, 4, 3, 1)),
    "done with boxes undecided: not signed off": ([mark], Progress(3, 0, 1, 2, 4, 0, 1)),
    "done after accepting one of three": ([accept, mark], Progress(3, 0, 1, 2, 4, 1, 1)),
    "done after accepting all: signed off": ([accept_all, mark], Progress(3, 1, 0, 2, 4, 3, 1)),
    "done, then every box decided": ([mark, accept_all], Progress(3, 1, 0, 2, 4, 3, 1)),
    "done, every box decided, one undecided again": ([mark, accept_all, undo_last], Progress(3, 0, 1, 2, 4, 0, 1)),
    "done without boxes": ([lambda s: mark(s, "roof/c.jpg")], Progress(3, 1, 0, 2, 4, 0, 1)),
    "done then not done": ([mark_done_then_undone], Progress(3, 0, 0, 3, 4, 0, 1)),
    "undo an accept all": ([accept_all, undo_last], Progress(3, 0, 0, 3, 4, 0, 1)),
    "undo a drawn box": ([draw_on_empty, undo_last], Progress(3, 0, 0, 3, 4, 0, 1)),
    "undo done": ([accept, mark, undo_last], Progress(3, 0, 1, 2, 4, 1, 1)),
    "undo a correction": ([relabel, undo_last], Progress(3, 0, 0, 3, 4, 0, 1)),
    "a later batch on other networks": ([accept_all, mark, draw_on_empty, inspect_again],
                                        Progress(3, 0, 1, 2, 7, 3, 2)),
    "a later batch loaded twice": ([accept, inspect_again, inspect_again], Progress(3, 0, 1, 2, 5, 1, 2)),
}


@pytest.mark.parametrize("changes, expected", CHANGES.values(), ids=CHANGES.keys())
def test_the_site_tally_counts_every_photograph_and_box_after_each_change(store, changes, expected):
    assert store.progress() == counted_progress(store.database) == Progress(3, 0, 0, 3, 4, 0, 1)
    for change in changes:
        change(store)
        # what the change left, read in its own transaction, and what is stored now
        assert store.progress_after_change == store.progress() == counted_progress(store.database)
        assert tally_parts(store.database) == counted_again(store.database)
    assert store.progress() == expected


def test_a_stale_change_leaves_the_tally_as_it_was(store):
    box = boxes(store)[0]
    store.decide(box.id, box.version, Verdict.ACCEPTED, "ann")
    before = store.progress()
    with pytest.raises(StaleVersion):
        store.decide(box.id, box.version, Verdict.REJECTED, "bob")
    photograph = store.photograph(ids(store)["hall/a.jpg"])
    with pytest.raises(StaleVersion):
        store.mark_done(photograph.id, photograph.version - 1, "bob")
    assert store.progress() == before == counted_progress(store.database)


@pytest.mark.parametrize("version", [2, 3, 4])
def test_a_database_of_an_earlier_schema_gets_its_tally_counted(folder, database, version):
    """A review stored by version 2 of the schema (the photographs' own
    tallies, no site tally), by version 3 (the site's tally in one row) or
    by version 4 (in TALLY_PARTS rows, without the failed photographs, done
    what is marked done): opening it counts the site's, in TALLY_PARTS
    rows, done what is signed off."""
    where = database or str(folder / DATABASE_NAME)
    second = Database.open(where)
    try:
        migrate(second, target=version)
        with second.transaction() as db:
            for id, path, status, done_at, undecided, decided in (
                    (1, b"/s/a.jpg", "inspected", None, 1, 1),           # in progress
                    (2, b"/s/b.jpg", "inspected", "2026-12-24T09:00:00Z", 0, 0),   # done with nothing
                    (5, b"/s/e.jpg", "inspected", "2026-12-24T09:00:00Z", 1, 0),   # done, a box undecided
                    (3, b"/s/c.jpg", "inspected", None, 0, 0),           # not started, no boxes
                    (4, b"/s/d.jpg", FAILED, None, 0, 0)):               # failed: not counted
                db.execute("INSERT INTO photographs (id, path, position, status, predictions_sha256, done_by, "
                           "done_at, undecided, decided) VALUES (?, ?, ?, ?, 'x', ?, ?, ?, ?)",
                           (id, path, id, status, done_at and "ann", done_at, undecided, decided))
            for id, photograph_id, verdict in ((1, 1, "accepted"), (2, 1, "undecided"), (3, 5, "undecided")):
                db.execute("INSERT INTO boxes (id, photograph_id, position, origin, label, score, score_text, "
                           "box_left, box_top, box_right, box_bottom, verdict) "
                           "VALUES (?, ?, ?, 'predicted', 'fan', 0.5, '0.5', 1, 2, 3, 4, ?)",
                           (id, photograph_id, id, verdict))
            if version >= 3:   # as versions 3 and 4 kept it: in step, in one row or TALLY_PARTS
                db.execute(site_recount(1 if version == 3 else TALLY_PARTS, TALLY_4))
    finally:
        second.close()
    with Store.open(str(folder), database) as store:
        assert schema_version(store.database) == SCHEMA_VERSION
        assert store.database.one("SELECT COUNT(*) FROM site_tally")[0] == TALLY_PARTS
        assert store.progress() == counted_progress(store.database) == Progress(4, 1, 2, 1, 3, 1, 1)
        box = store.boxes(1)[1]
        store.decide(box.id, box.version, Verdict.REJECTED, "bob")
        assert store.progress() == counted_progress(store.database) == Progress(4, 1, 2, 1, 3, 2, 1)
        box = store.boxes(5)[0]
        store.decide(box.id, box.version, Verdict.ACCEPTED, "bob")
        assert store.progress() == counted_progress(store.database) == Progress(4, 2, 1, 1, 3, 3, 1)


def test_the_view_of_a_photograph_reads_what_the_separate_calls_read(store):
    accept(store)
    for listed in store.photographs():
        view = store.view(listed.id)
        assert view.photograph == store.photograph(listed.id)
        assert view.boxes == store.boxes(listed.id)
        assert (view.previous, view.next, view.next_needing_review) == store.neighbours(listed.id)
        assert view.progress == store.progress()
    first, second, third, failed = (p.id for p in store.photographs())
    assert (store.view(first).previous, store.view(first).next, store.view(third).next_needing_review) == (
        None, second, first)
    with pytest.raises(NotFound):
        store.view(failed + 100)
