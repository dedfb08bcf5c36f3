"""The review's tables, and how a database comes to hold them: migrations,
each a list of statements, from the first version on. A database records
the version it has reached in `schema_version`; opening it runs the
migrations it lacks, in one transaction.

The statements are written once for both databases: `?` for each
parameter, and the names in braces (`{id}`, `{ref}`, `{blob}`, `{real}`)
for the column types that differ (database.COLUMN_TYPES says how).

Paths (of a photograph, of a video) are kept as their UTF-8 bytes (lone
surrogates, the undecodable bytes of a name, included), so that each is
stored exactly as the summary gives it.
"""

from __future__ import annotations

from talvaro_inspect.results.summary import FAILED

# The version table is made before any migration runs: it says how many
# of MIGRATIONS a database has been through.
VERSION_TABLE = "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)"

# The site's tally: its columns, each with what a photograph adds to it (as
# SQL on a row of photographs). Failed photographs, which have nothing to
# review, add to `failed` only; a photograph is done once signed off
# (marked done with no box undecided), in progress while not signed off
# but marked done or with a box decided or drawn. It is kept in
# TALLY_PARTS rows, a photograph counted in the row of its id modulo
# TALLY_PARTS (the site's is their sum), so that on PostgreSQL, where the
# workers store their changes side by side, the changes of different
# photographs seldom wait for one row (a change holds its row until it
# commits).
Tally = tuple[tuple[str, str], ...]
TALLY_PARTS = 16


def _to_review(counted: str) -> str:
    return "CASE WHEN status <> '%s' THEN %s ELSE 0 END" % (FAILED, counted)


_SIGNED_OFF = "done_at IS NOT NULL AND undecided = 0"
TALLY: Tally = (
    ("photographs", _to_review("1")),
    ("done", _to_review("CASE WHEN %s THEN 1 ELSE 0 END" % _SIGNED_OFF)),
    ("in_progress", _to_review("CASE WHEN NOT (%s) AND (done_at IS NOT NULL OR decided > 0) THEN 1 ELSE 0 END"
                               % _SIGNED_OFF)),
    ("boxes", _to_review("undecided + decided")),
    ("decided", _to_review("decided")),
    ("failed", "CASE WHEN status = '%s' THEN 1 ELSE 0 END" % FAILED),
)
# The tally as versions 3 and 4 of the schema kept it: no failed
# photographs counted, and done every photograph marked done.
TALLY_4: Tally = (
    ("photographs", _to_review("1")),
    ("done", _to_review("CASE WHEN done_at IS NOT NULL THEN 1 ELSE 0 END")),
    ("in_progress", _to_review("CASE WHEN done_at IS NULL AND decided > 0 THEN 1 ELSE 0 END")),
    ("boxes", _to_review("undecided + decided")),
    ("decided", _to_review("decided")),
)
SITE_TALLY = tuple(column for column, _ in TALLY)
# A photograph's share of the tally, as SQL on its row.
PHOTOGRAPH_SHARE = ", ".join(share for _, share in TALLY)


def site_recount(parts: int, tally: Tally = TALLY) -> str:
    """The tally of `parts` rows counted again from every photograph."""
    return "UPDATE site_tally SET (%s) = (SELECT %s FROM photographs WHERE id %% %d = site_tally.part)" % (
        ", ".join(column for column, _ in tally), ", ".join("COALESCE(SUM(%s), 0)" % share for _, share in tally),
        parts)


def tally_rows(parts: range, tally: Tally) -> str:
    return "INSERT INTO site_tally (part, %s) VALUES %s" % (
        ", ".join(column for column, _ in tally),
        ", ".join("(%d, %s)" % (part, ", ".join("0" for _ in tally)) for part in parts))


SITE_RECOUNT = site_recount(TALLY_PARTS)

MIGRATIONS: tuple[tuple[str, ...], ...] = (
    # 1: the photographs of the site, their boxes, and the history of every change
    (
        """CREATE TABLE photographs (
            id {id},
            path {blob} NOT NULL UNIQUE,
            position INTEGER NOT NULL,
            video {blob},
            time {real},
            status TEXT NOT NULL,
            failure TEXT,
            damaged TEXT,
            width INTEGER,
            height INTEGER,
            networks_sha256 TEXT,
            predictions_sha256 TEXT NOT NULL,
            done_by TEXT,
            done_at TEXT,
            version INTEGER NOT NULL DEFAULT 1
        )""",
        """CREATE TABLE boxes (
            id {id},
            photograph_id {ref} NOT NULL REFERENCES photographs (id),
            position INTEGER NOT NULL,
            origin TEXT NOT NULL,
            label TEXT NOT NULL,
            score {real},
            score_text TEXT,
            box_left {real} NOT NULL,
            box_top {real} NOT NULL,
            box_right {real} NOT NULL,
            box_bottom {real} NOT NULL,
            verdict TEXT NOT NULL,
            reviewed_label TEXT,
            reviewed_left {real},
            reviewed_top {real},
            reviewed_right {real},
            reviewed_bottom {real},
            version INTEGER NOT NULL DEFAULT 1,
            reviewer TEXT,
            changed TEXT,
            earlier INTEGER NOT NULL DEFAULT 0,
            removed INTEGER NOT NULL DEFAULT 0
        )""",
        """CREATE TABLE changes (
            id {id},
            box_id {ref} REFERENCES boxes (id),
            photograph_id {ref} NOT NULL REFERENCES photographs (id),
            step {ref},
            reviewer TEXT NOT NULL,
            at TEXT NOT NULL,
            action TEXT NOT NULL,
            before TEXT,
            after TEXT,
            version INTEGER,
            undone_by {ref} REFERENCES changes (id)
        )""",
    ),
    # 2: what the page asks for at every step found without reading whole
    # tables: each photograph's tally of undecided and decided boxes (kept
    # with every change), and the indexes for a photograph's boxes, a
    # reviewer's last change, the changes of a box or a photograph
    (
        "ALTER TABLE photographs ADD COLUMN undecided INTEGER NOT NULL DEFAULT 0",
        "ALTER TABLE photographs ADD COLUMN decided INTEGER NOT NULL DEFAULT 0",
        """UPDATE photographs SET
            undecided = (SELECT COUNT(*) FROM boxes b WHERE b.photograph_id = photographs.id AND b.removed = 0
                         AND b.verdict = 'undecided'),
            decided = (SELECT COUNT(*) FROM boxes b WHERE b.photograph_id = photographs.id AND b.removed = 0
                       AND b.verdict <> 'undecided')""",
        "CREATE INDEX boxes_of_photograph ON boxes (photograph_id, removed, verdict)",
        "CREATE INDEX changes_of_reviewer ON changes (reviewer, undone_by, id)",
        "CREATE INDEX changes_of_box ON changes (box_id)",
        "CREATE INDEX changes_of_photograph ON changes (photograph_id)",
        "CREATE INDEX photographs_in_order ON photographs (position)",
    ),
    # 3: the site's progress without reading every photograph: one row that
    # every change keeps in step with the photographs' own tallies
    (
        """CREATE TABLE site_tally (
            part INTEGER NOT NULL PRIMARY KEY,
            photographs INTEGER NOT NULL,
            done INTEGER NOT NULL,
            in_progress INTEGER NOT NULL,
            boxes INTEGER NOT NULL,
            decided INTEGER NOT NULL
        )""",
        tally_rows(range(1), TALLY_4),
        site_recount(1, TALLY_4),
    ),
    # 4: the tally in TALLY_PARTS rows
    (
        tally_rows(range(1, TALLY_PARTS), TALLY_4),
        site_recount(TALLY_PARTS, TALLY_4),
    ),
    # 5: the failed photographs counted, and done only what is signed off
    (
        "ALTER TABLE site_tally ADD COLUMN failed INTEGER NOT NULL DEFAULT 0",
        SITE_RECOUNT,
    ),
)

# The version a database has once every migration ran.
SCHEMA_VERSION = len(MIGRATIONS)
