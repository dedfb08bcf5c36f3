"""The review's one way to its database: a connection to SQLite (sqlite3)
or PostgreSQL (psycopg 3) behind one small type. Statements are written
once, with `?` for each parameter; the differences between the two
databases are here and nowhere else: the placeholders, the column types of
the schema, how a transaction takes the right to write, and the settings a
connection starts with.

SQLite runs in WAL mode with foreign keys on and `synchronous=FULL`, so a
change is on disk once its transaction has committed (a process killed
after that loses nothing of it); a second process waits for the first's
transaction (the busy timeout) rather than failing.
"""

from __future__ import annotations

import contextlib
import sqlite3
import threading
from collections.abc import Iterable, Iterator, Sequence
from typing import Any, Optional, Protocol

from talvaro_inspect.errors import InspectError

SQLITE, POSTGRESQL = "sqlite", "postgresql"
POSTGRESQL_SCHEMES = ("postgresql://", "postgres://")

# How long a connection waits for another's transaction before giving up.
BUSY_TIMEOUT_SECONDS = 60

# The column types the schema names in braces, per database.
COLUMN_TYPES = {
    SQLITE: {"id": "INTEGER PRIMARY KEY", "ref": "INTEGER", "blob": "BLOB", "real": "REAL"},
    POSTGRESQL: {"id": "BIGSERIAL PRIMARY KEY", "ref": "BIGINT", "blob": "BYTEA", "real": "DOUBLE PRECISION"},
}

# The key of the lock a PostgreSQL transaction takes before it changes the
# schema (two servers opening one database at once migrate it once).
MIGRATION_LOCK = 0x7A1FA0

Row = Sequence[Any]


class DatabaseError(InspectError):
    """A database that cannot be opened or used."""


class _Cursor(Protocol):
    rowcount: int

    def fetchone(self) -> Optional[Row]: ...

    def fetchall(self) -> list[Any]: ...


class Database:
    """One connection, to SQLite or to PostgreSQL. Every statement runs
    inside `transaction()` or on its own (committed as it runs); one
    thread at a time uses the connection (the caller holds `lock` around
    what must not interleave: a transaction and its statements)."""

    def __init__(self, dialect: str, connection: Any, where: str, url: str | None = None):
        self.dialect = dialect
        self.connection = connection
        self.where = where            # the file or the server, for messages
        self.url = url                # a PostgreSQL server's, to connect again
        self.lock = threading.RLock()
        self._in_transaction = False
        self._statements: dict[str, str] = {}
        # PostgreSQL's results of one(), all() and changed() come through one
        # cursor, read before its next statement (a new cursor a statement
        # costs psycopg as much again as the statement)
        self._cursor = connection.cursor() if dialect == POSTGRESQL else None

    # -- opening ------------------------------------------------------------

    @classmethod
    def open(cls, where: str) -> Database:
        """A PostgreSQL database for a postgresql:// URL, else the SQLite
        file `where` (made when there is none)."""
        if where.startswith(POSTGRESQL_SCHEMES):
            return cls.open_postgresql(where)
        return cls.open_sqlite(where)

    @classmethod
    def open_sqlite(cls, path: str) -> Database:
        try:
            # autocommit (isolation_level None): the transactions are ours
            connection = sqlite3.connect(path, timeout=BUSY_TIMEOUT_SECONDS, isolation_level=None,
                                         check_same_thread=False)
        except sqlite3.Error as exc:
            raise DatabaseError("the review's database %s cannot be opened: %s" % (path, exc)) from None
        try:
            connection.execute("PRAGMA busy_timeout = %d" % (BUSY_TIMEOUT_SECONDS * 1000))
            mode = connection.execute("PRAGMA journal_mode = WAL").fetchone()
            if not mode or str(mode[0]).lower() != "wal":
                raise DatabaseError("the review's database %s cannot be kept in WAL mode" % path)
            connection.execute("PRAGMA synchronous = FULL")
            connection.execute("PRAGMA foreign_keys = ON")
        except sqlite3.Error as exc:
            connection.close()
            raise DatabaseError("the review's database %s cannot be used: %s" % (path, exc)) from None
        except DatabaseError:
            connection.close()
            raise
        return cls(SQLITE, connection, path)

    @classmethod
    def open_postgresql(cls, url: str) -> Database:
        import psycopg  # only a review kept in PostgreSQL needs it

        try:
            connection = psycopg.connect(url, autocommit=True)
        except psycopg.Error as exc:
            raise DatabaseError("the review's database %s cannot be reached: %s"
                                % (_without_password(url), str(exc).strip())) from None
        return cls(POSTGRESQL, connection, _without_password(url), url)

    def _connected(self) -> None:
        """Between transactions: a PostgreSQL connection that broke (the
        server restarted, the connection was cut) is made again, so that
        one request fails with it, not every one after."""
        if self.url is not None and not self._in_transaction and self.connection.broken:
            import psycopg

            try:
                self.connection = psycopg.connect(self.url, autocommit=True)
                self._cursor = self.connection.cursor()
            except psycopg.Error as exc:
                raise DatabaseError("the review's database %s cannot be reached: %s"
                                    % (self.where, str(exc).strip())) from None

    def close(self) -> None:
        with self.lock:
            self.connection.close()

    # -- statements ---------------------------------------------------------

    def sql(self, statement: str) -> str:
        """`statement` as this database takes it: its `?` placeholders as
        psycopg's `%s`."""
        if self.dialect == SQLITE:
            return statement
        converted = self._statements.get(statement)
        if converted is None:
            converted = self._statements[statement] = statement.replace("%", "%%").replace("?", "%s")
        return converted

    def execute(self, statement: str, parameters: Sequence[Any] = ()) -> _Cursor:
        with self.lock:
            self._connected()
            cursor: _Cursor = self.connection.execute(self.sql(statement), tuple(parameters))
            return cursor

    def _read_at_once(self, statement: str, parameters: Sequence[Any]) -> _Cursor:
        """execute(), for a result read before the next statement."""
        if self._cursor is None:
            return self.execute(statement, parameters)
        self._connected()
        cursor: _Cursor = self._cursor.execute(self.sql(statement), tuple(parameters))
        return cursor

    def execute_schema(self, statement: str) -> None:
        """A statement of the schema, its column types (`{id}`, ...) filled in."""
        self.execute(statement.format(**COLUMN_TYPES[self.dialect]))

    def executemany(self, statement: str, rows: Iterable[Sequence[Any]]) -> None:
        with self.lock:
            if self.dialect == SQLITE:
                self.connection.executemany(self.sql(statement), rows)
            else:
                with self.connection.cursor() as cursor:
                    cursor.executemany(self.sql(statement), list(rows))

    def all(self, statement: str, parameters: Sequence[Any] = ()) -> list[Row]:
        with self.lock:   # SQLite's rows come as they are fetched
            return self._read_at_once(statement, parameters).fetchall()

    def one(self, statement: str, parameters: Sequence[Any] = ()) -> Row | None:
        with self.lock:
            return self._read_at_once(statement, parameters).fetchone()

    def insert(self, statement: str, parameters: Sequence[Any] = ()) -> int:
        """Runs an INSERT of one row; the id the row was given."""
        row = self.one(statement + " RETURNING id", parameters)
        assert row is not None
        return int(row[0])

    def changed(self, statement: str, parameters: Sequence[Any] = ()) -> int:
        """Runs an UPDATE or DELETE; how many rows it changed."""
        with self.lock:
            return int(self._read_at_once(statement, parameters).rowcount)

    # -- transactions -------------------------------------------------------

    @contextlib.contextmanager
    def transaction(self) -> Iterator[Database]:
        """One transaction that may write: all of it is stored, or nothing
        (an exception rolls it back). It holds `lock` throughout; SQLite's
        takes the right to write at its start (BEGIN IMMEDIATE), so two
        processes never both read and then both want to write."""
        with self.lock:
            if self._in_transaction:
                raise RuntimeError("a transaction inside a transaction")
            self._connected()
            self._in_transaction = True
            try:
                if self.dialect == SQLITE:
                    with self._sqlite_transaction():
                        yield self
                else:
                    with self.connection.transaction():
                        yield self
            finally:
                self._in_transaction = False

    @contextlib.contextmanager
    def _sqlite_transaction(self) -> Iterator[None]:
        self.connection.execute("BEGIN IMMEDIATE")
        try:
            yield
            self.connection.execute("COMMIT")
        except BaseException:
            # SQLite ends some on its own (a commit that found the disk
            # full); others (a commit that found the database busy) are
            # still open, and are rolled back here
            if self.connection.in_transaction:
                self.connection.execute("ROLLBACK")
            raise

    @contextlib.contextmanager
    def snapshot(self) -> Iterator[Database]:
        """Reads that see one state of the database (none of them sees a
        change that another made between them)."""
        with self.lock:
            if self._in_transaction:
                yield self
                return
            self._connected()
            # one statement to start it (a round trip fewer to a server)
            self.connection.execute("BEGIN" if self.dialect == SQLITE
                                    else "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY")
            self._in_transaction = True
            try:
                yield self
            except BaseException:
                with contextlib.suppress(Exception):   # a connection that broke ends it anyway
                    self.connection.execute("ROLLBACK")
                raise
            else:
                self.connection.execute("COMMIT")
            finally:
                self._in_transaction = False

    def lock_schema(self) -> None:
        """Inside a transaction: waits until no other transaction changes
        the schema (SQLite's BEGIN IMMEDIATE already has)."""
        if self.dialect == POSTGRESQL:
            self.execute("SELECT pg_advisory_xact_lock(?)", (MIGRATION_LOCK,))

    def hold_table(self, table: str) -> None:
        """Inside a transaction: holds `table` against every other change
        until the transaction ends (others may still read it); SQLite's
        BEGIN IMMEDIATE already holds the whole database."""
        if self.dialect == POSTGRESQL:
            self.execute("LOCK TABLE %s IN EXCLUSIVE MODE" % table)

    def for_update(self) -> str:
        """What ends a SELECT that, inside a transaction, holds the rows it
        reads until the transaction ends (SQLite's BEGIN IMMEDIATE already
        holds the whole database)."""
        return " FOR UPDATE" if self.dialect == POSTGRESQL else ""

    def has_table(self, name: str) -> bool:
        if self.dialect == SQLITE:
            row = self.one("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", (name,))
        else:
            row = self.one("SELECT 1 FROM information_schema.tables WHERE table_schema = current_schema() "
                           "AND table_name = ?", (name,))
        return row is not None


def _without_password(url: str) -> str:
    """A database URL as it may be printed: without its password."""
    scheme, sep, rest = url.partition("://")
    credentials, at, host = rest.rpartition("@")
    if not at or ":" not in credentials:
        return url
    return "%s%s%s:***@%s" % (scheme, sep, credentials.split(":", 1)[0], host)
