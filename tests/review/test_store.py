"""The review's store, on SQLite and on a real PostgreSQL server (the
`database` fixture): a summary loaded once, decisions with their history,
stale changes refused, undo, and later batches loaded on top."""

import threading
import time

import pytest

from support.postgres import wait_until_one_waits_for_a_lock
from support.review_store import (  # noqa: F401  (the fixtures folder and store)
    NETWORKS, OTHER_NETWORKS, ROOT, assert_consistent, folder, photograph, site, store, summary)
from talvaro_inspect.results.summary import SKIPPED
from talvaro_inspect.review.database import DatabaseError
from talvaro_inspect.review.model import (
    Filter, InvalidChange, NotFound, Origin, Progress, StaleVersion, State, Verdict)
from talvaro_inspect.review.schema import TALLY_PARTS
from talvaro_inspect.review.store import Store


def by_name(store):
    return {p.name: p for p in store.photographs()}


def first_box(store, name="hall/a.jpg"):
    return store.boxes(by_name(store)[name].id)[0]


# -- loading ----------------------------------------------------------------

def test_a_summary_loads_its_photographs_in_order_with_their_boxes(store):
    listed = store.photographs()
    assert [p.name for p in listed] == ["hall/a.jpg", "hall/b.jpg", "roof/c.jpg", "roof/d.jpg"]
    assert store.site_folder() == ROOT
    a, b, c, d = listed
    assert (a.path, a.width, a.height, a.status) == ("/sites/north/hall/a.jpg", 640, 480, "inspected")
    assert a.counts == {"breaker": 1, "mc": 1, "fan": 1} and a.undecided == 3
    assert a.networks_sha256 == NETWORKS
    assert [p.state for p in listed] == [State.NOT_STARTED] * 4
    boxes = store.boxes(a.id)
    assert [(x.label, x.score_text, x.box) for x in boxes] == [
        ("breaker", "0.91", (10, 20, 110, 220)), ("fan", "0.35", (5, 5, 50, 50)), ("mc", "0.77", (200, 10, 260, 90))]
    assert all(x.verdict is Verdict.UNDECIDED and x.origin is Origin.PREDICTED and x.version == 1
               and not x.earlier for x in boxes)
    assert boxes[0].score == pytest.approx(0.91)
    # a failed photograph is listed, with why, and nothing to review
    assert d.status == "failed" and "cannot read it" in d.failure and store.boxes(d.id) == []
    assert c.counts == {} and store.boxes(c.id) == []


def test_loading_the_same_summary_again_changes_nothing(store):
    box = first_box(store)
    decided = store.decide(box.id, box.version, Verdict.ACCEPTED, "ann")
    before = store.photographs()
    report = store.load(site(ROOT))
    assert (report.added, report.unchanged, report.reloaded, report.updated) == (0, 4, 0, 0)
    assert store.photographs() == before
    assert store.box(box.id) == decided
    assert [c.action for c in store.changes(before[0].id)] == ["accept"]


def test_a_path_with_an_undecodable_byte_is_kept_exactly(folder, database):
    odd = "/sites/odd/caf\udce9 <b>.jpg"
    video = "/sites/odd/clip\udcff.mp4"
    with Store.open(str(folder), database) as store:
        store.load(summary(photograph(odd, ("fan", "0.5", (1, 2, 3, 4))), photograph("/sites/odd/x.jpg"),
                           photograph("/sites/odd/frames/clip_000001500.jpg", video=video, time=1.5)))
        listed = store.photographs()
        assert listed[0].path == odd
        assert listed[0].name == "caf\\xe9 <b>.jpg"  # shown with the byte as an escape
        assert (listed[2].video, listed[2].time) == (video, 1.5)
        assert store.load(summary(photograph(odd, ("fan", "0.5", (1, 2, 3, 4))))).unchanged == 1


def test_sqlite_keeps_every_change_on_disk_with_foreign_keys(folder):
    with Store.open(str(folder)) as store:
        connection = store.database.connection
        assert connection.execute("PRAGMA journal_mode").fetchone()[0] == "wal"
        assert connection.execute("PRAGMA foreign_keys").fetchone()[0] == 1
        assert connection.execute("PRAGMA synchronous").fetchone()[0] == 2  # FULL
        assert connection.execute("PRAGMA busy_timeout").fetchone()[0] >= 10000
    assert (folder / "review.sqlite").is_file()


# -- decisions --------------------------------------------------------------

@pytest.mark.parametrize("verdict, label, box, expected, action, truth", [
    (Verdict.ACCEPTED, None, None, Verdict.ACCEPTED, "accept", ("breaker", (10, 20, 110, 220))),
    (Verdict.REJECTED, None, None, Verdict.REJECTED, "reject", ("breaker", (10, 20, 110, 220))),
    (Verdict.CORRECTED, "mc", None, Verdict.CORRECTED, "relabel", ("mc", (10, 20, 110, 220))),
    (Verdict.CORRECTED, None, (12, 22, 100, 200), Verdict.CORRECTED, "move", ("breaker", (12, 22, 100, 200))),
    (Verdict.CORRECTED, "fan", (1, 2, 3, 4), Verdict.CORRECTED, "move", ("fan", (1, 2, 3, 4))),
    # corrected to what was predicted: accepted as predicted
    (Verdict.CORRECTED, "breaker", (10, 20, 110, 220), Verdict.ACCEPTED, "move", ("breaker", (10, 20, 110, 220))),
])
def test_a_decision_is_stored_with_its_history(store, verdict, label, box, expected, action, truth):
    current = first_box(store)
    decided = store.decide(current.id, current.version, verdict, "ann", label=label, box=box)
    assert decided.verdict is expected
    assert (decided.truth_label, decided.truth_box) == truth
    assert (decided.label, decided.box) == ("breaker", (10, 20, 110, 220))  # the prediction stays
    assert decided.version == current.version + 1 and decided.reviewer == "ann" and decided.changed
    assert store.box(current.id) == decided
    [change] = store.history(current.id)
    assert (change.action, change.reviewer, change.box_id) == (action, "ann", current.id)
    assert change.before["verdict"] == "undecided" and change.after["verdict"] == expected.value
    if expected is Verdict.CORRECTED:
        assert (change.after.get("reviewed_label"), change.after.get("reviewed_box")) == (
            label if label != "breaker" else None, list(box) if box else None)


def test_accepting_a_corrected_box_keeps_its_correction(store):
    current = first_box(store)
    moved = store.decide(current.id, current.version, Verdict.CORRECTED, "ann", box=(1, 1, 9, 9))
    rejected = store.decide(moved.id, moved.version, Verdict.REJECTED, "bob")
    assert rejected.verdict is Verdict.REJECTED and rejected.reviewed_box == (1, 1, 9, 9)
    accepted = store.decide(rejected.id, rejected.version, Verdict.ACCEPTED, "ann")
    assert accepted.verdict is Verdict.CORRECTED and accepted.truth_box == (1, 1, 9, 9)
    assert [c.action for c in store.history(current.id)] == ["move", "reject", "accept"]


@pytest.mark.parametrize("verdict, label, box", [
    (Verdict.CORRECTED, "cable", None),            # no such label
    (Verdict.CORRECTED, None, (10, 10, 5, 20)),    # right before left
    (Verdict.CORRECTED, None, (1, 2, 3)),          # three numbers
    (Verdict.CORRECTED, None, (0, 0, float("nan"), 9)),
    (Verdict.CORRECTED, None, ("1", "2", "3", "4")),   # text, not numbers
    (Verdict.CORRECTED, None, "1234"),
    (Verdict.CORRECTED, None, (0, 0, 10 ** 400, 9)),
    (Verdict.CORRECTED, None, (700, 10, 800, 20)),    # wholly outside the photograph (640 x 480)
    (Verdict.CORRECTED, None, (10, -30, 20, 0)),
    (Verdict.ACCEPTED, "mc", None),                   # only a correction gives a label or a box
    (Verdict.CORRECTED, None, None),               # nothing to correct
    (Verdict.UNDECIDED, None, None),
    ("approved", None, None),                      # no such verdict
])
def test_a_change_the_review_cannot_make_is_refused_and_changes_nothing(store, verdict, label, box):
    current = first_box(store)
    with pytest.raises(InvalidChange):
        store.decide(current.id, current.version, verdict, "ann", label=label, box=box)
    assert store.box(current.id) == current and store.history(current.id) == []


@pytest.mark.parametrize("name, words", [
    ("  ", "who is reviewing"), ("ann\x00", "control characters"), ("ann\nbob", "control characters"),
    ("\x1b[31mann", "control characters"), ("ann\x85", "control characters"), ("ann\udcff", "control characters"),
    ("a" * 201, "at most 200"), (7, "a name"), (None, "a name")])
def test_a_change_needs_a_reviewer_by_a_name(store, name, words):
    current = first_box(store)
    a = store.photograph(current.photograph_id)
    for change in (lambda: store.decide(current.id, current.version, Verdict.ACCEPTED, name),
                   lambda: store.add_box(a.id, "fan", (1, 2, 3, 4), name),
                   lambda: store.mark_done(a.id, a.version, name), lambda: store.accept_all(a.id, name),
                   lambda: store.undo(name)):
        with pytest.raises(InvalidChange, match=words):
            change()
    assert store.box(current.id) == current and store.changes(a.id) == []


def test_unknown_ids_are_not_found(store):
    with pytest.raises(NotFound):
        store.photograph(9999)
    with pytest.raises(NotFound):
        store.boxes(9999)
    with pytest.raises(NotFound):
        store.decide(9999, 1, Verdict.ACCEPTED, "ann")
    with pytest.raises(NotFound):
        store.add_box(9999, "fan", (1, 2, 3, 4), "ann")
    with pytest.raises(NotFound):
        store.neighbours(9999)


def test_a_change_made_on_a_stale_version_is_refused_from_another_connection(store, folder, database):
    current = first_box(store)
    other = Store.open(str(folder), database)
    try:
        won = other.decide(current.id, current.version, Verdict.REJECTED, "bob")
        with pytest.raises(StaleVersion) as refused:
            store.decide(current.id, current.version, Verdict.ACCEPTED, "ann")
        assert refused.value.current == won
        assert "changed by bob at " in str(refused.value)
        assert store.box(current.id) == won
        assert [(c.action, c.reviewer) for c in store.history(current.id)] == [("reject", "bob")]
        # the photograph's own version too
        shown = store.photograph(current.photograph_id)
        other.mark_done(shown.id, shown.version, "bob")
        with pytest.raises(StaleVersion) as refused:
            store.mark_done(shown.id, shown.version, "ann", done=False)
        assert refused.value.current.done_by == "bob"
        assert store.photograph(shown.id).state is State.DONE
    finally:
        other.close()


def test_a_drawn_box_comes_last_accepted_as_drawn(store):
    a = by_name(store)["hall/a.jpg"]
    added = store.add_box(a.id, "transformer", (300, 300, 400, 420), "ann")
    assert store.all_boxes() == {p.id: store.boxes(p.id) for p in store.photographs() if store.boxes(p.id)}
    assert (added.origin, added.verdict, added.label, added.box, added.score) == (
        Origin.ADDED, Verdict.ACCEPTED, "transformer", (300, 300, 400, 420), None)
    assert store.boxes(a.id)[-1] == added
    assert store.photograph(a.id).counts == {"breaker": 1, "mc": 1, "fan": 1}  # predictions only
    assert store.photograph(a.id).state is State.IN_PROGRESS
    [change] = store.history(added.id)
    assert change.action == "add" and change.after["box"] == [300, 300, 400, 420]
    with pytest.raises(InvalidChange):
        store.add_box(a.id, "transformer", (300, 300, 300, 420), "ann")


def test_accept_all_accepts_the_undecided_boxes_and_undo_takes_them_back_at_once(store):
    a = by_name(store)["hall/a.jpg"]
    first, second, third = store.boxes(a.id)
    rejected = store.decide(first.id, first.version, Verdict.REJECTED, "ann")
    accepted = store.accept_all(a.id, "bob")
    assert [box.id for box in accepted] == [second.id, third.id]
    assert all(box.verdict is Verdict.ACCEPTED for box in accepted)
    assert store.box(first.id) == rejected
    assert store.photograph(a.id).undecided == 0
    assert store.accept_all(a.id, "bob") == []
    undo = store.undo("bob")
    assert undo.action == "undo" and undo.reviewer == "bob"
    assert [box.verdict for box in store.boxes(a.id)] == [Verdict.REJECTED, Verdict.UNDECIDED, Verdict.UNDECIDED]


# -- undo -------------------------------------------------------------------

def test_undo_walks_back_the_reviewers_own_changes(store):
    a = by_name(store)["hall/a.jpg"]
    first, second, _ = store.boxes(a.id)
    store.decide(first.id, first.version, Verdict.CORRECTED, "ann", label="mc")
    other = store.decide(second.id, second.version, Verdict.REJECTED, "bob")
    moved = store.decide(first.id, first.version + 1, Verdict.CORRECTED, "ann", box=(11, 21, 111, 221))
    done = store.mark_done(a.id, a.version, "ann")
    assert done.state is State.DONE

    assert store.undo("ann").box_id is None            # the photograph is no longer done
    assert store.photograph(a.id).state is State.IN_PROGRESS
    back = store.undo("ann")                            # the move
    assert back.box_id == first.id
    box = store.box(first.id)
    assert (box.verdict, box.reviewed_label, box.reviewed_box) == (Verdict.CORRECTED, "mc", None)
    assert box.version == moved.version + 1 and box.reviewer == "ann"
    store.undo("ann")                                   # the relabel
    box = store.box(first.id)
    assert (box.verdict, box.reviewed_label, box.reviewed_box) == (Verdict.UNDECIDED, None, None)
    assert store.undo("ann") is None                    # nothing left of ann's
    assert store.box(second.id) == other                # bob's change stays
    assert [c.action for c in store.history(first.id)] == ["relabel", "move", "undo", "undo"]
    assert store.photograph(a.id).state is State.IN_PROGRESS  # bob's rejection


def test_undo_is_refused_when_someone_changed_the_box_since(store):
    current = first_box(store)
    mine = store.decide(current.id, current.version, Verdict.ACCEPTED, "ann")
    theirs = store.decide(mine.id, mine.version, Verdict.REJECTED, "bob")
    with pytest.raises(StaleVersion) as refused:
        store.undo("ann")
    assert refused.value.current == theirs
    assert store.box(current.id) == theirs
    assert [c.action for c in store.history(current.id)] == ["accept", "reject"]


def test_undoing_a_drawn_box_takes_it_away_and_keeps_its_history(store):
    a = by_name(store)["hall/a.jpg"]
    added = store.add_box(a.id, "fan", (1, 1, 30, 30), "ann")
    undo = store.undo("ann")
    assert undo.box_id == added.id and undo.after is None
    assert added.id not in [box.id for box in store.boxes(a.id)]
    with pytest.raises(NotFound):
        store.box(added.id)
    assert [c.action for c in store.history(added.id)] == ["add", "undo"]
    assert store.photograph(a.id).state is State.NOT_STARTED
    assert store.undo("ann") is None


# -- the site's state -------------------------------------------------------

def test_states_progress_and_the_next_photograph_that_needs_review(store):
    names = by_name(store)
    a, b, c, d = (names[n] for n in ("hall/a.jpg", "hall/b.jpg", "roof/c.jpg", "roof/d.jpg"))
    assert store.progress() == Progress(photographs=3, done=0, in_progress=0, not_started=3, boxes=4, decided=0,
                                        failed=1)
    assert store.neighbours(a.id) == (None, b.id, b.id)
    assert store.neighbours(d.id) == (c.id, None, a.id)   # wraps round; the failed one never needs review

    [junction] = store.boxes(b.id)
    store.decide(junction.id, junction.version, Verdict.ACCEPTED, "ann")
    assert store.photograph(b.id).state is State.IN_PROGRESS
    store.mark_done(b.id, b.version, "ann")
    store.mark_done(c.id, c.version, "ann")
    assert store.neighbours(a.id) == (None, b.id, None)   # only a itself needs review
    store.mark_done(a.id, a.version, "bob")                # done, yet with undecided boxes
    assert store.photograph(a.id).state is State.DONE
    assert [p.name for p in store.photographs(Filter(needs_review=True))] == ["hall/a.jpg"]
    assert store.neighbours(c.id)[2] == a.id
    # signed off: b and c; a is done with boxes undecided
    assert store.progress() == Progress(photographs=3, done=2, in_progress=1, not_started=0, boxes=4, decided=1,
                                        failed=1)
    store.accept_all(a.id, "bob")
    assert store.photographs(Filter(needs_review=True)) == []
    assert store.progress() == Progress(photographs=3, done=3, in_progress=0, not_started=0, boxes=4, decided=4,
                                        failed=1)


@pytest.mark.parametrize("filter, expected", [
    (Filter(), ["hall/a.jpg", "hall/b.jpg", "roof/c.jpg", "roof/d.jpg", "roof/e.jpg"]),
    (Filter(failed=True), ["roof/d.jpg"]),
    (Filter(failed=False), ["hall/a.jpg", "hall/b.jpg", "roof/c.jpg", "roof/e.jpg"]),
    (Filter(damaged=True), ["roof/e.jpg"]),
    (Filter(damaged=False, failed=False), ["hall/a.jpg", "hall/b.jpg", "roof/c.jpg"]),
    (Filter(label="junction"), ["hall/b.jpg"]),
    (Filter(label="transformer"), ["hall/b.jpg"]),       # as corrected
    (Filter(score_below=0.5), ["hall/a.jpg", "roof/e.jpg"]),
    (Filter(score_below=0.3), ["roof/e.jpg"]),
    (Filter(reviewer="bob"), ["hall/b.jpg"]),
    (Filter(reviewer="carl"), []),
    (Filter(needs_review=True, label="fan"), ["hall/a.jpg", "roof/e.jpg"]),
])
def test_the_lists_filters(folder, database, filter, expected):
    with Store.open(str(folder), database) as store:
        store.load(summary(*site("/s").photographs,
                           photograph("/s/roof/e.jpg", ("fan", "0.2", (1, 1, 5, 5)), damaged="truncated")))
        [junction] = store.boxes(by_name(store)["hall/b.jpg"].id)
        store.decide(junction.id, junction.version, Verdict.CORRECTED, "bob", label="transformer")
        assert [p.name for p in store.photographs(filter)] == expected
        assert store.reviewers() == ["bob"]


# -- later batches ----------------------------------------------------------

def later(root=ROOT, networks=NETWORKS, **changed):
    """The site of support.review_store as a later batch sees it: each
    photograph named in `changed` (by name) given instead."""
    photographs = [changed.pop(p.path[len(root) + 1:].rsplit(".", 1)[0].replace("/", "_"), p)
                   for p in site(root).photographs]
    return summary(*photographs, *changed.values(), networks=networks)


def test_a_later_batch_adds_new_photographs_and_keeps_the_rest(store):
    a = by_name(store)["hall/a.jpg"]
    box = store.boxes(a.id)[0]
    decided = store.decide(box.id, box.version, Verdict.REJECTED, "ann")
    new = photograph("/sites/north/roof/z.jpg", ("fan", "0.8", (1, 2, 3, 4)))
    report = store.load(summary(new, *site(ROOT).photographs[1:]))   # a is not in it
    assert (report.added, report.unchanged, report.reloaded) == (1, 3, 0)
    assert [p.name for p in store.photographs()] == ["roof/z.jpg", "hall/b.jpg", "roof/c.jpg", "roof/d.jpg",
                                                      "hall/a.jpg"]
    assert store.box(box.id) == decided and store.photograph(a.id).state is State.IN_PROGRESS


@pytest.mark.parametrize("again, reloaded", [
    # inspected again by other networks, which found the same: every photograph
    (later(networks=OTHER_NETWORKS), 4),
    # inspected again: the mc box is gone, a junction is new
    (later(hall_a=photograph("/sites/north/hall/a.jpg", ("breaker", "0.91", (10, 20, 110, 220)),
                             ("fan", "0.35", (5, 5, 50, 50)), ("junction", "0.50", (20, 30, 40, 50)))), 1),
])
def test_a_photograph_inspected_again_keeps_its_reviews_as_earlier_ones(store, again, reloaded):
    a = by_name(store)["hall/a.jpg"]
    breaker, fan, mc = store.boxes(a.id)
    accepted = store.decide(breaker.id, breaker.version, Verdict.ACCEPTED, "ann")
    store.decide(fan.id, fan.version, Verdict.CORRECTED, "ann", box=(6, 6, 40, 40))
    added = store.add_box(a.id, "busway", (300, 300, 350, 350), "ann")
    a = store.mark_done(a.id, a.version, "ann")
    b_before = by_name(store)["hall/b.jpg"]

    report = store.load(again)
    assert report.reloaded == reloaded and report.added == 0
    reloaded = store.photograph(a.id)
    new = [p for p in again.photographs if p.path.endswith("a.jpg")][0]
    assert reloaded.networks_sha256 == again.provenance.networks_sha256
    assert reloaded.state is State.IN_PROGRESS and reloaded.done_by is None   # to be reviewed again
    assert reloaded.undecided == len(new.detections)
    assert reloaded.counts == dict(new.counts)
    boxes = store.boxes(a.id)
    current = [(x.label, x.verdict) for x in boxes if not x.earlier]
    assert current == [(d.record.label, Verdict.UNDECIDED) for d in new.detections]
    earlier = [x for x in boxes if x.earlier]
    assert [(x.id, x.verdict) for x in earlier] == [(breaker.id, Verdict.ACCEPTED), (fan.id, Verdict.CORRECTED),
                                                   (added.id, Verdict.ACCEPTED)]
    assert mc.id not in [x.id for x in boxes]                    # undecided: dropped
    assert store.history(breaker.id)[-1].after == {"verdict": "accepted"}
    assert store.box(breaker.id).version == accepted.version
    reload = store.changes(a.id)[-1]
    assert reload.action == "reload" and reload.box_id is None
    assert store.reviewers() == ["ann"]                         # the load is nobody's review
    assert reload.before["done_by"] == "ann" and reload.after["predictions"] == len(new.detections)
    if reloaded == 1:
        assert by_name(store)["hall/b.jpg"] == b_before       # the others are as they were
    # the same later batch again: nothing more changes
    assert store.load(again).reloaded == 0
    assert store.boxes(a.id) == boxes


def test_a_photograph_skipped_as_done_keeps_its_reviews(store):
    """A later batch on other networks with --skip-done: the photographs it
    skipped still show the predictions they were inspected with."""
    a = by_name(store)["hall/a.jpg"]
    box = store.boxes(a.id)[0]
    decided = store.decide(box.id, box.version, Verdict.ACCEPTED, "ann")
    skipped = [photograph(p.path, *[(d.record.label, d.record.score_text, d.record.box) for d in p.detections],
                          status=SKIPPED) for p in site(ROOT).photographs[:3]]
    report = store.load(summary(*skipped, networks=OTHER_NETWORKS))
    assert report.reloaded == 0
    assert store.box(box.id) == decided
    assert store.photograph(a.id).networks_sha256 == NETWORKS
    assert store.photograph(a.id).status == SKIPPED


def test_a_photograph_that_fails_in_a_later_batch_says_why(store):
    b = by_name(store)["hall/b.jpg"]
    report = store.load(later(hall_b=photograph("/sites/north/hall/b.jpg", status="failed")))
    assert report.reloaded == 1
    now = store.photograph(b.id)
    assert now.status == "failed" and "cannot read it" in now.failure
    assert store.boxes(b.id) == []


@pytest.mark.parametrize("shared", [True, False], ids=["one store", "a store each"])
def test_reviewers_on_many_threads_at_once(store, folder, database, shared):
    """As the server calls it: decisions from several threads at once, on
    one store or each on a connection of its own, each stored once, none
    lost."""
    photographs = [p for p in store.photographs() if p.status != "failed"]
    added = [store.add_box(photographs[i % 3].id, "fan", (1, 1, 10 + i, 10 + i), "setup") for i in range(16)]
    errors = []

    def review(box):
        try:
            mine = store if shared else Store.open(str(folder), database)
            try:
                current = box
                for verdict in [Verdict.REJECTED, Verdict.ACCEPTED] * 5:
                    current = mine.decide(current.id, current.version, verdict, "thread %d" % box.id)
                mine.photographs(Filter(needs_review=True))
                mine.progress()
            finally:
                if not shared:
                    mine.close()
        except Exception as exc:  # noqa: BLE001  (reported below)
            errors.append(exc)

    threads = [threading.Thread(target=review, args=(box,)) for box in added]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(120)
    assert errors == []
    assert all(store.box(box.id).version == box.version + 10 for box in added)
    assert all(len(store.history(box.id)) == 11 for box in added)
    assert_consistent(store)


def test_a_review_file_the_review_did_not_write_is_left_alone(folder):
    (folder / "review.sqlite").write_bytes(b"my own notes, not a database\n" * 100)
    with pytest.raises(DatabaseError, match="review.sqlite"):
        Store.open(str(folder))
    assert (folder / "review.sqlite").read_bytes() == b"my own notes, not a database\n" * 100


def test_a_cut_connection_to_postgresql_costs_one_call(folder, postgres_url):
    """The server cuts the store's connection (as a restart does): the call
    that meets it fails, the next connects again and sees every change."""
    import psycopg

    with Store.open(str(folder), postgres_url) as store:
        store.load(site("/s"))
        box = first_box(store)
        decided = store.decide(box.id, box.version, Verdict.ACCEPTED, "ann")
        pid = store.database.one("SELECT pg_backend_pid()")[0]
        with psycopg.connect(postgres_url, autocommit=True) as admin:
            admin.execute("SELECT pg_terminate_backend(%s)", (pid,))
            gone = time.monotonic() + 60
            while admin.execute("SELECT 1 FROM pg_stat_activity WHERE pid = %s", (pid,)).fetchone():
                assert time.monotonic() < gone, "the server did not end the connection"
                time.sleep(0.05)
        with pytest.raises(DatabaseError, match="cannot be reached"):
            store.progress()
        assert store.box(box.id) == decided
        assert store.decide(decided.id, decided.version, Verdict.REJECTED, "ann").version == decided.version + 1


def test_a_database_that_cannot_be_reached_is_said_so_without_its_password(folder):
    with pytest.raises(DatabaseError) as refused:
        Store.open(str(folder), "postgresql://ann:s3cret@127.0.0.1:1/review")
    assert "cannot be reached" in str(refused.value) and "postgresql://ann:***@127.0.0.1:1/review" in str(refused.value)
    assert "s3cret" not in str(refused.value)
    with pytest.raises(DatabaseError, match="cannot be opened"):
        Store.open(str(folder / "no such folder"))


def test_changes_of_one_photograph_on_postgresql_come_one_after_the_other(folder, postgres_url):
    """Another connection's change of a box is in flight (the photograph's
    tally changed, not yet committed): a change of another box of the same
    photograph waits for it, then counts the boxes as it left them."""
    import psycopg

    with Store.open(str(folder), postgres_url) as store:
        store.load(site("/s"))
        a = by_name(store)["hall/a.jpg"]
        first, second, _ = store.boxes(a.id)
        done = []
        with psycopg.connect(postgres_url) as other:   # a transaction of its own
            other.execute("UPDATE boxes SET verdict = 'accepted', version = version + 1 WHERE id = %s", (first.id,))
            other.execute("UPDATE photographs SET undecided = undecided - 1, decided = decided + 1 WHERE id = %s",
                          (a.id,))
            other.execute("UPDATE site_tally SET decided = decided + 1, in_progress = in_progress + 1 "
                          "WHERE part = %s", (a.id % TALLY_PARTS,))
            changer = threading.Thread(
                target=lambda: done.append(store.decide(second.id, second.version, Verdict.REJECTED, "ann")))
            changer.start()
            wait_until_one_waits_for_a_lock(other, changer, "the change")
            other.commit()
        changer.join(60)
        assert done and done[0].verdict is Verdict.REJECTED
        assert store.photograph(a.id).undecided == 1
        assert store.progress().decided == 2


def test_a_summary_loaded_on_postgresql_waits_for_a_change_in_flight(folder, postgres_url):
    """A later summary loaded while another connection's change is in
    flight counts the boxes as that change leaves them."""
    import psycopg

    with Store.open(str(folder), postgres_url) as store:
        store.load(site("/s"))
        a = by_name(store)["hall/a.jpg"]
        first = store.boxes(a.id)[0]
        reports = []
        with psycopg.connect(postgres_url) as other:
            other.execute("SELECT id FROM photographs WHERE id = %s FOR UPDATE", (a.id,))
            other.execute("UPDATE boxes SET verdict = 'accepted', version = version + 1 WHERE id = %s", (first.id,))
            other.execute("UPDATE photographs SET undecided = undecided - 1, decided = decided + 1 WHERE id = %s",
                          (a.id,))
            later = summary(*site("/s").photographs, photograph("/s/roof/new.jpg", ("fan", "0.5", (1, 1, 4, 4))))
            loader = threading.Thread(target=lambda: reports.append(store.load(later)))
            loader.start()
            wait_until_one_waits_for_a_lock(other, loader, "the load")
            other.commit()
        loader.join(60)
        assert reports and reports[0].added == 1
        assert store.photograph(a.id).undecided == 2
        assert store.progress().decided == 1
