"""What the review's database keeps through time: a database of an older
schema migrated when opened, one of a newer refused, and every stored
change kept by a server killed at any moment."""

import os
import signal
import subprocess
import sys

import pytest

from support import paths
from support.read_only import UNSHARE, require_mount_namespaces
from support.review_store import assert_consistent, folder, site  # noqa: F401  (the fixture folder)
from support.small_disk import SMALL_DISK
from talvaro_inspect.review.database import Database
from talvaro_inspect.review.model import SchemaTooNew, State, Verdict
from talvaro_inspect.review.schema import SCHEMA_VERSION
from talvaro_inspect.review.store import DATABASE_NAME, Store, migrate, schema_version


def where(folder, database):
    return database or str(folder / DATABASE_NAME)


def test_a_database_of_the_first_schema_opens_and_migrates(folder, database):
    """A review stored by the first version of the schema: a photograph
    with one box accepted and one undecided, one done with nothing."""
    first = Database.open(where(folder, database))
    try:
        assert migrate(first, target=1) == 0
        assert schema_version(first) == 1
        with first.transaction() as db:
            for id, path, done in ((1, b"/s/a.jpg", None), (2, b"/s/b.jpg", "ann")):
                db.execute("INSERT INTO photographs (id, path, position, status, predictions_sha256, done_by, "
                           "done_at, version) VALUES (?, ?, ?, 'inspected', 'x', ?, ?, ?)",
                           (id, path, id, done, done and "2026-12-24T09:00:00Z", 2 if done else 1))
            for id, label, verdict in ((1, "fan", "accepted"), (2, "mc", "undecided")):
                db.execute("INSERT INTO boxes (id, photograph_id, position, origin, label, score, score_text, "
                           "box_left, box_top, box_right, box_bottom, verdict, version, reviewer) "
                           "VALUES (?, 1, ?, 'predicted', ?, 0.5, '0.5', 1, 2, 3, 4, ?, ?, ?)",
                           (id, id, label, verdict, 2 if verdict == "accepted" else 1,
                            "ann" if verdict == "accepted" else None))
            db.execute("INSERT INTO changes (box_id, photograph_id, reviewer, at, action, before, after, version) "
                       "VALUES (1, 1, 'ann', '2026-12-24T09:00:00Z', 'accept', '{\"verdict\": \"undecided\"}', "
                       "'{\"verdict\": \"accepted\"}', 2)")
    finally:
        first.close()

    with Store.open(str(folder), database) as store:
        assert schema_version(store.database) == SCHEMA_VERSION
        a, b = store.photographs()
        assert (a.state, a.undecided, a.counts) == (State.IN_PROGRESS, 1, {"mc": 1, "fan": 1})
        assert (b.state, b.done_by) == (State.DONE, "ann")
        assert store.progress().decided == 1
        assert_consistent(store)
        undecided = store.boxes(a.id)[1]
        store.decide(undecided.id, undecided.version, Verdict.REJECTED, "bob")
        assert store.photograph(a.id).undecided == 0
        assert [c.action for c in store.history(1)] == ["accept"]
    with Store.open(str(folder), database) as store:   # opened again: nothing more to do
        assert schema_version(store.database) == SCHEMA_VERSION


def test_a_database_of_a_newer_schema_is_refused(folder, database):
    with Store.open(str(folder), database) as store:
        store.load(site("/s"))
        store.database.execute("UPDATE schema_version SET version = ?", (SCHEMA_VERSION + 1,))
    with pytest.raises(SchemaTooNew, match="made by a newer talvaro-review .* version %d" % (SCHEMA_VERSION + 1)):
        Store.open(str(folder), database)


def test_a_killed_reviewer_loses_nothing_it_stored(folder, database):
    """A process changing the review in a loop, killed (SIGKILL) once it
    has stored a few hundred decisions: the store opens consistent, with
    every decision the process said was stored."""
    with Store.open(str(folder), database) as store:
        store.load(site("/s"))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([paths.TESTS, paths.INSPECTOR]))
    child = subprocess.Popen([sys.executable, "-m", "support.review_changer", str(folder), database or ""],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    stored, said = {}, 0
    try:
        for line in child.stdout:
            _, box, version = line.split()
            stored[int(box)] = int(version)
            said += 1
            if said == 300:
                break
    finally:
        child.send_signal(signal.SIGKILL)
        _, errors = child.communicate(timeout=60)
    assert said == 300, errors

    with Store.open(str(folder), database) as store:
        if store.database.dialect == "sqlite":
            assert store.database.one("PRAGMA integrity_check")[0] == "ok"
        versions = dict(store.database.all("SELECT id, version FROM boxes"))
        assert all(versions[box] >= version for box, version in stored.items())
        assert_consistent(store)
        # and it goes on from there
        box = store.boxes(store.photographs()[0].id)[0]
        store.decide(box.id, box.version, Verdict.ACCEPTED, "ann")
        assert_consistent(store)


@pytest.mark.parametrize("through, words", [
    ("--fill", ["DatabaseError", "full"]),
    # the reviewer hears it: 507, not stored, and why
    ("--fill-api", ['failed 507 {"error": "the change was not stored: ', "full", '"stored": false}']),
])
def test_a_full_disk_refuses_the_change_and_keeps_every_stored_one(tmp_path, through, words):
    """The summary folder on a small file system that fills up: the change
    that does not fit fails whole, the review can still be read, and every
    change stored before is there when the review is opened again."""
    require_mount_namespaces()
    folder, copy = tmp_path / "small", tmp_path / "copy"
    folder.mkdir()
    copy.mkdir()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([paths.TESTS, paths.INSPECTOR]))
    done = subprocess.run(UNSHARE + ["sh", "-c", SMALL_DISK, "sh", "400k", str(folder), str(copy),
                                     sys.executable, "-m", "support.review_changer", through, str(folder)],
                          capture_output=True, text=True, env=env, timeout=600)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    added = [int(line.split()[1]) for line in lines if line.startswith("added ")]
    failed = [line for line in lines if line.startswith("failed ")]
    assert len(added) > 5 and failed == [lines[len(added)]], done.stdout[-2000:]
    assert all(word in failed[0] for word in words), failed
    assert lines[len(added) + 1] == "progress %d" % (4 + len(added))   # read on after the failure

    with Store.open(str(copy)) as store:
        assert store.database.one("PRAGMA integrity_check")[0] == "ok"
        assert [box.id for box in store.boxes(store.photographs()[0].id)][3:] == added
        assert_consistent(store)
