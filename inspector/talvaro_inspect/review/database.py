"""The review's one way to its database: a connection to SQLite (sqlite3)
or PostgreSQL (psycopg 3) behind one small type. Statements are written
once, with `?` for each parameter; the differences between the two
databases are here and nowhere else: the placeholders, the column types of
the schema, how a transaction takes the right to write, and the settings a
connection starts with.

SQLite runs in WAL mode with foreign keys on and `synchronous=FULL`, so a
change is on disk once its transaction has committed (a process killed
after that loses nothing of it); a second process waits for the first's
transaction (the busy timeout) rather than failing. Its file is the
review's own: a name that is a link, or anything but a regular file, is
refused, and a transaction that may write first checks that the name
still holds the file opened (one removed or replaced under a running
server would take changes nobody ever sees again): once it does not,
every later one is refused with that reason.

Every failure of either database (a full disk, a server gone, a file
that is no database) comes out as DatabaseError, saying in one sentence
what failed; `full` tells a full disk apart.
"""

from __future__ import annotations

import contextlib
import errno
import os
import sqlite3
import stat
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

# What a SQLite file no longer at its name is said to be (its path).
GONE = "the review's database %s was removed or replaced while the review ran"


class DatabaseError(InspectError):
    """A database that cannot be opened or used; `full`: for want of room
    on its disk."""

    def __init__(self, message: str, full: bool = False):
        super().__init__(message)
        self.full = full


def _is_full(exc: BaseException) -> bool:
    """Whether a database's failure is a full disk (SQLite's SQLITE_FULL,
    PostgreSQL's disk_full, or the system's ENOSPC and EDQUOT)."""
    if getattr(exc, "sqlite_errorcode", None) == getattr(sqlite3, "SQLITE_FULL", 13):
        return True
    if getattr(exc, "sqlstate", None) == "53100":
        return True
    return isinstance(exc, OSError) and exc.errno in (errno.ENOSPC, errno.EDQUOT)


def _identity(path: str) -> tuple[int, int] | None:
    """The file `path` names itself (a link not followed): (device, inode),
    or None when there is none."""
    try:
        status = os.lstat(path)
    except FileNotFoundError:
        return None
    return status.st_dev, status.st_ino


class _Cursor(Protocol):
    rowcount: int

    def fetchone(self) -> Optional[Row]: ...

    def fetchall(self) -> list[Any]: ...


class Database:
    """One connection, to SQLite or to PostgreSQL. Every statement runs
    inside `transaction()` or on its own (committed as it runs); one
    thread at a time uses the connection (the caller holds `lock` around
    what must not interleave: a transaction and its statements)."""

    def __init__(self, dialect: str, connection: Any, where: str, url: str | None = None,
                 identity: tuple[int, int] | None = None):
        self.dialect = dialect
        self.connection = connection
        self.where = where            # the file or the server, for messages
        self.url = url                # a PostgreSQL server's, to connect again
        self.identity = identity      # SQLite's: the file opened (device, inode)
        self.gone: str | None = None  # why no change is stored any more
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
        before = _own_file(path)
        try:
            # autocommit (isolation_level None): the transactions are ours
            connection = sqlite3.connect(path, timeout=BUSY_TIMEOUT_SECONDS, isolation_level=None,
                                         check_same_thread=False)
        except sqlite3.Error as exc:
            raise DatabaseError("the review's database %s cannot be opened: %s" % (path, exc)) from None
        try:
            identity = _own_file(path)
            if identity is None or before not in (None, identity):
                raise DatabaseError("the review's database %s was replaced while it was opened" % path)
            connection.execute("PRAGMA busy_timeout = %d" % (BUSY_TIMEOUT_SECONDS * 1000))
            connection.execute("PRAGMA synchronous = FULL")
            connection.execute("PRAGMA foreign_keys = ON")
        except sqlite3.Error as exc:
            connection.close()
            raise DatabaseError("the review's database %s cannot be used: %s" % (path, exc),
                                _is_full(exc)) from None
        except DatabaseError:
            connection.close()
            raise
        return cls(SQLITE, connection, path, identity=identity)

    @classmethod
    def open_postgresql(cls, url: str) -> Database:
        import psycopg  # only a review kept in PostgreSQL needs it

        try:
            connection = psycopg.connect(url, autocommit=True)
        except psycopg.Error as exc:
            raise DatabaseError("the review's database %s cannot be reached: %s"
                                % (_without_password(url), str(exc).strip())) from None
        return cls(POSTGRESQL, connection, _without_password(url), url)

    def check_whole(self) -> None:
        """DatabaseError when a SQLite file is damaged (its pages read
        through once: PRAGMA quick_check), before anything is written."""
        if self.dialect == SQLITE:
            problems = [str(row[0]) for row in self.all("PRAGMA quick_check(3)")]
            if problems != ["ok"]:
                raise DatabaseError("the review's database %s is damaged: %s" % (self.where, "; ".join(problems)))

    def settle(self) -> None:
        """Once the file is known to be the review's: SQLite kept in WAL
        mode (which rewrites its header, so never before)."""
        if self.dialect == SQLITE:
            mode = self.one("PRAGMA journal_mode = WAL")
            if not mode or str(mode[0]).lower() != "wal":
                raise DatabaseError("the review's database %s cannot be kept in WAL mode" % self.where)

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
                                    % (self.where, " ".join(str(exc).split()))) from None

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
        with self.lock, self.failures():
            self._connected()
            cursor: _Cursor = self.connection.execute(self.sql(statement), tuple(parameters))
            return cursor

    def _read_at_once(self, statement: str, parameters: Sequence[Any]) -> _Cursor:
        """execute(), for a result read before the next statement."""
        if self._cursor is None:
            return self.execute(statement, parameters)
        with self.failures():
            self._connected()
            cursor: _Cursor = self._cursor.execute(self.sql(statement), tuple(parameters))
            return cursor

    def execute_schema(self, statement: str) -> None:
        """A statement of the schema, its column types (`{id}`, ...) filled in."""
        self.execute(statement.format(**COLUMN_TYPES[self.dialect]))

    def executemany(self, statement: str, rows: Iterable[Sequence[Any]]) -> None:
        with self.lock, self.failures():
            if self.dialect == SQLITE:
                self.connection.executemany(self.sql(statement), rows)
            else:
                with self.connection.cursor() as cursor:
                    cursor.executemany(self.sql(statement), list(rows))

    def all(self, statement: str, parameters: Sequence[Any] = ()) -> list[Row]:
        with self.lock:   # SQLite's rows come as they are fetched
            cursor = self._read_at_once(statement, parameters)
            with self.failures():
                return cursor.fetchall()

    def one(self, statement: str, parameters: Sequence[Any] = ()) -> Row | None:
        with self.lock:
            cursor = self._read_at_once(statement, parameters)
            with self.failures():
                return cursor.fetchone()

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
        processes never both read and then both want to write. A SQLite
        file no longer at its name takes no transaction (check_still_there)."""
        with self.lock, self.failures():
            if self._in_transaction:
                raise RuntimeError("a transaction inside a transaction")
            self._connected()
            self._in_transaction = True
            try:
                if self.dialect == SQLITE:
                    with self._sqlite_transaction():
                        self.check_still_there()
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
        with self.lock, self.failures():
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

    def tables(self) -> list[str]:
        """The names of the tables the database holds (PostgreSQL: in its
        current schema)."""
        if self.dialect == SQLITE:
            rows = self.all("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'")
        else:
            rows = self.all("SELECT table_name FROM information_schema.tables WHERE table_schema = current_schema()")
        return sorted(str(row[0]) for row in rows)

    # -- failures -----------------------------------------------------------

    @contextlib.contextmanager
    def failures(self) -> Iterator[None]:
        """The database's own failures in the block as DatabaseError."""
        try:
            yield
        except DatabaseError:
            raise
        except Exception as exc:
            if not isinstance(exc, self._driver_errors()):
                raise
            raise DatabaseError("the review's database %s %s: %s" % (
                self.where, "cannot be reached" if self.dialect == POSTGRESQL and self.connection.broken
                else "failed", " ".join(str(exc).split()) or type(exc).__name__), _is_full(exc)) from None

    def _driver_errors(self) -> tuple[type[BaseException], ...]:
        if self.dialect == SQLITE:
            return (sqlite3.Error, OSError)
        import psycopg

        return (psycopg.Error, OSError)

    def moved_away(self) -> bool:
        """Whether the SQLite file opened is no longer at its name (removed,
        or replaced); False for PostgreSQL."""
        if self.identity is None:
            return False
        try:
            return _identity(self.where) != self.identity
        except OSError:
            return True

    def check_still_there(self) -> None:
        """DatabaseError, now and for every later change, once the SQLite
        file opened is no longer at its name."""
        if self.gone is None and self.moved_away():
            self.gone = "%s: no change is stored any more (start talvaro-review again)" % (GONE % self.where)
        if self.gone is not None:
            raise DatabaseError(self.gone)


def _own_file(path: str) -> tuple[int, int] | None:
    """The identity of the SQLite file at `path` (None: none there yet);
    DatabaseError when the name is a link or names anything but a regular
    file."""
    try:
        status = os.lstat(path)
    except FileNotFoundError:
        return None
    except OSError as exc:
        raise DatabaseError("the review's database %s cannot be opened: %s" % (path, exc.strerror or exc)) from None
    if stat.S_ISLNK(status.st_mode):
        raise DatabaseError("the review's database %s is a symbolic link: the review keeps its own file there, "
                            "and writes into no other" % path)
    if not stat.S_ISREG(status.st_mode):
        raise DatabaseError("the review's database %s is not a regular file" % path)
    return status.st_dev, status.st_ino


def _without_password(url: str) -> str:
    """A database URL as it may be printed: without its password."""
    scheme, sep, rest = url.partition("://")
    credentials, at, host = rest.rpartition("@")
    if not at or ":" not in credentials:
        return url
    return "%s%s%s:***@%s" % (scheme, sep, credentials.split(":", 1)[0], host)
