"""How one inspection's results are put in place, and how a reader knows
that the results beside a photograph are its own.

The module writes its two result files beside the path it is given. A
worker gives it that path inside a stage: a hidden folder of its own
(".talvaro-inspect-" and 16 random hex digits) in the folder where the
results belong, holding a link to the photograph's bytes as the worker
read and hashed them once (Snapshot), so that the SHA-256 in the record is
of the very bytes the networks saw.
The module's results land in the stage; the worker keeps the photograph's
EXIF in the annotated image there, and then commits: holding the results
folder's lock, it renames the annotated image and the log over the
results and writes the record (NAME_ai.json) last. The record names what
the results were made from (the photograph's real path, size,
modification time and SHA-256, the networks, the tool's version) and the
SHA-256 of the log and of the annotated image it committed with them.

So a reader trusts results only when the record is one of this format,
and the log and the annotated image on disk are the ones it names: a kill
between two renames, another batch's commit in between, or a file changed
by hand leaves results that no record vouches for, and they are inspected
again. A photograph that changed or was replaced since (another file of
that name, an older modification time, other bytes) no longer matches the
record.

Within one batch (`run`, a random name of the batch, in its record), the
first commit of a photograph's results wins: an attempt that finishes
later (a Dask task run twice, its first worker paused past the scheduler's
patience and then resumed) leaves the results committed before it as they
are. The lock is the folder's own (flock on the folder), held only for the
renames; a stage is locked by the worker that made it for as long as it
lives, so that a stage left by a killed worker can be told from one in use
and removed.
"""

from __future__ import annotations

import contextlib
import errno
import fcntl
import hashlib
import json
import math
import os
import shutil
import tempfile
import time
from dataclasses import asdict, dataclass, field
from collections.abc import Iterator
from typing import IO, Any, BinaryIO

from talvaro_inspect.errors import FailureKind, FolderBusy, MalformedRecord, OtherFormat, Refused
from talvaro_inspect.module import STAGE_NAME, ResultNames, new_stage_name, record_path, result_names
from talvaro_inspect.regular_file import in_the_way, open_regular

TOOL = "talvaro-inspect"
# The record's layout: records without it (earlier versions) name no
# photograph and no result files, and are trusted by nothing.
RECORD_FORMAT = 2
# A stage younger than this is left alone by the clean-up even when it is
# not locked: its worker may be between making it and locking it.
STAGE_GRACE_SECONDS = 60.0
LOCK_TIMEOUT = 60.0      # seconds to wait for a results folder's lock
LOCK_POLL = 0.01
CHUNK = 1 << 20
# The file systems that refuse to make a folder durable (fsync on it).
NO_FOLDER_FSYNC = (errno.EINVAL, errno.ENOTSUP, errno.EROFS, errno.EACCES, errno.EBADF)


@dataclass(frozen=True)
class Identity:
    """A photograph as the file system holds it: its real path, its size,
    its modification time and the SHA-256 of its bytes."""

    path: str
    size: int
    mtime_ns: int
    sha256: str

    def as_json(self) -> dict[str, Any]:
        return {"path": self.path, "size": self.size, "mtime_ns": self.mtime_ns, "sha256": self.sha256}


def sha256_of(data: BinaryIO) -> str:
    """The SHA-256 of what is left to read in `data`."""
    digest = hashlib.sha256()
    for chunk in iter(lambda: data.read(CHUNK), b""):
        digest.update(chunk)
    return digest.hexdigest()


def file_sha256(path: str) -> str:
    """The SHA-256 of the regular file at `path` (opened without blocking on
    anything else: OSError)."""
    with open_regular(path) as data:
        return sha256_of(data)


def identity_of(path: str, opened: BinaryIO | None = None) -> Identity:
    """The identity of the photograph at `path`; read from `opened`, the
    file as already opened from that path, when given (its position is
    left at its start)."""
    real = os.path.realpath(path)
    if opened is None:
        with open_regular(path) as data:
            return identity_of(path, data)
    status = os.fstat(opened.fileno())
    opened.seek(0)
    digest = sha256_of(opened)
    opened.seek(0)
    return Identity(real, status.st_size, status.st_mtime_ns, digest)


# The seals of a snapshot's memory file: nothing can write it, shrink or
# grow it, or take a seal off.
SEALS = ("F_SEAL_SEAL", "F_SEAL_SHRINK", "F_SEAL_GROW", "F_SEAL_WRITE")


def _memory_file() -> IO[bytes]:
    """A file held in memory that nobody else has a name for: a memory file
    that can be sealed where the system has them, else an unnamed
    temporary file."""
    if hasattr(os, "memfd_create"):
        descriptor = os.memfd_create("talvaro-photograph", os.MFD_CLOEXEC | os.MFD_ALLOW_SEALING)
        return os.fdopen(descriptor, "w+b")
    return tempfile.TemporaryFile()


def _sealed(memory: IO[bytes]) -> None:
    if hasattr(fcntl, "F_ADD_SEALS"):
        seals = 0
        for name in SEALS:
            seals |= getattr(fcntl, name)
        fcntl.fcntl(memory.fileno(), fcntl.F_ADD_SEALS, seals)


class Snapshot:
    """A photograph's bytes read once, from the file as it was opened, into
    a sealed memory file while they are hashed: the SHA-256 of `identity`
    is of these very bytes, and the module is given them (Stage.link), so
    that no write to the photograph after they were read can pair its
    record with bytes the networks never saw. `identity` gives the size
    read and the modification time the file had before it was read (see
    unchanged_since)."""

    def __init__(self, path: str, opened: BinaryIO):
        status = os.fstat(opened.fileno())
        self.memory = _memory_file()
        try:
            digest, size = hashlib.sha256(), 0
            opened.seek(0)
            for chunk in iter(lambda: opened.read(CHUNK), b""):
                digest.update(chunk)
                self.memory.write(chunk)
                size += len(chunk)
            self.memory.flush()
            _sealed(self.memory)
            self.memory.seek(0)
        except BaseException:
            self.memory.close()
            raise
        self.identity = Identity(os.path.realpath(path), size, status.st_mtime_ns, digest.hexdigest())

    def __enter__(self) -> Snapshot:
        return self

    def __exit__(self, *exc: object) -> None:
        self.memory.close()


def unchanged_since(opened: BinaryIO, identity: Identity) -> bool:
    """True while the open photograph has the size and modification time it
    had when `identity` was taken."""
    status = os.fstat(opened.fileno())
    return (status.st_size, status.st_mtime_ns) == (identity.size, identity.mtime_ns)


def fsync_folder(folder: str) -> None:
    """Makes the entries of `folder` durable (a rename in it)."""
    descriptor = os.open(folder or ".", os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        os.fsync(descriptor)
    except OSError as exc:
        if exc.errno not in NO_FOLDER_FSYNC:
            raise
    finally:
        os.close(descriptor)


def _flock(descriptor: int, operation: int, timeout: float, what: str) -> None:
    deadline = time.monotonic() + timeout
    while True:
        try:
            fcntl.flock(descriptor, operation | fcntl.LOCK_NB)
            return
        except BlockingIOError:
            if time.monotonic() >= deadline:
                raise FolderBusy(errno.EAGAIN, "another process has held its lock for %d s" % timeout, what) from None
            time.sleep(LOCK_POLL)


@contextlib.contextmanager
def folder_locked(folder: str, shared: bool = False, timeout: float = LOCK_TIMEOUT) -> Iterator[None]:
    """The results folder `folder` locked: exclusively to commit results
    into it, shared to read results that must not change while they are
    read. FolderBusy after `timeout` seconds."""
    descriptor = os.open(folder or ".", os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        _flock(descriptor, fcntl.LOCK_SH if shared else fcntl.LOCK_EX, timeout, folder)
        yield
    finally:
        os.close(descriptor)  # and with it the lock


class Stage:
    """A hidden folder of one inspection's own in the folder where its
    results belong, locked by this process while it lives. `link` makes
    the path the module is given in it."""

    def __init__(self, folder: str):
        self.folder = folder
        while True:
            self.path = os.path.join(folder, new_stage_name())
            try:
                os.mkdir(self.path, 0o700)
                break
            except FileExistsError:
                continue
        self.descriptor: int | None = os.open(self.path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        fcntl.flock(self.descriptor, fcntl.LOCK_EX)

    def __enter__(self) -> Stage:
        return self

    def __exit__(self, *exc: object) -> None:
        self.remove()

    def link(self, name: str, snapshot: Snapshot) -> str:
        """A path in the stage named `name` that leads to the bytes of
        `snapshot`: a link to this process's own entry for its memory file
        in /proc, or where there is none a copy of them in the stage."""
        staged = os.path.join(self.path, name)
        own = "/proc/self/fd/%d" % snapshot.memory.fileno()
        if os.path.exists(own):
            os.symlink(own, staged)
            return staged
        descriptor = os.open(staged, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o400)
        snapshot.memory.seek(0)
        with os.fdopen(descriptor, "wb") as copy:
            shutil.copyfileobj(snapshot.memory, copy)
        snapshot.memory.seek(0)
        return staged

    def remove(self) -> None:
        if self.descriptor is None:
            return
        shutil.rmtree(self.path, ignore_errors=True)
        os.close(self.descriptor)
        self.descriptor = None


def stale_stages_removed(folder: str, grace: float = STAGE_GRACE_SECONDS) -> int:
    """Removes the stages in `folder` that no process holds (their worker
    was killed) and that are older than `grace` seconds; returns how many."""
    removed = 0
    try:
        names = os.listdir(folder or ".")
    except OSError:
        return 0
    for name in names:
        if not STAGE_NAME.match(name):
            continue
        path = os.path.join(folder, name)
        try:
            descriptor = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
        except OSError:
            continue
        try:
            if time.time() - os.fstat(descriptor).st_mtime < grace:
                continue
            fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            continue  # in use
        else:
            shutil.rmtree(path, ignore_errors=True)
            removed += 1
        finally:
            os.close(descriptor)
    return removed


def read_bytes(path: str) -> bytes:
    """The bytes of the regular file at `path` (OSError for anything else)."""
    with open_regular(path) as data:
        return data.read()


# -- the record beside each photograph's results ------------------------------

@dataclass(frozen=True)
class Record:
    """What a photograph's results were made from and what they are: the
    tool's version, the networks (the SHA-256 of the set and of each file),
    the batch that made them (`run`), the photograph, the SHA-256 of the log
    and of the annotated image committed with it, the annotated image's
    size, and what the batch knew of the photograph (the damage it was
    inspected with; a frame's video and time). Two batches that give the
    same results write the same record but for `run`."""

    version: str
    networks_sha256: str | None
    run: str | None
    photograph: Identity
    log_sha256: str
    image_sha256: str
    width: int | None = None
    height: int | None = None
    damaged: str | None = None
    video: str | None = None
    time: float | None = None
    networks: dict[str, str] = field(default_factory=dict)
    tool: str = TOOL
    format: int = RECORD_FORMAT

    def as_json(self) -> dict[str, Any]:
        return asdict(self)

    @classmethod
    def from_json(cls, values: object) -> Record:
        """The record of a JSON value: every field of the type and within
        the range this version writes (see _Fields); OtherFormat for a
        record of another layout, MalformedRecord for anything else."""
        fields = _Fields(values)
        if not (type(fields.values.get("format")) is int and fields.values["format"] == RECORD_FORMAT):
            raise OtherFormat("a record of another format")
        fields.text("tool", choices=(TOOL,))
        photograph = _Fields(fields.values.get("photograph"), "photograph")
        identity = Identity(photograph.text("path"), photograph.whole("size", 0, LARGEST_SIZE),
                            photograph.whole("mtime_ns", -TIMES_NS, TIMES_NS), photograph.digest("sha256"))
        networks = _Fields(fields.values.get("networks", {}), "networks")
        return cls(version=fields.text("version"), networks_sha256=fields.digest("networks_sha256", absent=True),
                   run=fields.text("run", absent=True), photograph=identity,
                   log_sha256=fields.digest("log_sha256"), image_sha256=fields.digest("image_sha256"),
                   width=fields.whole("width", 1, LARGEST_SIDE, absent=True),
                   height=fields.whole("height", 1, LARGEST_SIDE, absent=True),
                   damaged=fields.text("damaged", absent=True), video=fields.text("video", absent=True),
                   time=fields.seconds("time"),
                   networks={name: networks.digest(name) for name in networks.values})

    def same_results(self, other: Record | None) -> bool:
        """True when `other` vouches for the very files this one does."""
        return other is not None and (self.log_sha256, self.image_sha256) == (other.log_sha256, other.image_sha256)


# The ranges of a record's numbers: a file's size and time (in ns) as a
# 64-bit system gives them, an image side as OpenCV's images hold it.
LARGEST_SIZE = 2 ** 63 - 1
TIMES_NS = 2 ** 63 - 1
LARGEST_SIDE = 2 ** 31 - 1
HEX_DIGITS = frozenset("0123456789abcdef")
# The most bytes a record file is read: one this version writes takes a
# few kB.
RECORD_LIMIT = 1 << 20


class _Fields:
    """The fields of one JSON object of a record, each read as the type
    and range it must have (MalformedRecord, naming the field, when it has
    not); `within` names the object."""

    def __init__(self, values: object, within: str | None = None):
        if not isinstance(values, dict):
            raise MalformedRecord("%s is not a JSON object" % ('"%s"' % within if within else "it"))
        self.values: dict[str, Any] = values
        self.within = within

    def wrong(self, key: str, what: str) -> MalformedRecord:
        value = json.dumps(self.values.get(key), ensure_ascii=True)
        shown = value if len(value) <= 40 else value[:37] + "..."
        name = "%s.%s" % (self.within, key) if self.within else key
        return MalformedRecord('"%s" is not %s: %s' % (name, what, shown))

    def given(self, key: str, absent: bool) -> bool:
        """True when the field holds a value; an absent or null one is
        MalformedRecord unless `absent` allows it."""
        if self.values.get(key) is not None:
            return True
        if not absent:
            raise self.wrong(key, "there")
        return False

    def text(self, key: str, absent: bool = False, choices: tuple[str, ...] = ()) -> Any:
        if not self.given(key, absent):
            return None
        value = self.values[key]
        if not isinstance(value, str) or (choices and value not in choices):
            raise self.wrong(key, " or ".join('"%s"' % c for c in choices) if choices else "a text")
        return value

    def digest(self, key: str, absent: bool = False) -> Any:
        if not self.given(key, absent):
            return None
        value = self.values[key]
        if not (isinstance(value, str) and len(value) == 64 and set(value) <= HEX_DIGITS):
            raise self.wrong(key, "a SHA-256 in 64 hexadecimal digits")
        return value

    def whole(self, key: str, low: int, high: int, absent: bool = False) -> Any:
        if not self.given(key, absent):
            return None
        value = self.values[key]
        if type(value) is not int or not low <= value <= high:
            raise self.wrong(key, "a whole number from %d to %d" % (low, high))
        return value

    def seconds(self, key: str) -> float | None:
        if not self.given(key, True):
            return None
        value = self.values[key]
        if type(value) not in (int, float) or not math.isfinite(value) or value < 0:
            raise self.wrong(key, "a time in seconds")
        return float(value)


def results_of(given: str) -> tuple[str, ...]:
    """The annotated image, the log and the record of `given` (none for a
    name without ".")."""
    names, record = result_names(given), record_path(given)
    return (*names, record) if names and record else ()


def _named(given: str) -> tuple[ResultNames, str]:
    """The names of the results of `given` and of its record; ValueError
    for a name without ".", after which no results are named."""
    names, record = result_names(given), record_path(given)
    if names is None or record is None:
        raise ValueError("no results are named after %s: its name has no extension" % given)
    return names, record


def record_bytes(record: Record) -> bytes:
    return (json.dumps(record.as_json(), indent=1, ensure_ascii=True) + "\n").encode("ascii")


def load_record(given: str) -> Record | Unreadable | None:
    """The record beside the results of `given`, through the one typed
    reading of Record.from_json; Unreadable, and why, when the file holds
    none that this version can read; None when there is no record file."""
    try:
        with open_regular(_named(given)[1]) as data:
            content = data.read(RECORD_LIMIT + 1)
    except FileNotFoundError:
        return None
    except OSError as exc:
        return Unreadable("it cannot be read: %s" % (exc.strerror or exc))
    try:
        if len(content) > RECORD_LIMIT:
            raise MalformedRecord("it holds more than %d bytes" % RECORD_LIMIT)
        try:
            values = json.loads(content)
        except (ValueError, RecursionError):
            raise MalformedRecord("it is no JSON text") from None
        return Record.from_json(values)
    except OtherFormat:
        return Unreadable("a record of another format", other_format=True)
    except MalformedRecord as exc:
        return Unreadable(str(exc))


def read_record(given: str) -> Record | None:
    """The record beside the results of `given`; None when there is none,
    or none that this version can read (see load_record)."""
    found = load_record(given)
    return found if isinstance(found, Record) else None


@dataclass(frozen=True)
class Unreadable:
    """A record file that holds no record this version can read: why, and
    whether it is one of another format (an earlier version's)."""

    reason: str
    other_format: bool = False


def _write_durably(path: str, data: bytes) -> None:
    descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
    try:
        view = memoryview(data)
        while view:
            view = view[os.write(descriptor, view):]
        os.fsync(descriptor)
    finally:
        os.close(descriptor)


def commit(stage: Stage, staged: str, given: str, record: Record) -> bool:
    """Puts the results the module wrote for `staged` (a path in `stage`)
    in place as those of `given`, with `record` last, holding the folder's
    lock. False, and nothing changed, when results of this batch
    (`record.run`) of the same photograph were committed there first;
    Refused (NameClash), and nothing changed, when this batch committed
    another photograph's there: two names led to one place."""
    image, log = _named(staged)[0]
    (final_image, final_log), final_record = _named(given)
    staged_record = os.path.join(stage.path, os.path.basename(final_record))
    _write_durably(staged_record, record_bytes(record))  # the module has made its own files durable
    folder = os.path.dirname(given) or "."
    with folder_locked(folder):
        earlier = read_record(given)
        if earlier is not None and record.run is not None and earlier.run == record.run:
            if earlier.photograph.path != record.photograph.path:
                raise Refused(FailureKind.NAME_CLASH, "its results would take the place of those of %s, which this "
                              "batch inspected: rename one of them" % earlier.photograph.path)
            return False
        blocking = next(filter(None, map(in_the_way, results_of(given))), None)
        if blocking is not None:
            raise blocking
        os.replace(image, final_image)
        os.replace(log, final_log)
        os.replace(staged_record, final_record)
        fsync_folder(folder)
    return True


# -- reading results back -------------------------------------------------

@dataclass(frozen=True)
class Results:
    """A photograph's results as its record vouches for them: the record
    and the bytes of the log it names."""

    record: Record
    log: bytes


# Why results are not trusted.
NO_RECORD = "no record"                  # none, or one of another format
MALFORMED_RECORD = "malformed record"    # a record file that holds no record this version reads
RESULTS_CHANGED = "results changed"      # the log or the image is not the one the record names


@dataclass(frozen=True)
class Untrusted:
    """Why results are not trusted; `error`, the OSError that kept them
    from being read, if one did; `detail`, what is wrong with a malformed
    record."""

    reason: str
    error: OSError | None = None
    detail: str | None = None


def results(given: str, check_image: bool = True) -> Results | Untrusted:
    """The results of the photograph given as `given`, read while no commit
    can change them, when its record vouches for its log and (with
    `check_image`) its annotated image as they are on disk."""
    final_image, final_log = _named(given)[0]
    folder = os.path.dirname(given) or "."
    try:
        with folder_locked(folder, shared=True):
            record = load_record(given)
            if record is None or isinstance(record, Unreadable) and record.other_format:
                return Untrusted(NO_RECORD)
            if isinstance(record, Unreadable):
                return Untrusted(MALFORMED_RECORD, detail=record.reason)
            log = read_bytes(final_log)
            if hashlib.sha256(log).hexdigest() != record.log_sha256:
                return Untrusted(RESULTS_CHANGED)
            if check_image and file_sha256(final_image) != record.image_sha256:
                return Untrusted(RESULTS_CHANGED)
    except OSError as exc:  # gone, a FIFO in its place, a folder locked for too long
        return Untrusted(RESULTS_CHANGED, exc)
    return Results(record, log)
