"""The review of a site as it is stored: its photographs and their boxes
loaded from a batch's summary, every reviewer's decision, and the history
of each box, in SQLite (one file in the summary folder) or PostgreSQL.

Every change is one transaction that also writes its history row, so the
database never holds a change without its history, nor history without its
change. Each box and each photograph has a version that rises with every
change; a change names the version its maker saw, and one made on a
version that is no longer the stored one changes nothing (StaleVersion).

A later batch into the same summary folder is loaded on top of what is
stored: photographs new to the store are added; those with the same
predictions from the same networks keep everything; one whose predictions
changed (inspected again, by other networks) keeps the boxes a reviewer
decided or drew, marked as made on the earlier predictions, and gets its
new predictions to review. Photographs the later summary does not list
stay as they are.
"""

from __future__ import annotations

import contextlib
import datetime
import hashlib
import json
import os
from collections.abc import Iterable, Iterator, Sequence
from dataclasses import dataclass
from typing import Any

from talvaro_inspect.labels import LABELS
from talvaro_inspect.results.summary import FAILED, SKIPPED, Photograph, Summary, common_folder
from talvaro_inspect.review import inputs
from talvaro_inspect.review.database import Database, DatabaseError, Row
from talvaro_inspect.review.model import (
    Box, Change, Filter, InvalidChange, LoadReport, NotFound, Origin, PhotographView, Progress, ReviewBox,
    ReviewPhotograph, SchemaTooNew, StaleVersion, State, Verdict)
from talvaro_inspect.review.schema import (
    MIGRATIONS, PHOTOGRAPH_SHARE, SCHEMA_VERSION, SITE_RECOUNT, SITE_TALLY, TALLY_PARTS, VERSION_TABLE)
from talvaro_inspect.wording import utf8_safe

# The review's SQLite file, in the summary folder.
DATABASE_NAME = "review.sqlite"

# Who the history names for what loading a summary changed.
LOADER = "talvaro-review (a later batch)"

# The actions of the history that undo can take back.
UNDOABLE = ("accept", "reject", "relabel", "move", "add", "done", "undone")

_BOX_COLUMNS = ("id, photograph_id, origin, label, score, score_text, box_left, box_top, box_right, box_bottom, "
                "verdict, reviewed_label, reviewed_left, reviewed_top, reviewed_right, reviewed_bottom, "
                "version, reviewer, changed, earlier")
_PHOTOGRAPH_COLUMNS = ("id, path, video, time, status, failure, damaged, width, height, networks_sha256, "
                       "done_by, done_at, version, undecided, decided")
_CHANGE_COLUMNS = "id, box_id, photograph_id, reviewer, at, action, before, after, version, step"

# A photograph that needs review (as SQL on `p`, the photographs): not
# failed, and not done or with a box undecided. Its parameter: FAILED.
_NEEDS_REVIEW = "p.status <> ? AND (p.done_at IS NULL OR p.undecided > 0)"
_NEEDS_REVIEW_PARAMETERS = (FAILED,)

# Each photograph's tally of its boxes (`?`: UNDECIDED, UNDECIDED), of all
# photographs or (with WHERE) of some: kept in the photograph's row with
# every change of its boxes.
_TALLY = ("UPDATE photographs SET "
          "undecided = (SELECT COUNT(*) FROM boxes b WHERE b.photograph_id = photographs.id AND b.removed = 0 "
          "AND b.verdict = ?), "
          "decided = (SELECT COUNT(*) FROM boxes b WHERE b.photograph_id = photographs.id AND b.removed = 0 "
          "AND b.verdict <> ?)")


def now() -> str:
    """The time of a change: ISO 8601, UTC, to the second."""
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def path_bytes(path: str) -> bytes:
    """A path as the store keeps it: its UTF-8, lone surrogates included."""
    return path.encode("utf-8", "surrogatepass")


def path_text(data: bytes | memoryview) -> str:
    return bytes(data).decode("utf-8", "surrogatepass")


def _storable(text: str | None) -> str | None:
    """Free text (a reviewer's name, a failure) as UTF-8 can hold it."""
    return None if text is None else utf8_safe(text)


def migrate(database: Database, target: int = SCHEMA_VERSION) -> int:
    """Brings the schema of `database` to version `target`, in one
    transaction; the version it had. A database without tables is made a
    review's; one whose tables are not a review's (no schema_version) is
    refused, as is one whose schema_version is no version (DatabaseError),
    and SchemaTooNew when it is newer than this code knows."""
    with database.transaction() as db:
        db.lock_schema()
        tables = db.tables()
        if tables and "schema_version" not in tables:
            raise DatabaseError("%s is not a review's database: it holds tables of another program (%s)"
                                % (db.where, ", ".join(tables[:5]) + (", ..." if len(tables) > 5 else "")))
        db.execute(VERSION_TABLE)
        rows = db.all("SELECT version FROM schema_version")
        if len(rows) > 1 or (rows and not (isinstance(rows[0][0], int) and rows[0][0] >= 0)):
            raise DatabaseError("%s is not a review's database as this talvaro-review knows one: its "
                                "schema_version holds %s" % (db.where, ", ".join(repr(row[0]) for row in rows[:3])))
        current = int(rows[0][0]) if rows else 0
        if current > SCHEMA_VERSION:
            raise SchemaTooNew(
                "the review's database %s was made by a newer talvaro-review (its schema is version %d, "
                "this one knows versions up to %d): review the site with that version"
                % (db.where, current, SCHEMA_VERSION))
        if current == 0 and len(tables) > 1:
            raise DatabaseError("%s is not a review's database: its schema_version is empty, beside tables of "
                                "another program" % db.where)
        for statements in MIGRATIONS[current:target]:
            for statement in statements:
                db.execute_schema(statement)
        if not rows:
            db.execute("INSERT INTO schema_version (version) VALUES (?)", (max(current, target),))
        elif target > current:
            db.execute("UPDATE schema_version SET version = ?", (target,))
    return current


def schema_version(database: Database) -> int:
    row = database.one("SELECT version FROM schema_version")
    return int(row[0]) if row else 0


def known_id(value: Any, what: str) -> int:
    """An id as a lookup takes it; NotFound for one no database holds."""
    if not inputs.is_id(value):
        raise NotFound("no %s %s" % (what, value))
    value_id: int = value
    return value_id


def _box_or_none(values: Sequence[Any]) -> Box | None:
    if values[0] is None:
        return None
    return (values[0], values[1], values[2], values[3])


def _json(values: dict[str, Any] | None) -> str | None:
    return None if values is None else json.dumps(values, sort_keys=True)


def _unjson(text: str | None) -> dict[str, Any] | None:
    if text is None:
        return None
    values = json.loads(text)
    assert isinstance(values, dict)
    return values


@dataclass(frozen=True)
class _Prediction:
    label: str
    score: float
    score_text: str
    box: Box


def _predictions(photograph: Photograph) -> list[_Prediction]:
    if photograph.status == FAILED:
        return []
    return [_Prediction(utf8_safe(d.record.label), d.record.score, d.record.score_text, d.record.box)
            for d in photograph.detections]


def predictions_sha256(predictions: Iterable[_Prediction]) -> str:
    """What tells two sets of predictions apart: their labels, scores as the
    log wrote them and boxes, in order."""
    text = json.dumps([[p.label, p.score_text, list(p.box)] for p in predictions])
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


@dataclass(frozen=True)
class _Known:
    """A photograph as the store holds it, as loading compares it."""

    id: int
    position: int
    facts: tuple[Any, ...]
    networks_sha256: str | None
    predictions_sha256: str


@dataclass(frozen=True)
class _Listed:
    """A photograph of the summary being loaded, as the store is to hold it."""

    key: bytes                    # its path as the store keeps it
    position: int                 # in the summary's order
    facts: tuple[Any, ...]        # in the order of _FACT_COLUMNS
    networks_sha256: str | None   # of the networks its predictions come from
    fingerprint: str              # predictions_sha256 of its predictions
    predictions: list[_Prediction]


def _facts(photograph: Photograph) -> tuple[Any, ...]:
    """What the summary says of a photograph beside its predictions, in
    the order of _FACT_COLUMNS."""
    failure = photograph.failure.text() if photograph.failure else None
    return (None if photograph.video is None else path_bytes(photograph.video), photograph.time,
            photograph.status, _storable(failure), _storable(photograph.damaged), photograph.width,
            photograph.height)


_FACT_COLUMNS = ("video", "time", "status", "failure", "damaged", "width", "height")


class Store:
    """The review of one site. Its calls may come from several threads:
    each holds the connection for as long as it runs."""

    def __init__(self, database: Database, summary_dir: str | None = None):
        self.database = database
        self.summary_dir = summary_dir
        self._site_folder: tuple[bool, str | None] = (False, None)
        # the site's progress as the last change made here left it, read in
        # that change's own transaction (None before the first)
        self.progress_after_change: Progress | None = None

    @classmethod
    def open(cls, summary_dir: str, database: str | None = None) -> Store:
        """The review of the batch whose summary folder is `summary_dir`,
        in `database` (a postgresql:// URL), by default in the SQLite file
        DATABASE_NAME in that folder; made or migrated to this schema."""
        where = database if database is not None else os.path.join(summary_dir, DATABASE_NAME)
        opened = Database.open(where)
        try:
            opened.check_whole()
            migrate(opened)
            opened.settle()
        except BaseException:
            opened.close()
            raise
        return cls(opened, summary_dir)

    def close(self) -> None:
        self.database.close()

    def __enter__(self) -> Store:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    @contextlib.contextmanager
    def _changing(self) -> Iterator[Database]:
        """The transaction of one change; once it is stored, the site's
        progress it left is progress_after_change."""
        with self.database.transaction() as db:
            yield db
            progress = self._progress(db)
        self.progress_after_change = progress

    # -- loading ------------------------------------------------------------

    def load(self, summary: Summary) -> LoadReport:
        """Adds and updates the photographs of `summary`, in one
        transaction (loading the same summary again changes nothing)."""
        networks = summary.provenance.networks_sha256 if summary.provenance else None
        at = now()
        with self._changing() as db:
            # no change of the review meanwhile: the tallies count every box as it is
            db.hold_table("photographs")
            known: dict[bytes, _Known] = {}
            for row in db.all("SELECT id, path, position, %s, networks_sha256, predictions_sha256 FROM photographs"
                              % ", ".join(_FACT_COLUMNS)):
                known[bytes(row[1])] = _Known(int(row[0]), int(row[2]), tuple(_plain(v) for v in row[3:10]),
                                              row[10], row[11])
            added: list[_Listed] = []
            updates: list[tuple[Any, ...]] = []
            reloads: list[tuple[_Known, _Listed]] = []
            moves: list[tuple[int, int]] = []
            unchanged = 0
            seen: set[bytes] = set()
            for photograph in summary.photographs:
                key = path_bytes(photograph.path)
                if key in seen:
                    continue
                position = len(seen)
                seen.add(key)
                predictions = _predictions(photograph)
                listed = _Listed(key, position, _facts(photograph), networks, predictions_sha256(predictions),
                                 predictions)
                old = known.get(key)
                if old is None:
                    added.append(listed)
                    continue
                # a photograph skipped as done keeps the results of the batch that inspected it
                same_networks = (photograph.status == SKIPPED or networks is None or old.networks_sha256 is None
                                 or networks == old.networks_sha256)
                if listed.fingerprint != old.predictions_sha256 or not same_networks:
                    reloads.append((old, listed))
                    continue
                kept_networks = old.networks_sha256 or (None if photograph.status == SKIPPED else networks)
                if listed.facts != old.facts or kept_networks != old.networks_sha256:
                    updates.append(listed.facts + (kept_networks, position, old.id))
                elif position != old.position:
                    moves.append((position, old.id))
                    unchanged += 1
                else:
                    unchanged += 1
            # photographs the summary does not list stay, after those it does
            absent = sorted((k for p, k in known.items() if p not in seen), key=lambda k: k.position)
            moves += [(len(seen) + n, old.id) for n, old in enumerate(absent) if len(seen) + n != old.position]
            self._add(db, added)
            if updates:
                db.executemany("UPDATE photographs SET %s, networks_sha256 = ?, position = ? WHERE id = ?"
                               % ", ".join("%s = ?" % column for column in _FACT_COLUMNS), updates)
            if moves:
                db.executemany("UPDATE photographs SET position = ? WHERE id = ?", moves)
            self._reload(db, reloads, at)
            if added or reloads:
                db.execute(_TALLY, (Verdict.UNDECIDED.value, Verdict.UNDECIDED.value))
            db.execute(SITE_RECOUNT)
        self._site_folder = (False, None)
        return LoadReport(added=len(added), unchanged=unchanged, reloaded=len(reloads), updated=len(updates))

    def _add(self, db: Database, added: list[_Listed]) -> None:
        if not added:
            return
        db.executemany(
            "INSERT INTO photographs (path, position, %s, networks_sha256, predictions_sha256) VALUES (?, ?, %s, ?, ?)"
            % (", ".join(_FACT_COLUMNS), ", ".join("?" * len(_FACT_COLUMNS))),
            [(p.key, p.position) + p.facts + (p.networks_sha256, p.fingerprint) for p in added])
        ids = {bytes(row[1]): int(row[0]) for row in db.all("SELECT id, path FROM photographs")}
        self._insert_predictions(db, [(ids[p.key], p.predictions) for p in added])

    @staticmethod
    def _insert_predictions(db: Database, photographs: list[tuple[int, list[_Prediction]]]) -> None:
        db.executemany(
            "INSERT INTO boxes (photograph_id, position, origin, label, score, score_text, "
            "box_left, box_top, box_right, box_bottom, verdict) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            [(photograph_id, position, Origin.PREDICTED.value, p.label, p.score, p.score_text) + tuple(p.box)
             + (Verdict.UNDECIDED.value,)
             for photograph_id, predictions in photographs for position, p in enumerate(predictions)])

    def _reload(self, db: Database, reloads: list[tuple[_Known, _Listed]], at: str) -> None:
        """New predictions for photographs inspected again: the boxes a
        reviewer decided or drew stay, marked earlier; undecided ones go;
        the photograph is no longer done; a history row "reload" says so."""
        if not reloads:
            return
        ids = [old.id for old, _ in reloads]
        wanted = set(ids)
        predicted = {int(row[0]): int(row[1]) for row in db.all(
            "SELECT photograph_id, COUNT(*) FROM boxes WHERE removed = 0 AND earlier = 0 AND origin = ? "
            "GROUP BY photograph_id", (Origin.PREDICTED.value,))}
        before = {int(row[0]): {"networks_sha256": row[1], "done_by": row[2], "done_at": row[3],
                                "predictions": predicted.get(int(row[0]), 0)}
                  for row in db.all("SELECT id, networks_sha256, done_by, done_at FROM photographs")
                  if int(row[0]) in wanted}
        db.executemany("UPDATE boxes SET removed = 1 WHERE photograph_id = ? AND removed = 0 AND verdict = ?",
                       [(i, Verdict.UNDECIDED.value) for i in ids])
        db.executemany("UPDATE boxes SET earlier = 1 WHERE photograph_id = ? AND removed = 0 AND earlier = 0",
                       [(i,) for i in ids])
        self._insert_predictions(db, [(old.id, new.predictions) for old, new in reloads])
        db.executemany(
            "UPDATE photographs SET %s, networks_sha256 = ?, predictions_sha256 = ?, position = ?, "
            "done_by = NULL, done_at = NULL, version = version + 1 WHERE id = ?"
            % ", ".join("%s = ?" % column for column in _FACT_COLUMNS),
            [new.facts + (new.networks_sha256, new.fingerprint, new.position, old.id) for old, new in reloads])
        db.executemany(
            "INSERT INTO changes (box_id, photograph_id, reviewer, at, action, before, after, version) "
            "VALUES (NULL, ?, ?, ?, 'reload', ?, ?, ?)",
            [(old.id, LOADER, at, _json(before[old.id]),
              _json({"networks_sha256": new.networks_sha256, "done_by": None, "done_at": None,
                     "predictions": len(new.predictions)}), None)
             for old, new in reloads])

    # -- queries ------------------------------------------------------------

    def site_folder(self) -> str | None:
        """The deepest folder that holds every photograph of the site."""
        known, folder = self._site_folder
        if not known:
            paths = [path_text(row[0]) for row in self.database.all("SELECT path FROM photographs")]
            folder = common_folder(paths)
            self._site_folder = (True, folder)
        return folder

    def progress(self) -> Progress:
        """How far the review has come; failed photographs, which have
        nothing to review, are counted apart."""
        with self.database.snapshot() as db:
            return self._progress(db)

    @staticmethod
    def _progress(db: Database) -> Progress:
        row = db.one("SELECT %s FROM site_tally" % ", ".join("COALESCE(SUM(%s), 0)" % column for column in SITE_TALLY))
        assert row is not None
        photographs, done, in_progress, boxes, decided, failed = (int(value) for value in row)
        return Progress(photographs=photographs, done=done, in_progress=in_progress,
                        not_started=photographs - done - in_progress, boxes=boxes, decided=decided, failed=failed)

    def photographs(self, filter: Filter = Filter()) -> list[ReviewPhotograph]:
        """The site's photographs in the summary's order, those `filter` lets through."""
        conditions: list[str] = []
        parameters: list[Any] = []
        if filter.label is not None:
            inputs.label(filter.label)
            conditions.append("p.id IN (SELECT photograph_id FROM boxes WHERE removed = 0 AND "
                              "(label = ? OR reviewed_label = ?))")
            parameters += [filter.label, filter.label]
        if filter.score_below is not None:
            conditions.append("p.id IN (SELECT photograph_id FROM boxes WHERE removed = 0 AND earlier = 0 "
                              "AND score < ?)")
            parameters.append(filter.score_below)
        if filter.reviewer is not None:
            conditions.append("p.id IN (SELECT photograph_id FROM changes WHERE reviewer = ?)")
            parameters.append(inputs.reviewer(filter.reviewer))
        if filter.failed is not None:
            conditions.append("p.status %s ?" % ("=" if filter.failed else "<>"))
            parameters.append(FAILED)
        if filter.damaged is not None:
            conditions.append("p.damaged IS %s NULL" % ("NOT" if filter.damaged else ""))
        if filter.needs_review:
            conditions.append(_NEEDS_REVIEW)
            parameters += _NEEDS_REVIEW_PARAMETERS
        where = " WHERE " + " AND ".join(conditions) if conditions else ""
        with self.database.snapshot() as db:
            rows = db.all("SELECT %s FROM photographs p%s ORDER BY p.position"
                          % (_prefixed(_PHOTOGRAPH_COLUMNS, "p"), where), parameters)
            counts = self._counts(db, None)
        folder = self.site_folder()
        return [self._photograph(row, counts.get(int(row[0]), {}), folder) for row in rows]

    def photograph(self, photograph_id: int) -> ReviewPhotograph:
        """NotFound when the site has no photograph of that id."""
        photograph_id = known_id(photograph_id, "photograph")
        with self.database.snapshot() as db:
            return self._read_photograph(db, photograph_id)

    def _read_photograph(self, db: Database, photograph_id: int) -> ReviewPhotograph:
        row = db.one("SELECT %s FROM photographs WHERE id = ?" % _PHOTOGRAPH_COLUMNS, (photograph_id,))
        if row is None:
            raise NotFound("no photograph %s" % photograph_id)
        return self._photograph(row, self._counts(db, photograph_id).get(photograph_id, {}), self.site_folder())

    @staticmethod
    def _counts(db: Database, photograph_id: int | None) -> dict[int, dict[str, int]]:
        """Per photograph (all, or the one): its predicted boxes per label."""
        where, parameters = ("AND photograph_id = ?", (photograph_id,)) if photograph_id is not None else ("", ())
        counts: dict[int, dict[str, int]] = {}
        for row in db.all("SELECT photograph_id, label, COUNT(*) FROM boxes WHERE removed = 0 AND earlier = 0 "
                          "AND origin = ? %s GROUP BY photograph_id, label" % where,
                          (Origin.PREDICTED.value,) + parameters):
            counts.setdefault(int(row[0]), {})[row[1]] = int(row[2])
        return counts

    @staticmethod
    def _photograph(row: Row, counts: dict[str, int], folder: str | None) -> ReviewPhotograph:
        path = path_text(row[1])
        done = row[11] is not None
        state = State.DONE if done else State.IN_PROGRESS if row[14] else State.NOT_STARTED
        return ReviewPhotograph(
            id=int(row[0]), path=path, name=utf8_safe(_relative(path, folder)),
            video=None if row[2] is None else path_text(row[2]), time=row[3], status=row[4], failure=row[5],
            damaged=row[6], width=row[7], height=row[8], state=state, done_by=row[10], done_at=row[11],
            version=int(row[12]), counts={label: counts[label] for label in _label_order(counts)},
            undecided=int(row[13]), networks_sha256=row[9])

    def boxes(self, photograph_id: int) -> list[ReviewBox]:
        """The photograph's boxes: its predictions in the log's order, then
        those decided on its earlier predictions, then those drawn.
        NotFound when there is no such photograph."""
        photograph_id = known_id(photograph_id, "photograph")
        with self.database.snapshot() as db:
            if db.one("SELECT 1 FROM photographs WHERE id = ?", (photograph_id,)) is None:
                raise NotFound("no photograph %s" % photograph_id)
            return self._boxes(db, photograph_id)

    @staticmethod
    def _boxes(db: Database, photograph_id: int) -> list[ReviewBox]:
        rows = db.all("SELECT %s FROM boxes WHERE photograph_id = ? AND removed = 0 "
                      "ORDER BY CASE WHEN origin = ? THEN 1 ELSE 0 END, earlier, position, id"
                      % _BOX_COLUMNS, (photograph_id, Origin.ADDED.value))
        return [_box(row) for row in rows]

    def view(self, photograph_id: int) -> PhotographView:
        """The photograph, its boxes, its neighbours and the site's progress,
        all as one moment left them (one transaction). NotFound when there
        is no such photograph."""
        photograph_id = known_id(photograph_id, "photograph")
        with self.database.snapshot() as db:
            photograph = self._read_photograph(db, photograph_id)
            previous, following, needing = self._neighbours(db, photograph_id)
            return PhotographView(photograph=photograph, boxes=self._boxes(db, photograph_id), previous=previous,
                                  next=following, next_needing_review=needing, progress=self._progress(db))

    def all_boxes(self) -> dict[int, list[ReviewBox]]:
        """Every photograph's boxes (by photograph id, those with boxes), each
        list in the order of boxes(): what the reviewed truth is made of."""
        with self.database.snapshot() as db:
            rows = db.all("SELECT %s FROM boxes WHERE removed = 0 "
                          "ORDER BY photograph_id, CASE WHEN origin = ? THEN 1 ELSE 0 END, earlier, position, id"
                          % _BOX_COLUMNS, (Origin.ADDED.value,))
        found: dict[int, list[ReviewBox]] = {}
        for row in rows:
            box = _box(row)
            found.setdefault(box.photograph_id, []).append(box)
        return found

    def box(self, box_id: int) -> ReviewBox:
        """NotFound when there is no such box (or it was taken back)."""
        box_id = known_id(box_id, "box")
        with self.database.snapshot() as db:
            return _read_box(db, box_id)

    def neighbours(self, photograph_id: int) -> tuple[int | None, int | None, int | None]:
        """The photographs before and after this one in the list, and the
        next one after it that needs review (from the start again after the
        last; never this one). NotFound when there is no such photograph."""
        photograph_id = known_id(photograph_id, "photograph")
        with self.database.snapshot() as db:
            return self._neighbours(db, photograph_id)

    @staticmethod
    def _neighbours(db: Database, photograph_id: int) -> tuple[int | None, int | None, int | None]:
        # one statement: a round trip to a server for each would cost more
        # than all of their work
        row = db.one(
            "SELECT (SELECT id FROM photographs p WHERE p.position < here.position ORDER BY p.position DESC LIMIT 1), "
            "(SELECT id FROM photographs p WHERE p.position > here.position ORDER BY p.position LIMIT 1), "
            "COALESCE((SELECT id FROM photographs p WHERE p.position > here.position AND %s "
            "ORDER BY p.position LIMIT 1), (SELECT id FROM photographs p WHERE p.position < here.position AND %s "
            "ORDER BY p.position LIMIT 1)) FROM photographs here WHERE here.id = ?" % (_NEEDS_REVIEW, _NEEDS_REVIEW),
            _NEEDS_REVIEW_PARAMETERS * 2 + (photograph_id,))
        if row is None:
            raise NotFound("no photograph %s" % photograph_id)
        previous, following, needing = (None if value is None else int(value) for value in row)
        return previous, following, needing

    def reviewers(self) -> list[str]:
        """Everyone who changed something of the review, by name."""
        rows = self.database.all("SELECT DISTINCT reviewer FROM changes WHERE reviewer <> ? ORDER BY reviewer",
                                 (LOADER,))
        return [row[0] for row in rows]

    def history(self, box_id: int) -> list[Change]:
        """Every change of the box, oldest first."""
        box_id = known_id(box_id, "box")
        rows = self.database.all("SELECT %s FROM changes WHERE box_id = ? ORDER BY id" % _CHANGE_COLUMNS,
                                 (box_id,))
        return [_change(row) for row in rows]

    def changes(self, photograph_id: int) -> list[Change]:
        """Every change of the photograph and its boxes, oldest first."""
        rows = self.database.all("SELECT %s FROM changes WHERE photograph_id = ? ORDER BY id" % _CHANGE_COLUMNS,
                                 (photograph_id,))
        return [_change(row) for row in rows]

    # -- changes ------------------------------------------------------------

    def decide(self, box_id: int, version: int, verdict: Verdict, reviewer: str,
               label: str | None = None, box: Box | None = None) -> ReviewBox:
        """A reviewer's verdict on a box: ACCEPTED (as it stands: a box
        corrected before stays corrected), REJECTED, or CORRECTED with a
        new label and/or a new box (correcting it back to its prediction
        makes it accepted). StaleVersion when the box is no longer at
        `version`; NotFound when there is no such box."""
        verdict = inputs.verdict(verdict)
        version = inputs.version(version)
        reviewer = inputs.reviewer(reviewer)
        new_label = inputs.label(label) if label is not None else None
        if verdict is Verdict.CORRECTED and label is None and box is None:
            raise InvalidChange("a correction gives a new label, a new box or both")
        if verdict is not Verdict.CORRECTED and (label is not None or box is not None):
            raise InvalidChange("only a correction gives a label or a box")
        box_id = known_id(box_id, "box")
        with self._changing() as db:
            # the photograph held, its size and its share of the site's
            # tally read, at once
            held = db.one("SELECT width, height, %s FROM photographs WHERE id = (SELECT photograph_id FROM boxes "
                          "WHERE id = ? AND removed = 0)%s" % (PHOTOGRAPH_SHARE, db.for_update()), (box_id,))
            if held is None:
                raise NotFound("no box %s" % box_id)
            new_box = inputs.box(box, held[0], held[1]) if box is not None else None
            current = _read_box(db, box_id)
            if current.version != version:
                raise StaleVersion(current)
            reviewed_label, reviewed_box = current.reviewed_label, current.reviewed_box
            if verdict is Verdict.CORRECTED:
                if new_label is not None:
                    reviewed_label = None if new_label == current.label else new_label
                if new_box is not None:
                    reviewed_box = None if new_box == tuple(current.box) else new_box
                action = "move" if new_box is not None else "relabel"
            else:
                action = "accept" if verdict is Verdict.ACCEPTED else "reject"
            if verdict is not Verdict.REJECTED:
                verdict = Verdict.CORRECTED if reviewed_label is not None or reviewed_box is not None \
                    else Verdict.ACCEPTED
            after = {"verdict": verdict.value, "reviewed_label": reviewed_label,
                     "reviewed_box": list(reviewed_box) if reviewed_box else None}
            return self._change_box(db, current, action, after, reviewer, now(), None, share=held[2:])[0]

    def _change_box(self, db: Database, current: ReviewBox, action: str, after: dict[str, Any], reviewer: str,
                    at: str, step: int | None, share: Row | None = None) -> tuple[ReviewBox, int]:
        """Sets the fields of `after` on a box still at its version, and
        writes the history row; the box as it is now, and that row's id.
        `share`: the photograph's share of the site's tally before, when
        it is read already."""
        fields = _box_fields(current)
        before = {key: fields[key] for key in after if fields[key] != after[key] or key == "verdict"}
        after = {key: after[key] for key in before}
        assignments = dict(after)
        if "reviewed_box" in assignments:
            reviewed = assignments.pop("reviewed_box")
            for column, value in zip(("reviewed_left", "reviewed_top", "reviewed_right", "reviewed_bottom"),
                                     reviewed if reviewed is not None else (None,) * 4):
                assignments[column] = value
        columns = ", ".join("%s = ?" % column for column in assignments)
        row = db.one("UPDATE boxes SET %s, version = version + 1, reviewer = ?, changed = ? "
                     "WHERE id = ? AND version = ? AND removed = 0 RETURNING %s" % (columns, _BOX_COLUMNS),
                     list(assignments.values()) + [reviewer, at, current.id, current.version])
        if row is None:
            raise StaleVersion(_read_box(db, current.id))
        _tally(db, current.photograph_id, share)
        change_id = db.insert(
            "INSERT INTO changes (box_id, photograph_id, step, reviewer, at, action, before, after, version) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
            (current.id, current.photograph_id, step, reviewer, at, action, _json(before), _json(after),
             current.version + 1))
        return _box(row), change_id

    def add_box(self, photograph_id: int, label: str, box: Box, reviewer: str) -> ReviewBox:
        """A box the networks missed, drawn by a reviewer (accepted as drawn,
        within the photograph)."""
        label = inputs.label(label)
        reviewer = inputs.reviewer(reviewer)
        photograph_id = known_id(photograph_id, "photograph")
        at = now()
        with self._changing() as db:
            width, height = _hold_photograph(db, photograph_id)
            drawn = inputs.box(box, width, height)
            row = db.one("SELECT COALESCE(MAX(position), -1) + 1 FROM boxes WHERE photograph_id = ?",
                         (photograph_id,))
            assert row is not None
            box_id = db.insert(
                "INSERT INTO boxes (photograph_id, position, origin, label, box_left, box_top, box_right, "
                "box_bottom, verdict, reviewer, changed) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                (photograph_id, int(row[0]), Origin.ADDED.value, label) + drawn
                + (Verdict.ACCEPTED.value, reviewer, at))
            db.insert("INSERT INTO changes (box_id, photograph_id, reviewer, at, action, before, after, version) "
                      "VALUES (?, ?, ?, ?, 'add', NULL, ?, 1)",
                      (box_id, photograph_id, reviewer, at,
                       _json({"label": label, "box": list(drawn), "verdict": Verdict.ACCEPTED.value})))
            _tally(db, photograph_id)
            return _read_box(db, box_id)

    def accept_all(self, photograph_id: int, reviewer: str) -> list[ReviewBox]:
        """Accepts every undecided box of the photograph (one step for undo);
        the boxes it accepted."""
        reviewer = inputs.reviewer(reviewer)
        photograph_id = known_id(photograph_id, "photograph")
        at = now()
        with self._changing() as db:
            _hold_photograph(db, photograph_id)
            rows = db.all("SELECT %s FROM boxes WHERE photograph_id = ? AND removed = 0 AND verdict = ? "
                          "ORDER BY id" % _BOX_COLUMNS, (photograph_id, Verdict.UNDECIDED.value))
            accepted: list[ReviewBox] = []
            step: int | None = None
            for row in rows:
                current = _box(row)
                after = {"verdict": (Verdict.CORRECTED if current.reviewed_label is not None
                                     or current.reviewed_box is not None else Verdict.ACCEPTED).value}
                box, change_id = self._change_box(db, current, "accept", after, reviewer, at, step)
                step = change_id if step is None else step
                accepted.append(box)
            return accepted

    def mark_done(self, photograph_id: int, version: int, reviewer: str, done: bool = True) -> ReviewPhotograph:
        """Marks the photograph done (nothing missing), or no longer done.
        StaleVersion when it is no longer at `version`."""
        version = inputs.version(version)
        reviewer = inputs.reviewer(reviewer)
        done = inputs.done(done)
        photograph_id = known_id(photograph_id, "photograph")
        at = now()
        with self._changing() as db:
            _hold_photograph(db, photograph_id)
            current = self._read_photograph(db, photograph_id)
            if current.version != version:
                raise StaleVersion(current)
            before = {"done_by": current.done_by, "done_at": current.done_at}
            after: dict[str, str | None] = {"done_by": reviewer if done else None, "done_at": at if done else None}
            self._set_done(db, current, after)
            db.insert("INSERT INTO changes (box_id, photograph_id, reviewer, at, action, before, after, version) "
                      "VALUES (NULL, ?, ?, ?, ?, ?, ?, ?)",
                      (photograph_id, reviewer, at, "done" if done else "undone", _json(before), _json(after),
                       current.version + 1))
            return self._read_photograph(db, photograph_id)

    def _set_done(self, db: Database, current: ReviewPhotograph, values: dict[str, Any]) -> None:
        with _site_share(db, current.id):
            changed = db.changed("UPDATE photographs SET done_by = ?, done_at = ?, version = version + 1 "
                                 "WHERE id = ? AND version = ?",
                                 (values["done_by"], values["done_at"], current.id, current.version))
        if changed != 1:
            raise StaleVersion(self._read_photograph(db, current.id))

    def undo(self, reviewer: str) -> Change | None:
        """Takes back the reviewer's last change that is not taken back yet
        (all the boxes of an accept-all at once), as a change "undo" of its
        own; that change (of the last box taken back), or None when there
        is nothing to take back. StaleVersion when what it changed has
        changed since (nothing is taken back then)."""
        reviewer = inputs.reviewer(reviewer)
        at = now()
        with self._changing() as db:
            last = db.one("SELECT COALESCE(step, id) FROM changes WHERE reviewer = ? AND undone_by IS NULL "
                          "AND action IN (%s) ORDER BY id DESC LIMIT 1" % ", ".join("?" * len(UNDOABLE)),
                          (reviewer,) + UNDOABLE)
            if last is None:
                return None
            step = int(last[0])
            held = db.one("SELECT photograph_id FROM changes WHERE id = ?", (step,))
            assert held is not None
            _hold_photograph(db, int(held[0]))
            rows = db.all("SELECT %s FROM changes WHERE (id = ? OR step = ?) AND undone_by IS NULL ORDER BY id DESC"
                          % _CHANGE_COLUMNS, (step, step))
            undone: Change | None = None
            undo_step: int | None = None
            for row in rows:
                change = _change(row)
                undone = self._take_back(db, change, reviewer, at, undo_step)
                undo_step = undone.id if undo_step is None else undo_step
            return undone

    @staticmethod
    def _changed_since(db: Database, change: Change, which: str, key: int, actions: Sequence[str]) -> bool:
        """Whether what `change` changed (`which`, of `key`) is no longer as
        it left it: a later change stands that is not taken back (an undo
        of a later change restores what `change` left)."""
        return db.one("SELECT 1 FROM changes WHERE %s AND id > ? AND undone_by IS NULL AND action IN (%s) LIMIT 1"
                      % (which, ", ".join("?" * len(actions))), (key, change.id) + tuple(actions)) is not None

    def _take_back(self, db: Database, change: Change, reviewer: str, at: str, step: int | None) -> Change:
        if change.box_id is None:
            current = self._read_photograph(db, change.photograph_id)
            if self._changed_since(db, change, "box_id IS NULL AND photograph_id = ?", change.photograph_id,
                                   ("done", "undone", "reload")):
                raise StaleVersion(current)
            assert change.before is not None
            self._set_done(db, current, change.before)
            new_version = current.version + 1
        else:
            box = _read_box(db, change.box_id)
            if self._changed_since(db, change, "box_id = ?", change.box_id, UNDOABLE):
                raise StaleVersion(box)
            if change.action == "add":
                if db.changed("UPDATE boxes SET removed = 1, version = version + 1, reviewer = ?, changed = ? "
                              "WHERE id = ? AND version = ?", (reviewer, at, box.id, box.version)) != 1:
                    raise StaleVersion(_read_box(db, box.id))
            else:
                assert change.before is not None
                values = dict(change.before)
                columns = []
                parameters: list[Any] = []
                for key, value in values.items():
                    if key == "reviewed_box":
                        columns += ["reviewed_left", "reviewed_top", "reviewed_right", "reviewed_bottom"]
                        parameters += list(value) if value is not None else [None] * 4
                    else:
                        columns.append(key)
                        parameters.append(value)
                if db.changed("UPDATE boxes SET %s, version = version + 1, reviewer = ?, changed = ? "
                              "WHERE id = ? AND version = ? AND removed = 0"
                              % ", ".join("%s = ?" % column for column in columns),
                              parameters + [reviewer, at, box.id, box.version]) != 1:
                    raise StaleVersion(_read_box(db, box.id))
            new_version = box.version + 1
            _tally(db, box.photograph_id)
        undo_id = db.insert(
            "INSERT INTO changes (box_id, photograph_id, step, reviewer, at, action, before, after, version) "
            "VALUES (?, ?, ?, ?, ?, 'undo', ?, ?, ?)",
            (change.box_id, change.photograph_id, step, reviewer, at, _json(change.after), _json(change.before),
             new_version))
        db.execute("UPDATE changes SET undone_by = ? WHERE id = ?", (undo_id, change.id))
        row = db.one("SELECT %s FROM changes WHERE id = ?" % _CHANGE_COLUMNS, (undo_id,))
        assert row is not None
        return _change(row)


def _hold_photograph(db: Database, photograph_id: int) -> tuple[int | None, int | None]:
    """Inside a change: holds the photograph until the change ends, so that
    the changes of one photograph's boxes come one after the other (each
    counts the boxes as the one before left them); its width and height.
    NotFound when there is no such photograph."""
    row = db.one("SELECT width, height FROM photographs WHERE id = ?" + db.for_update(), (photograph_id,))
    if row is None:
        raise NotFound("no photograph %s" % photograph_id)
    return row[0], row[1]


def _tally(db: Database, photograph_id: int, before: Row | None = None) -> None:
    """Counts the photograph's boxes again (the site's tally in step);
    `before`: the photograph's share of the tally as it stands, when it is
    read already."""
    if before is None:
        before = _share(db, photograph_id)
    after = db.one(_TALLY + " WHERE id = ? RETURNING " + PHOTOGRAPH_SHARE,
                   (Verdict.UNDECIDED.value, Verdict.UNDECIDED.value, photograph_id))
    _add_to_site(db, photograph_id, before, after)


@contextlib.contextmanager
def _site_share(db: Database, photograph_id: int) -> Iterator[None]:
    """Around a change of a photograph's row, inside its transaction: the
    site's tally takes the difference the change made to the photograph's
    share of it."""
    before = _share(db, photograph_id)
    yield
    _add_to_site(db, photograph_id, before, _share(db, photograph_id))


def _share(db: Database, photograph_id: int) -> Row | None:
    return db.one("SELECT %s FROM photographs WHERE id = ?" % PHOTOGRAPH_SHARE, (photograph_id,))


def _add_to_site(db: Database, photograph_id: int, before: Row | None, after: Row | None) -> None:
    nothing = (0,) * len(SITE_TALLY)
    difference = [int(new) - int(old) for old, new in zip(before or nothing, after or nothing)]
    if any(difference):
        db.execute("UPDATE site_tally SET %s WHERE part = ?"
                   % ", ".join("%s = %s + ?" % (column, column) for column in SITE_TALLY),
                   difference + [photograph_id % TALLY_PARTS])


def _label_order(counts: dict[str, int]) -> list[str]:
    return [label for label in LABELS if label in counts] + sorted(set(counts) - set(LABELS))


def _plain(value: Any) -> Any:
    """A value read back as loading compares it (a BLOB as bytes)."""
    return bytes(value) if isinstance(value, memoryview) else value


def _prefixed(columns: str, table: str) -> str:
    return ", ".join("%s.%s" % (table, column.strip()) for column in columns.split(","))


def _relative(path: str, folder: str | None) -> str:
    if folder and path.startswith(folder.rstrip(os.sep) + os.sep):
        return path[len(folder.rstrip(os.sep)) + 1:]
    return path


def _box(row: Row) -> ReviewBox:
    return ReviewBox(
        id=int(row[0]), photograph_id=int(row[1]), origin=Origin(row[2]), label=row[3], score=row[4],
        score_text=row[5], box=(row[6], row[7], row[8], row[9]), verdict=Verdict(row[10]),
        reviewed_label=row[11], reviewed_box=_box_or_none(row[12:16]), version=int(row[16]), reviewer=row[17],
        changed=row[18], earlier=bool(row[19]))


def _box_fields(box: ReviewBox) -> dict[str, Any]:
    """The fields of a box a change sets, as its history writes them."""
    return {"verdict": box.verdict.value, "reviewed_label": box.reviewed_label,
            "reviewed_box": list(box.reviewed_box) if box.reviewed_box is not None else None}


def _read_box(db: Database, box_id: int) -> ReviewBox:
    row = db.one("SELECT %s FROM boxes WHERE id = ? AND removed = 0" % _BOX_COLUMNS, (box_id,))
    if row is None:
        raise NotFound("no box %s" % box_id)
    return _box(row)


def _change(row: Row) -> Change:
    return Change(id=int(row[0]), box_id=None if row[1] is None else int(row[1]), photograph_id=int(row[2]),
                  reviewer=row[3], at=row[4], action=row[5], before=_unjson(row[6]), after=_unjson(row[7]))
