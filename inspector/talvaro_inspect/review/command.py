"""talvaro-review SUMMARY_DIR: the review of a finished batch, served in
the browser; or, with --export, the reviewed truth written and nothing
served.

The summary folder's summary.json is loaded into the store (SQLite in
the folder, or --database postgresql://...), the address is taken (a
free port by default) and printed as the one line to open, and the app
is served until Ctrl-C or SIGTERM, which end it cleanly: the answers in
progress finished, the store closed, exit status 0.

With --reviewers FILE each reviewer has a token of their own, and
--add-reviewer NAME adds one to the file (printing the token) and exits.

Exit status (errors.ExitStatus): 0 stopped cleanly, the export written,
or a reviewer added; 1 the export could not be written; 2 a wrong
command line, a folder without a summary the tool wrote, a token or
reviewers file that cannot be used, an address that cannot be listened
on (a port in use); 3 a database that cannot be opened or used, or that
was removed or replaced while the review ran; 130 stopped (Ctrl-C,
SIGTERM) before the review was served.
"""

from __future__ import annotations

import argparse
import contextlib
import os
import re
import signal
import socket
import stat
import string
import sys
from collections.abc import Sequence
from dataclasses import dataclass

from talvaro_inspect import __version__
from talvaro_inspect.atomic_file import replace_atomically
from talvaro_inspect.errors import ExitStatus, ExportError, InspectError
from talvaro_inspect.regular_file import open_regular
from talvaro_inspect.results.exports import LEFT_OUT, parse_formats
from talvaro_inspect.results.summary_reader import SUMMARY_JSON, SummaryError, read_summary
from talvaro_inspect.review import inputs, security, workers
from talvaro_inspect.review.database import GONE, DatabaseError
from talvaro_inspect.review.model import InvalidChange, SchemaTooNew
from talvaro_inspect.review.store import Store
from talvaro_inspect.wording import printable

PROG = "talvaro-review"
DEFAULT_HOST = "127.0.0.1"
DATABASE_FAILED = ExitStatus.NO_NETWORKS  # 3: the status for what the review cannot run without
MOST_WORKERS_GIVEN = 64  # processes at most on the command line
TOKEN_LENGTH = 16  # characters at least in a token from a file
TOKEN_CHARACTERS = frozenset(string.ascii_letters + string.digits + "-_.~")
TOKEN_FILE_BYTES = 4096          # a token file holds at most so many
REVIEWERS_FILE_BYTES = 1 << 20   # and a reviewers file
# A line of a reviewers file: a name (no tab: no control character), a
# tab, and the SHA-256 of the reviewer's token in hex.
REVIEWER_LINE = re.compile(r"([^\t]+)\tsha256:([0-9a-f]{64})")


class Stop(InspectError):
    """The command ends here with `status`, having said why."""

    def __init__(self, message: str, status: ExitStatus):
        super().__init__(message)
        self.message = message
        self.status = status


@dataclass(frozen=True)
class Options:
    summary_dir: str
    host: str
    port: int
    database: str | None
    reviewer: str | None
    token_file: str | None
    export: list[str] | None
    to: str | None
    workers: int | None  # None: workers.default_workers
    reviewers_file: str | None = None
    add_reviewer: str | None = None


def formats(text: str) -> list[str]:
    try:
        return parse_formats(text)
    except ValueError as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None


def worker_count(text: str) -> int:
    if not text.isdigit() or not 1 <= int(text) <= MOST_WORKERS_GIVEN:
        raise argparse.ArgumentTypeError("the workers are a number from 1 to %d: %r" % (MOST_WORKERS_GIVEN, text))
    return int(text)


def port_number(text: str) -> int:
    if not text.isdigit() or int(text) > 65535:
        raise argparse.ArgumentTypeError("a port is a number from 0 to 65535: %r" % text)
    return int(text)


def parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog=PROG, usage="%(prog)s SUMMARY_DIR [options]",
        description="Serves in the browser the review of the batch whose --summary folder SUMMARY_DIR is: "
                    "every detection accepted, corrected or rejected, missing boxes added, photographs "
                    "marked done, each change stored as it is made.")
    p.add_argument("summary_dir", metavar="SUMMARY_DIR", help="the --summary folder of a talvaro-inspect batch")
    p.add_argument("--host", default=DEFAULT_HOST,
                   help="address to listen on (default: %s; any address but 127.0.0.1, ::1 and localhost "
                        "needs the access token)" % DEFAULT_HOST)
    p.add_argument("--port", type=port_number, default=0, help="port to listen on (default: a free one)")
    p.add_argument("--database", metavar="URL",
                   help="keep the review in this PostgreSQL database (postgresql://USER@HOST:PORT/NAME) "
                        "instead of the SQLite file in SUMMARY_DIR")
    p.add_argument("--reviewer", metavar="NAME", help="the reviewer's name (default: the page asks for one)")
    p.add_argument("--token-file", metavar="FILE",
                   help="the access token, read from FILE (readable by its owner only), needed on every "
                        "address (default: a new token, printed, when the address is not loopback)")
    p.add_argument("--reviewers", metavar="FILE",
                   help="each reviewer's name and the SHA-256 of their token, a line each (readable by its owner "
                        "only): every request needs a reviewer's token, on every address, and names that reviewer")
    p.add_argument("--add-reviewer", metavar="NAME",
                   help="add NAME to the --reviewers FILE with a new token, print the token, and exit")
    p.add_argument("--workers", metavar="N", type=worker_count, default=None,
                   help="processes that answer the requests (default: one a core, at most %d, or %d on SQLite)"
                        % (workers.MOST_WORKERS, workers.MOST_WORKERS_ONE_WRITER))
    p.add_argument("--export", metavar="FORMATS", type=formats,
                   help="write the reviewed truth as datasets, e.g. coco,yolo,voc, into --to DIR, and exit")
    p.add_argument("--to", metavar="DIR", help="the folder for --export")
    p.add_argument("--version", action="version", version="%(prog)s " + __version__)
    return p


def parse(argv: Sequence[str] | None) -> Options:
    p = parser()
    values = p.parse_args(argv)
    if (values.export is None) != (values.to is None):
        p.error("--export and --to go together")
    reviewer = None
    if values.reviewer is not None:
        if not values.reviewer.strip():
            p.error("--reviewer needs a name")
        try:
            reviewer = inputs.reviewer(values.reviewer)
        except InvalidChange as exc:
            p.error("--reviewer: %s" % exc)
    if values.reviewers is not None and (values.token_file is not None or reviewer is not None):
        p.error("--reviewers gives each reviewer a token of their own: it goes without --token-file and --reviewer")
    added = None
    if values.add_reviewer is not None:
        if values.reviewers is None:
            p.error("--add-reviewer adds to the file of --reviewers FILE")
        try:
            added = inputs.reviewer(values.add_reviewer)
        except InvalidChange as exc:
            p.error("--add-reviewer: %s" % exc)
    return Options(values.summary_dir, values.host, values.port, values.database, reviewer, values.token_file,
                   values.export, values.to, values.workers, values.reviewers, added)


def say(text: str) -> None:
    print("%s: %s" % (PROG, text), file=sys.stderr, flush=True)


def read_own_file(path: str, what: str, most: int) -> str:
    """The text of a file of secrets the tool did not write, opened as every
    such file is (a regular file, never blocking: open_regular) and read
    up to `most` bytes; refused when others may read it, or it is larger."""
    try:
        with open_regular(path) as file:
            mode = os.fstat(file.fileno()).st_mode
            if mode & (stat.S_IRWXG | stat.S_IRWXO):
                raise Stop("the %s %s may be read by other users: make it its owner's only (chmod 600)"
                           % (what, path), ExitStatus.USAGE)
            data = file.read(most + 1)
    except OSError as exc:
        raise Stop("cannot read the %s %s: %s" % (what, path, exc.strerror or exc), ExitStatus.USAGE) from None
    if len(data) > most:
        raise Stop("the %s %s holds more than %d bytes" % (what, path, most), ExitStatus.USAGE)
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        raise Stop("the %s %s is not UTF-8 text" % (what, path), ExitStatus.USAGE) from None


def read_token(path: str) -> str:
    """The token in the file `path`: refused when others may read it, or it
    is too short or holds what a URL or a cookie cannot carry."""
    token = read_own_file(path, "token file", TOKEN_FILE_BYTES).strip()
    if len(token) < TOKEN_LENGTH or not set(token) <= TOKEN_CHARACTERS:
        raise Stop("the token in %s must be at least %d letters, digits, '-', '_', '.' or '~'"
                   % (path, TOKEN_LENGTH), ExitStatus.USAGE)
    return token


def reviewers_in(path: str, text: str) -> dict[str, str]:
    """The reviewers that the text of the reviewers file `path` names
    (REVIEWER_LINE; blank lines and lines starting with # aside), by the
    SHA-256 of their tokens: refused when a line is none, or a name or a
    token comes twice."""
    reviewers: dict[str, str] = {}
    for number, line in enumerate(text.splitlines(), 1):
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        found = REVIEWER_LINE.fullmatch(line)
        try:
            if found is None:
                raise InvalidChange("it is not NAME, a tab and sha256: with the token's SHA-256 in hex")
            name = inputs.reviewer(found.group(1))
            if name in reviewers.values() or found.group(2) in reviewers:
                raise InvalidChange("its %s comes twice" % ("name" if name in reviewers.values() else "token"))
        except InvalidChange as exc:
            raise Stop("line %d of the reviewers file %s: %s" % (number, path, exc), ExitStatus.USAGE) from None
        reviewers[found.group(2)] = name
    return reviewers


def read_reviewers(path: str) -> dict[str, str]:
    """The reviewers of a reviewers file (reviewers_in): refused when
    others may read it, or it names none."""
    reviewers = reviewers_in(path, read_own_file(path, "reviewers file", REVIEWERS_FILE_BYTES))
    if not reviewers:
        raise Stop("the reviewers file %s names no reviewer (add one with --add-reviewer NAME)" % path,
                   ExitStatus.USAGE)
    return reviewers


def add_reviewer(path: str, name: str) -> int:
    """--add-reviewer: `name` added to the reviewers file with a new token,
    printed once (the file keeps only its SHA-256), the name as the
    sign-off shows it (printable: a direction override as its escape); the
    file is made, readable by its owner only, when there is none, and
    replaced whole. A file that is there must be a reviewers file, every
    line of it as the server reads it (any other is the user's, and never
    replaced); a link to one is kept, the file it names replaced."""
    target = path
    if os.path.lexists(path):
        text = read_own_file(path, "reviewers file", REVIEWERS_FILE_BYTES)
        if name in reviewers_in(path, text).values():
            raise Stop("the reviewers file %s names %s already" % (path, printable(name)), ExitStatus.USAGE)
        target = os.path.realpath(path)
    else:
        text = "# talvaro-review reviewers: a name, a tab, and sha256: with the SHA-256 of their token\n"
        try:
            os.close(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600))
        except OSError as exc:
            raise Stop("cannot make the reviewers file %s: %s" % (path, exc.strerror or exc),
                       ExitStatus.USAGE) from None
    token = security.new_token()
    if text and not text.endswith("\n"):
        text += "\n"
    try:
        with replace_atomically(target) as out:
            out.write(text + "%s\tsha256:%s\n" % (name, security.token_sha256(token)))
    except OSError as exc:
        raise Stop("cannot write the reviewers file %s: %s" % (path, exc.strerror or exc),
                   ExitStatus.SOME_FAILED) from None
    print("%s's token (give it to them; the file keeps only its SHA-256): %s" % (printable(name), token), flush=True)
    return ExitStatus.OK


def open_store(options: Options) -> Store:
    """The store with the summary loaded into it."""
    try:
        summary = read_summary(options.summary_dir)
    except FileNotFoundError:
        raise Stop("%s holds no %s: give the --summary folder of a batch"
                   % (options.summary_dir, SUMMARY_JSON), ExitStatus.USAGE) from None
    except SummaryError as exc:
        raise Stop(str(exc), ExitStatus.USAGE) from None
    except OSError as exc:
        raise Stop("cannot read %s: %s" % (os.path.join(options.summary_dir, SUMMARY_JSON),
                                           exc.strerror or exc), ExitStatus.USAGE) from None
    where = database_named(options)
    try:
        store = Store.open(options.summary_dir, options.database)
    except (DatabaseError, SchemaTooNew, OSError) as exc:
        raise Stop("cannot open %s: %s" % (where, one_line(exc)), DATABASE_FAILED) from None
    try:
        store.load(summary)
    except (DatabaseError, OSError) as exc:
        store.close()
        raise Stop("cannot load %s into %s: %s" % (SUMMARY_JSON, where, one_line(exc)), DATABASE_FAILED) from None
    return store


def database_named(options: Options) -> str:
    return options.database or "the review database in %s" % options.summary_dir


def one_line(exc: BaseException) -> str:
    text = " ".join(str(exc).split())
    return text or type(exc).__name__


def listen(host: str, port: int) -> socket.socket:
    """A socket listening on host:port (port 0: a free one)."""
    try:
        family, kind, proto, _, address = socket.getaddrinfo(host or None, port, type=socket.SOCK_STREAM,
                                                             flags=socket.AI_PASSIVE)[0]
        sock = socket.socket(family, kind, proto)
    except OSError as exc:
        raise Stop("cannot listen on %s port %d: %s" % (host, port, exc.strerror or exc), ExitStatus.USAGE) from None
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(address)
        sock.listen(128)
    except OSError as exc:
        sock.close()
        raise Stop("cannot listen on %s port %d: %s" % (host, port, exc.strerror or exc), ExitStatus.USAGE) from None
    sock.set_inheritable(False)
    return sock


def address_to_open(host: str, port: int) -> str:
    """http://HOST:PORT/ as a browser opens it (a wildcard address: this
    machine's name)."""
    shown = socket.getfqdn() if host.strip("[]") in security.EVERY_ADDRESS else host.strip("[]")
    return "http://%s:%d/" % (security.host_in_url(shown), port)


def serve(options: Options, store: Store) -> int:
    """Serves the review until Ctrl-C or SIGTERM: the summary is loaded
    into `store`, which is closed here, before the worker processes that
    answer open stores of their own."""
    import uvicorn  # noqa: F401  (here, before the workers are forked: their pages are shared)

    from talvaro_inspect.review.app import Settings, Site, create_app
    from talvaro_inspect.review.database import SQLITE
    from talvaro_inspect.review.turns import Turns, shared_turns

    reviewers = read_reviewers(options.reviewers_file) if options.reviewers_file else None
    token = read_token(options.token_file) if options.token_file else (
        None if reviewers or security.is_loopback(options.host) else security.new_token())
    sock = listen(options.host, options.port)
    port = sock.getsockname()[1]
    site = Site(options.summary_dir, store.site_folder())
    # SQLite lets one writer in at a time: the workers' changes take turns
    # before they ask it
    one_writer = store.database.dialect == SQLITE
    turns = shared_turns() if one_writer else Turns()

    loaded = store.database

    def open_own() -> Store:
        """A connection of the workers' own, to the very file loaded (a
        SQLite file made anew at its name would be no review)."""
        if loaded.moved_away():
            raise DatabaseError("%s: no change is stored any more (start talvaro-review again)"
                                % (GONE % loaded.where))
        return Store.open(options.summary_dir, options.database)
    settings = Settings(security.Access.for_address(options.host, port, token, reviewers=reviewers),
                        options.reviewer, open_store=open_own, turns=turns)
    count = options.workers or workers.default_workers(one_writer)
    progress = store.progress()
    store.close()
    address = address_to_open(options.host, port)
    if token is None and not reviewers:
        opened = address
    elif options.token_file:
        opened = "%s?token=<the token in %s>" % (address, options.token_file)
    elif reviewers:
        opened = "%s?token=<your token>" % address
    else:
        opened = "%s?token=%s" % (address, token)
    print("Reviewing %s: open %s (Ctrl-C stops)" % (progress.text, opened), flush=True)

    def answer() -> int:
        """In a worker: the app on a store of its own, until asked to stop."""
        try:
            own = open_own()
        except (DatabaseError, SchemaTooNew, OSError) as exc:
            say("cannot open %s: %s" % (database_named(options), one_line(exc)))
            return DATABASE_FAILED
        try:
            workers.answer_until_stopped(create_app(own, site, settings), sock)
        finally:
            own.close()
        return ExitStatus.OK

    status = workers.Workers(count, answer, say).serve()
    if loaded.moved_away():
        say("%s: the changes made after that were not stored" % (GONE % loaded.where))
        return DATABASE_FAILED
    if one_writer:
        # workers that close their connections at the same moment may each
        # see the other's and leave SQLite's write-ahead log behind: the
        # last connection, opened and closed here once they have all ended,
        # folds it back into the database (what is stored is stored either
        # way)
        with contextlib.suppress(DatabaseError, SchemaTooNew, OSError):
            open_own().close()
    if status == ExitStatus.OK:
        say("stopped; every change is stored")
    return status


def export(options: Options, store: Store) -> int:
    """The reviewed truth in the formats asked, the corrections and the
    sign-off report, written into --to DIR; a line for each folder."""
    from talvaro_inspect.review.truth import write_reviewed_exports

    assert options.export is not None and options.to is not None
    try:
        written = write_reviewed_exports(store, options.export, options.to)
    except ExportError as exc:
        raise Stop("cannot export: %s" % exc, ExitStatus.SOME_FAILED) from None
    except OSError as exc:
        raise Stop("cannot export into %s: %s" % (exc.filename or options.to, exc.strerror or exc),
                   ExitStatus.SOME_FAILED) from None
    for done in written:
        left_out = " (%d left out: see %s)" % (len(done.left_out), LEFT_OUT) if done.left_out else ""
        print("wrote %s%s" % (done.folder, left_out), flush=True)
    return ExitStatus.OK


def interrupt(signum: int, frame: object) -> None:
    raise KeyboardInterrupt


def main(argv: Sequence[str] | None = None) -> int:
    """The command: its exit status. Until the server runs (it then takes
    Ctrl-C and SIGTERM itself, as a request to stop), both end the
    command at once, the load of the summary undone."""
    options = parse(argv)
    signal.signal(signal.SIGTERM, interrupt)
    if options.add_reviewer is not None and options.reviewers_file is not None:
        try:
            return add_reviewer(options.reviewers_file, options.add_reviewer)
        except Stop as stop:
            say(stop.message)
            return stop.status
    try:
        store = open_store(options)
        try:
            return export(options, store) if options.export is not None else serve(options, store)
        finally:
            store.close()
    except Stop as stop:
        say(stop.message)
        return stop.status
    except (DatabaseError, SchemaTooNew) as exc:   # the store failed before the review was served
        say("cannot use %s: %s" % (database_named(options), one_line(exc)))
        return DATABASE_FAILED
    except KeyboardInterrupt:
        say("stopped before the review was served")
        return ExitStatus.INTERRUPTED
