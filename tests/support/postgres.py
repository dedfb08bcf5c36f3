"""A real PostgreSQL server for a test session (tools/talvaro_dev/postgres.py),
and the review's two databases as one fixture:

- `postgres_url`: a fresh, empty database on the session's server, per test;
- `database`: what Store.open and talvaro-review --database take, once per
  database: None (SQLite, the file in the summary folder) and a
  postgresql:// URL (a fresh database on the session's server);
- `wait_until_one_waits_for_a_lock`: for the tests that hold a row from a
  connection of their own and let the code under test wait for it.

A suite's conftest imports the fixtures it uses
(`from support.postgres import database, postgres_server, postgres_url`).
"""

import itertools
import time

import pytest

from talvaro_dev import postgres

SQLITE, POSTGRESQL = "sqlite", "postgresql"
_names = itertools.count(1)
LOCK_SECONDS = 60  # for the waiter to reach the lock: generous, never a measure


def wait_until_one_waits_for_a_lock(connection, waiter, what):
    """Returns once a transaction of `connection`'s database waits for a
    lock; fails, saying that `what` did not wait, if the thread `waiter`
    ends first or LOCK_SECONDS pass."""
    deadline = time.monotonic() + LOCK_SECONDS
    while not connection.execute("SELECT 1 FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND "
                                 "datname = current_database()").fetchone():
        assert waiter.is_alive() and time.monotonic() < deadline, "%s did not wait" % what
        time.sleep(0.05)


@pytest.fixture(scope="session")
def postgres_server():
    """The session's PostgreSQL server, started on first use."""
    why = postgres.unavailable()
    if why:
        pytest.skip(why)
    server = postgres.PostgresServer(postgres.FAST).start()
    try:
        yield server
    finally:
        server.stop()


@pytest.fixture()
def postgres_url(postgres_server):
    return postgres_server.create_database("review_%d" % next(_names))


@pytest.fixture(params=[SQLITE, POSTGRESQL])
def database(request):
    """None for SQLite, else the URL of a fresh PostgreSQL database."""
    if request.param == SQLITE:
        return None
    return request.getfixturevalue("postgres_url")
