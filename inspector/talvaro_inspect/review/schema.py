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

# The version table is made before any migration runs: it says how many
# of MIGRATIONS a database has been through.
VERSION_TABLE = "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)"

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
)

# The version a database has once every migration ran.
SCHEMA_VERSION = len(MIGRATIONS)
