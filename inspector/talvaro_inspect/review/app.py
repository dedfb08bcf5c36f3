"""The review's web app: the page, its JSON API over the Store, the
photographs and their thumbnails by id, the sign-off report and the
exports (create_app).

Every store call runs on a store that no other call holds. The calls
that take a fraction of a millisecond (a photograph's view, a change: what
a reviewer waits for after each key) run on the event loop itself, where
handing them to a worker thread would cost more time than they take; the
long ones (the whole list, the sign-off, an export, thumbnails) run in
worker threads, so that the loop goes on answering. A change names the
version it was made on: one made on a stale version is refused with 409,
the current state, and who changed it when.

A photograph is served only from the store's own list, by its id: its
file must lie, links followed, inside the site's folder, and be a regular
file; anything else is 404 (nothing in a request is ever taken for a
path). It is served as the image type its name gives, and as bytes to save
when its name gives none or one that can run a script (photograph_type).
"""

from __future__ import annotations

import contextlib
import errno
import io
import json
import mimetypes
import os
import queue
import stat
import threading
import warnings
from collections import OrderedDict
from collections.abc import Callable, Iterator
from dataclasses import asdict, dataclass, field
from typing import Any, BinaryIO, TypeVar

from starlette.applications import Starlette
from starlette.concurrency import run_in_threadpool
from starlette.convertors import Convertor, register_url_convertor
from starlette.exceptions import HTTPException
from starlette.middleware import Middleware
from starlette.requests import ClientDisconnect, Request
from starlette.responses import JSONResponse, Response, StreamingResponse
from starlette.routing import Route

from talvaro_inspect.errors import ExportError, InspectError
from talvaro_inspect.labels import LABEL_COLOURS, LABELS
from talvaro_inspect.regular_file import open_regular
from talvaro_inspect.results import thumbnails
from talvaro_inspect.results.exports import FORMATS, Export, turn
from talvaro_inspect.review import inputs
from talvaro_inspect.review.database import DatabaseError
from talvaro_inspect.review.model import (Change, Filter, InvalidChange, NotFound, Progress, ReviewBox,
                                          ReviewPhotograph, StaleVersion)
from talvaro_inspect.review.security import JSON_TYPE, REVIEWER_SCOPE, Access, Guard
from talvaro_inspect.review.signoff import signoff_csv, signoff_html
from talvaro_inspect.review.store import Store
from talvaro_inspect.review.truth import write_in_turn
from talvaro_inspect.review.turns import Turns

STATIC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "static")
# The media types of the page's files, by their ending.
HTML_TYPE, CSV_TYPE = "text/html; charset=utf-8", "text/csv; charset=utf-8"
STATIC_TYPES = {".html": HTML_TYPE, ".js": "text/javascript; charset=utf-8", ".css": "text/css; charset=utf-8"}
PAGE = "review.html"
# The page runs its own script only; names it shows are text, never markup.
PAGE_POLICY = ("default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; "
               "object-src 'none'; base-uri 'none'; frame-ancestors 'none'; form-action 'self'")
# Server-rendered reports run no script at all.
REPORT_POLICY = "default-src 'none'; img-src 'self' data:; style-src 'unsafe-inline'; frame-ancestors 'none'"
NO_REVIEWER = "who is reviewing? give your name"
CHUNK = 256 * 1024     # bytes of a photograph sent at a time
CONNECTIONS = 8        # to the database at most, for calls that come at once
THUMBNAILS_KEPT = 2000  # in memory at most (each some ten KiB)
THUMBNAIL_PIXELS = 64 * 1024 * 1024  # decoded at most for a thumbnail (a JPEG at its reduced size)
THUMBNAIL_DECODES = 2   # at once in a process
EXPORTED = "reviewed"   # the folder of the summary folder that the page's exports go into
SCRIPTED_IMAGE_TYPES = ("image/svg+xml",)   # images that run scripts, never a photograph's type
BYTES_TYPE = "application/octet-stream"   # what a browser saves and never shows

T = TypeVar("T")


def static_files(folder: str = STATIC) -> dict[str, str]:
    """The page's files (those of `folder` of a type STATIC_TYPES names),
    by the name they are served under: their media types."""
    return {name: STATIC_TYPES[os.path.splitext(name)[1]] for name in sorted(os.listdir(folder))
            if os.path.splitext(name)[1] in STATIC_TYPES}


STATIC_FILES = static_files()


@dataclass(frozen=True)
class Settings:
    """How the app serves a site: who may reach it (Access), the server's
    reviewer (None: each page gives its own), how to open more
    connections to the store's database for calls that come at once (None:
    every call waits for the one store), and the turns its changes take
    (with those of the other server processes, when they share them)."""

    access: Access
    reviewer: str | None = None
    open_store: Callable[[], Store] | None = None
    connections: int = CONNECTIONS
    turns: Turns = field(default_factory=Turns)


@dataclass(frozen=True)
class Site:
    """The site under review: its summary folder (where the page's exports
    go) and the folder that holds its photographs (None: no photograph to
    serve)."""

    summary_dir: str
    folder: str | None


class JSON(JSONResponse):
    """An answer of JSON, which says its charset as every text answer does."""

    media_type = JSON_TYPE


def text(content: str | bytes, media_type: str, headers: dict[str, str]) -> Response:
    """An answer of text, of `media_type` as it is given (its charset
    named once: Starlette's Response adds a charset of its own to every
    text type it is given as the media type, even one that names it)."""
    return Response(content, headers=dict(headers, **{"content-type": media_type}))


class BadRequest(InspectError, HTTPException):
    """A request that is not one the API takes: 400, and why."""

    def __init__(self, message: str):
        super().__init__(400, message)


class Stores:
    """The stores the app's calls run on, each call in a worker thread with
    a store no other call holds: the one the app was given, and up to
    `size - 1` more connections to the same database opened as calls come
    at once (`open_more`; None: the one store only). SQLite lets a
    connection read while another writes; PostgreSQL runs them side by
    side. A change still names the version it saw, whichever connection
    stores it."""

    def __init__(self, first: Store, open_more: Callable[[], Store] | None, size: int, turns: Turns):
        self.free: queue.SimpleQueue[Store] = queue.SimpleQueue()
        self.free.put(first)
        self.opened: list[Store] = []
        self.open_more = open_more
        self.room = max(0, size - 1) if open_more is not None else 0
        self.lock = threading.Lock()
        self.turns = turns

    def take(self) -> Store:
        try:
            return self.free.get_nowait()
        except queue.Empty:
            pass
        with self.lock:
            more = self.room > 0
            self.room -= more
        if not more:
            return self.free.get()
        assert self.open_more is not None
        try:
            store = self.open_more()
        except BaseException:
            with self.lock:
                self.room += 1
            raise
        with self.lock:
            self.opened.append(store)
        return store

    @contextlib.contextmanager
    def held(self) -> Iterator[Store]:
        """A store no other call holds, for the block."""
        store = self.take()
        try:
            yield store
        finally:
            self.free.put(store)

    def now(self, function: Callable[..., T], *args: Any, **kwargs: Any) -> T:
        """function(store, *args, **kwargs), a short call, here and now, on
        a store of its own."""
        with self.held() as store:
            return function(store, *args, **kwargs)

    async def call(self, function: Callable[..., T], *args: Any, **kwargs: Any) -> T:
        """function(store, *args, **kwargs), a long call, in a worker
        thread, on a store of its own."""
        def on_a_store() -> T:
            return self.now(function, *args, **kwargs)
        return await run_in_threadpool(on_a_store)

    def change(self, function: Callable[..., T], *args: Any, **kwargs: Any) -> tuple[T, Progress]:
        """function(store, ...), a change, here and now, and the site's
        progress as the change's own transaction left it. The changes take
        turns here (turns.py), each then taking a store. A change that
        waits (for its turn, or for a row another connection holds) holds
        up this worker's other answers: the other workers answer meanwhile,
        taking the new connections."""
        with self.turns.turn(), self.held() as store:
            store.progress_after_change = None
            done = function(store, *args, **kwargs)
            progress = store.progress_after_change
        assert progress is not None  # every change the store stores leaves it
        return done, progress

    def close(self) -> None:
        """Closes the connections opened here (the first is its owner's)."""
        with self.lock:
            opened, self.opened = self.opened, []
        for store in opened:
            store.close()


# -- the records as JSON --------------------------------------------------

def box_json(box: ReviewBox) -> dict[str, Any]:
    return {"id": box.id, "origin": box.origin.value, "label": box.label, "score": box.score,
            "score_text": box.score_text, "box": list(box.box), "verdict": box.verdict.value,
            "reviewed_label": box.reviewed_label,
            "reviewed_box": list(box.reviewed_box) if box.reviewed_box is not None else None,
            "version": box.version, "reviewer": box.reviewer, "changed": box.changed, "earlier": box.earlier}


def listed_json(photograph: ReviewPhotograph) -> dict[str, Any]:
    """A photograph as the list shows it."""
    return {"id": photograph.id, "name": photograph.name, "video": photograph.video, "time": photograph.time,
            "state": photograph.state.value, "status": photograph.status, "failure": photograph.failure,
            "damaged": photograph.damaged, "counts": dict(photograph.counts),
            "total": sum(photograph.counts.values()), "undecided": photograph.undecided,
            "thumbnail": "/photographs/%d/thumbnail" % photograph.id}


def photograph_json(photograph: ReviewPhotograph) -> dict[str, Any]:
    """A photograph as its view shows it."""
    return dict(listed_json(photograph), width=photograph.width, height=photograph.height,
                version=photograph.version, done_by=photograph.done_by, done_at=photograph.done_at,
                image="/photographs/%d/image" % photograph.id)


def change_json(change: Change) -> dict[str, Any]:
    return {"id": change.id, "box_id": change.box_id, "photograph_id": change.photograph_id,
            "reviewer": change.reviewer, "at": change.at, "action": change.action, "before": change.before,
            "after": change.after}


def progress_json(progress: Progress) -> dict[str, Any]:
    """The progress's counts, and the words the page shows it in."""
    return dict(asdict(progress), text=progress.text)


def hex_colour(bgr: tuple[int, int, int]) -> str:
    blue, green, red = bgr
    return "#%02x%02x%02x" % (red, green, blue)


def stale(error: StaleVersion) -> JSONResponse:
    """409: what is stored now, and who changed it when."""
    current = error.current
    if isinstance(current, ReviewBox):
        return JSON({"error": str(error), "box": box_json(current)}, 409)
    return JSON({"error": str(error), "photograph": photograph_json(current)}, 409)


# -- reading a request ----------------------------------------------------

async def body_of(request: Request) -> dict[str, Any]:
    """The request's JSON object; BadRequest for anything else."""
    try:
        data = await request.body()
    except ClientDisconnect:   # gone, or cut off for taking too long: nobody hears this
        raise BadRequest("the request's body did not come whole") from None
    try:
        values = json.loads(data) if data else {}
    except (UnicodeDecodeError, ValueError):   # numbers of more digits than Python reads too
        raise BadRequest("the request body is not JSON") from None
    except RecursionError:
        raise BadRequest("the request body is nested deeper than JSON is read here") from None
    if not isinstance(values, dict):
        raise BadRequest("the request body is not a JSON object")
    return values


class IdConvertor(Convertor[int]):
    """An id in a path: at most as many digits as the largest id a database
    holds (a longer one names nothing, and no path matches it: 404), so
    that no id is more than Python turns into a number (4300 digits: a
    ValueError, which was a 500)."""

    regex = "[0-9]{1,%d}" % len(str(inputs.MOST_ID))

    def convert(self, value: str) -> int:
        return int(value)

    def to_string(self, value: int) -> str:
        return str(value)


register_url_convertor("id", IdConvertor())


def path_id(request: Request) -> int:
    """The id the path names (the store finds nothing for one no database
    holds)."""
    value: int = request.path_params["id"]
    return value


class App:
    """The routes, over one Store."""

    def __init__(self, store: Store, site: Site, settings: Settings):
        self.stores = Stores(store, settings.open_store, settings.connections, settings.turns)
        self.site = site
        self.settings = settings
        self.thumbnails: OrderedDict[tuple[int, int, int, int], bytes] = OrderedDict()
        self.thumbnail_lock = threading.Lock()
        self.decoding = threading.BoundedSemaphore(THUMBNAIL_DECODES)

    def reviewer(self, request: Request, values: dict[str, Any]) -> str:
        """Who makes the change the request asks for: the reviewer the
        server knows (by the request's token, or the command's --reviewer),
        whom a body may not name otherwise (403); else the one the body
        names."""
        known: str | None = request.scope.get(REVIEWER_SCOPE) or self.settings.reviewer
        given = values.get("reviewer")
        if known is None:
            if given is None or (isinstance(given, str) and not given.strip()):
                raise BadRequest(NO_REVIEWER)
            return inputs.reviewer(given)
        if given is not None and inputs.reviewer(given) != known:
            raise HTTPException(403, "you review as %s here: a change cannot name another reviewer" % known)
        return known

    # -- the page ---------------------------------------------------------

    async def page(self, request: Request) -> Response:
        return self.static_file(PAGE)

    async def static(self, request: Request) -> Response:
        return self.static_file(request.path_params["name"])

    def static_file(self, name: str) -> Response:
        if name not in STATIC_FILES:
            raise HTTPException(404, "no such file")
        try:
            with open(os.path.join(STATIC, name), "rb") as file:
                content = file.read()
        except FileNotFoundError:
            raise HTTPException(404, "no such file") from None
        headers = {"cache-control": "no-cache"}
        if name == PAGE:
            headers["content-security-policy"] = PAGE_POLICY
        return text(content, STATIC_FILES[name], headers)

    # -- reading ----------------------------------------------------------

    async def site_info(self, request: Request) -> Response:
        def read(store: Store) -> tuple[Progress, list[str]]:
            return store.progress(), store.reviewers()
        progress, reviewers = await self.stores.call(read)
        return JSON({"labels": list(LABELS),
                     "colours": {label: hex_colour(LABEL_COLOURS[label]) for label in LABELS},
                     "reviewer": request.scope.get(REVIEWER_SCOPE) or self.settings.reviewer,
                     "progress": progress_json(progress),
                     "folder": self.site.folder, "reviewers": reviewers})

    async def photographs(self, request: Request) -> Response:
        chosen = filter_of(request)
        listed = await self.stores.call(Store.photographs, chosen)
        return JSON({"photographs": [listed_json(p) for p in listed]})

    async def photograph(self, request: Request) -> Response:
        view = self.stores.now(Store.view, path_id(request))
        return JSON({"photograph": photograph_json(view.photograph),
                     "boxes": [box_json(b) for b in view.boxes], "previous": view.previous,
                     "next": view.next, "next_needing_review": view.next_needing_review,
                     "progress": progress_json(view.progress)})

    async def history(self, request: Request) -> Response:
        box_id = path_id(request)

        def history(store: Store) -> list[Change]:
            store.box(box_id)  # NotFound for a box that is not there
            return store.history(box_id)
        changes = self.stores.now(history)
        return JSON({"changes": [change_json(c) for c in changes]})

    # -- changing ---------------------------------------------------------

    async def decide(self, request: Request) -> Response:
        values = await body_of(request)
        reviewer = self.reviewer(request, values)
        try:
            decided, progress = self.stores.change(Store.decide, path_id(request), values.get("version"),
                                                   values.get("verdict"), reviewer, label=values.get("label"),
                                                   box=values.get("box"))
        except StaleVersion as error:
            return stale(error)
        return JSON({"box": box_json(decided), "progress": progress_json(progress)})

    async def add_box(self, request: Request) -> Response:
        values = await body_of(request)
        reviewer = self.reviewer(request, values)
        added, progress = self.stores.change(Store.add_box, path_id(request), values.get("label"), values.get("box"),
                                             reviewer)
        return JSON({"box": box_json(added), "progress": progress_json(progress)}, 201)

    async def accept_all(self, request: Request) -> Response:
        reviewer = self.reviewer(request, await body_of(request))
        accepted, progress = self.stores.change(Store.accept_all, path_id(request), reviewer)
        return JSON({"boxes": [box_json(b) for b in accepted], "progress": progress_json(progress)})

    async def done(self, request: Request) -> Response:
        values = await body_of(request)
        reviewer = self.reviewer(request, values)
        try:
            marked, progress = self.stores.change(Store.mark_done, path_id(request), values.get("version"), reviewer,
                                                  done=values.get("done", True))
        except StaleVersion as error:
            return stale(error)
        return JSON({"photograph": photograph_json(marked), "progress": progress_json(progress)})

    async def undo(self, request: Request) -> Response:
        reviewer = self.reviewer(request, await body_of(request))
        try:
            change, progress = self.stores.change(Store.undo, reviewer)
        except StaleVersion as error:
            return stale(error)
        return JSON({"change": change_json(change) if change else None,
                     "photograph": change.photograph_id if change else None,
                     "progress": progress_json(progress)})

    # -- what the review gives back ----------------------------------------

    async def export(self, request: Request) -> Response:
        """The reviewed truth, the corrections and the sign-off report
        written into the summary folder's EXPORTED folder."""
        formats = inputs.formats((await body_of(request)).get("formats"), FORMATS)
        folder = os.path.join(self.site.summary_dir, EXPORTED)

        def in_turn() -> list[Export]:
            # the turn first, then a store: an export waiting for its turn
            # holds none of the connections the other calls need
            with turn(folder):
                return self.stores.now(write_in_turn, formats, folder)
        try:
            written = await run_in_threadpool(in_turn)
        except ExportError as exc:
            return JSON({"error": str(exc)}, 409)
        except DatabaseError as exc:
            return JSON({"error": "the export was not written: %s" % exc}, 507 if exc.full else 503)
        except OSError as exc:
            full = exc.errno in (errno.ENOSPC, errno.EDQUOT)
            return JSON({"error": "the export was not written: cannot write %s: %s"
                         % (exc.filename or folder, exc.strerror or exc)}, 507 if full else 500)
        return JSON({"folder": folder, "written": [export.folder for export in written]})

    async def signoff_page(self, request: Request) -> Response:
        page = await self.stores.call(signoff_html)
        return text(page, HTML_TYPE, {"content-security-policy": REPORT_POLICY, "cache-control": "no-store"})

    async def signoff_table(self, request: Request) -> Response:
        table = await self.stores.call(signoff_csv)
        return text(table, CSV_TYPE, {"cache-control": "no-store"})

    # -- the photographs' files -------------------------------------------

    async def image(self, request: Request) -> Response:
        photograph = self.stores.now(Store.photograph, path_id(request))
        file = self.open_photograph(photograph)
        size = os.fstat(file.fileno()).st_size

        def chunks() -> Iterator[bytes]:
            with file:
                while True:
                    chunk = file.read(CHUNK)
                    if not chunk:
                        return
                    yield chunk
        return StreamingResponse(chunks(), media_type=photograph_type(photograph.path),
                                 headers={"content-length": str(size), "cache-control": "private, no-cache"})

    def open_photograph(self, photograph: ReviewPhotograph) -> Any:
        """The photograph's file, open, when it is a regular file inside
        the site's folder (links followed); else 404."""
        missing = HTTPException(404, "no photograph %d to show" % photograph.id)
        if self.site.folder is None:
            raise missing
        real = os.path.realpath(photograph.path)
        folder = os.path.realpath(self.site.folder)
        if os.path.commonpath([real, folder]) != folder or real == folder:
            raise missing
        try:
            file = open_regular(real)
        except OSError:
            raise missing from None
        try:
            opened, there = os.fstat(file.fileno()), os.lstat(real)
        except OSError:
            file.close()
            raise missing from None
        # what was opened is what the checked name holds, and no link
        if stat.S_ISLNK(there.st_mode) or (opened.st_dev, opened.st_ino) != (there.st_dev, there.st_ino):
            file.close()
            raise missing
        return file

    async def thumbnail(self, request: Request) -> Response:
        photograph = self.stores.now(Store.photograph, path_id(request))
        jpeg = await run_in_threadpool(self.thumbnail_of, photograph)
        if jpeg is None:
            raise HTTPException(404, "no thumbnail of photograph %d" % photograph.id)
        return Response(jpeg, media_type="image/jpeg", headers={"cache-control": "private, no-cache"})

    def thumbnail_of(self, photograph: ReviewPhotograph) -> bytes | None:
        """The JPEG thumbnail of the photograph's file as it is now (kept
        by the file's size and time of change)."""
        file = self.open_photograph(photograph)
        with file:
            status = os.fstat(file.fileno())
            key = (photograph.id, status.st_dev, status.st_ino, status.st_mtime_ns ^ status.st_size)
            with self.thumbnail_lock:
                if key in self.thumbnails:
                    self.thumbnails.move_to_end(key)
                    return self.thumbnails[key]
            with self.decoding:
                jpeg = thumbnail_jpeg(file)
        if jpeg is None:
            return None
        with self.thumbnail_lock:
            self.thumbnails[key] = jpeg
            while len(self.thumbnails) > THUMBNAILS_KEPT:
                self.thumbnails.popitem(last=False)
        return jpeg


def photograph_type(path: str) -> str:
    """The media type a photograph's file is served as: the image type its
    name gives, unless that is none or one that can hold a script (SVG);
    then bytes to save. A file of the site named as a page (a.html, which
    the batch was given by name and could not inspect) is never served as
    one: as a page it would run in the server's own origin."""
    guessed = mimetypes.guess_type(path)[0]
    if guessed is None or not guessed.startswith("image/") or guessed in SCRIPTED_IMAGE_TYPES:
        return BYTES_TYPE
    return guessed


def thumbnail_jpeg(file: BinaryIO) -> bytes | None:
    """The JPEG thumbnail of the image in `file`, upright by its EXIF
    orientation as OpenCV shows it to the detectors; None when Pillow
    cannot read it, or its decoded pixels would pass THUMBNAIL_PIXELS.
    The file is read as it is decoded, never whole, and a JPEG decoded at
    the smallest of a half, a quarter or an eighth of its size that still
    covers the thumbnail."""
    from PIL import Image, ImageOps

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", Image.DecompressionBombWarning)   # this bound is THUMBNAIL_PIXELS
        try:
            with Image.open(file) as image:    # the header only, so far
                width, height = image.size
                image.draft("RGB", thumbnails.thumbnail_size(width, height))
                reduced = image.size
                if reduced[0] * reduced[1] > THUMBNAIL_PIXELS:
                    return None
                upright = ImageOps.exif_transpose(image).convert("RGB")
        except (OSError, ValueError, SyntaxError, Image.DecompressionBombError):
            return None
    turned = upright.size != reduced   # a quarter turn
    size = thumbnails.thumbnail_size(height, width) if turned else thumbnails.thumbnail_size(width, height)
    small = upright.resize(size, Image.Resampling.BOX) if upright.size != size else upright
    out = io.BytesIO()
    small.save(out, "JPEG", quality=thumbnails.QUALITY)
    return out.getvalue()


def filter_of(request: Request) -> Filter:
    """The list's filters from the query string (the store checks the
    label and the reviewer)."""
    query = request.query_params
    score = query.get("score_below")
    return Filter(needs_review=bool(inputs.flag("needs_review", query.get("needs_review"))),
                  failed=inputs.flag("failed", query.get("failed")),
                  damaged=inputs.flag("damaged", query.get("damaged")), label=query.get("label") or None,
                  score_below=inputs.score(score) if score else None, reviewer=query.get("reviewer") or None)


async def store_failed(request: Request, exc: Exception) -> Response:
    """The store could not do what the request asks: 507 when its disk is
    full, else 503; a change is said not to be stored ("stored": false)."""
    assert isinstance(exc, DatabaseError)
    status = 507 if exc.full else 503
    if request.method in ("GET", "HEAD"):
        return JSON({"error": "the review cannot be read now: %s" % exc}, status)
    return JSON({"error": "the change was not stored: %s" % exc, "stored": False}, status)


async def not_found(request: Request, exc: Exception) -> Response:
    return JSON({"error": str(exc)}, 404)


async def invalid_change(request: Request, exc: Exception) -> Response:
    return JSON({"error": str(exc)}, 400)


async def http_error(request: Request, exc: Exception) -> Response:
    assert isinstance(exc, HTTPException)
    return JSON({"error": exc.detail}, exc.status_code, headers=getattr(exc, "headers", None))


def create_app(store: Store, site: Site, settings: Settings) -> Starlette:
    """The app that serves the review of `site` from `store` (and the
    connections settings.open_store opens, closed when the app shuts
    down; `store` stays its caller's)."""
    app = App(store, site, settings)
    routes = [
        Route("/", app.page),
        Route("/static/{name}", app.static),
        Route("/api/site", app.site_info),
        Route("/api/photographs", app.photographs),
        Route("/api/photographs/{id:id}", app.photograph),
        Route("/api/photographs/{id:id}/boxes", app.add_box, methods=["POST"]),
        Route("/api/photographs/{id:id}/accept-all", app.accept_all, methods=["POST"]),
        Route("/api/photographs/{id:id}/done", app.done, methods=["POST"]),
        Route("/api/boxes/{id:id}", app.decide, methods=["POST"]),
        Route("/api/boxes/{id:id}/history", app.history),
        Route("/api/undo", app.undo, methods=["POST"]),
        Route("/api/export", app.export, methods=["POST"]),
        Route("/signoff.html", app.signoff_page),
        Route("/signoff.csv", app.signoff_table),
        Route("/photographs/{id:id}/image", app.image),
        Route("/photographs/{id:id}/thumbnail", app.thumbnail),
    ]
    return Starlette(routes=routes, middleware=[Middleware(Guard, access=settings.access)],
                     exception_handlers={NotFound: not_found, InvalidChange: invalid_change,
                                         DatabaseError: store_failed, HTTPException: http_error},
                     on_shutdown=[app.stores.close])
