"""A real PostgreSQL server for a test session (tools/talvaro_dev/postgres.py),
and the review's two databases as one fixture:

- `postgres_url`: a fresh, empty database on the session's server, per test;
- `database`: what Store.open and talvaro-review --database take, once per
  database: None (SQLite, the file in the summary folder) and a
  postgresql:// URL (a fresh database on the session's server).

A suite's conftest imports the fixtures it uses
(`from support.postgres import database, postgres_server, postgres_url`).
"""

import itertools

import pytest

from talvaro_dev import postgres

SQLITE, POSTGRESQL = "sqlite", "postgresql"
_names = itertools.count(1)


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
