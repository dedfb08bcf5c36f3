"""Where a batch's results come from: the tool's version, the module's
build, every network file's size and SHA-256, the thresholds the module
applies, the start time and the host; and the small record kept with each
photograph's results (NAME_ai.json beside NAME_ai.txt) that says which
networks and which version wrote them.

Standard library only.
"""

from __future__ import annotations

import concurrent.futures
import datetime
import hashlib
import importlib.machinery
import importlib.util
import json
import os
import platform
import socket
import sys
from dataclasses import asdict, dataclass, field

from talvaro_inspect import __version__
from talvaro_inspect.atomic_file import replace_atomically
from talvaro_inspect.module import (DETECTOR_INPUT, DETECTOR_SCALE, MODULE_NAME, NETWORK_FILES, NMS_THRESHOLD,
                                    THRESHOLDS, result_names)

TOOL = "talvaro-inspect"
RECORD_SUFFIX = ".json"  # NAME_ai.json beside the log NAME_ai.txt
CHUNK = 1 << 20


@dataclass(frozen=True)
class NetworkFile:
    name: str
    size: int
    sha256: str


@dataclass(frozen=True)
class Provenance:
    """What a batch's results come from. `networks_sha256` names the whole
    set: the SHA-256 of the lines "NAME SIZE SHA256" of its files in the
    order the module reads them."""

    version: str
    module: dict
    networks_folder: str | None
    networks: tuple[NetworkFile, ...]
    networks_sha256: str | None
    thresholds: dict
    started: str
    host: str
    tool: str = TOOL

    def as_json(self) -> dict:
        return asdict(self)


def file_sha256(path: str) -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as data:
        for chunk in iter(lambda: data.read(CHUNK), b""):
            digest.update(chunk)
    return digest.hexdigest()


def network_files(folder: str) -> tuple[NetworkFile, ...]:
    """The seven network files of `folder` with their sizes and SHA-256,
    hashed side by side (hashlib works outside Python's lock)."""
    paths = [os.path.join(folder, name) for name in NETWORK_FILES]
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(paths)) as pool:
        digests = list(pool.map(file_sha256, paths))
    return tuple(NetworkFile(name, os.path.getsize(path), digest)
                 for name, path, digest in zip(NETWORK_FILES, paths, digests))


def set_sha256(files: tuple[NetworkFile, ...]) -> str:
    lines = "".join("%s %d %s\n" % (f.name, f.size, f.sha256) for f in files)
    return hashlib.sha256(lines.encode("utf-8")).hexdigest()


def module_build() -> dict:
    """The module this interpreter would import, found without importing
    it: its file, its SHA-256 and the interpreter it was built for (the tag
    in its file name), and this interpreter."""
    spec = importlib.util.find_spec(MODULE_NAME)
    origin = spec.origin if spec else None
    tag = None
    if origin:
        base = os.path.basename(origin)
        tag = next((suffix[1:].rsplit(".", 1)[0] for suffix in importlib.machinery.EXTENSION_SUFFIXES
                    if base.endswith(suffix) and suffix.count(".") > 1), None)
    return {
        "file": origin,
        "sha256": file_sha256(origin) if origin and os.path.isfile(origin) else None,
        "built_for": tag,
        "interpreter": "%s %s" % (platform.python_implementation(), platform.python_version()),
        "executable": sys.executable,
    }


def provenance(networks: str | None) -> Provenance:
    """The provenance of a batch starting now on the networks in the folder
    `networks` (None when this machine does not hold them, as on a Dask
    cluster whose workers have their own)."""
    files = network_files(networks) if networks else ()
    return Provenance(
        version=__version__, module=module_build(), networks_folder=networks, networks=files,
        networks_sha256=set_sha256(files) if files else None,
        thresholds={"confidence": dict(THRESHOLDS), "nms": NMS_THRESHOLD, "input_size": list(DETECTOR_INPUT),
                    "pixel_scale": DETECTOR_SCALE},
        started=datetime.datetime.now(datetime.timezone.utc).astimezone().isoformat(timespec="seconds"),
        host=socket.gethostname())


# -- the record beside each photograph's results ------------------------------

@dataclass(frozen=True)
class Record:
    """Which networks and version wrote a photograph's results, and what the
    batch knew of the photograph: the damage it was inspected with, the
    video and time of a frame. It holds nothing that differs between two
    runs that give the same results (no time, no path of the run)."""

    version: str
    networks_sha256: str | None
    damaged: str | None = None
    video: str | None = None
    time: float | None = None
    networks: dict = field(default_factory=dict)
    tool: str = TOOL


def record_path(given: str) -> str | None:
    """The record kept with the results of the photograph the module is
    given as `given` (None for a name without ".")."""
    names = result_names(given)
    return names[1][:-len(".txt")] + RECORD_SUFFIX if names else None


def write_record(given: str, record: Record) -> None:
    with replace_atomically(record_path(given)) as out:
        json.dump(asdict(record), out, indent=1, ensure_ascii=True)
        out.write("\n")


def read_record(given: str) -> Record | None:
    """The record beside the results of `given`, None when there is none
    or it cannot be read."""
    path = record_path(given)
    try:
        with open(path, encoding="utf-8") as data:
            values = json.load(data)
        return Record(**{key: values[key] for key in Record.__dataclass_fields__ if key in values})
    except (OSError, ValueError, TypeError, KeyError):
        return None


def remove_record(given: str) -> None:
    """Before `given` is inspected again: until the new record is written,
    none says where its results come from. (A folder where it cannot be
    removed is one where the inspection cannot write either: it says so.)"""
    path = record_path(given)
    if path:
        try:
            os.unlink(path)
        except OSError:
            pass


def new_record(batch: Provenance, **known) -> Record:
    return Record(version=batch.version, networks_sha256=batch.networks_sha256,
                  networks={f.name: f.sha256 for f in batch.networks}, **known)


def same_source(record: Record | None, batch: Provenance) -> bool:
    """True when `record` says the results came from this batch's version
    and networks."""
    return record is not None and record.version == batch.version and record.networks_sha256 == batch.networks_sha256
