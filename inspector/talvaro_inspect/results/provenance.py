"""Where a batch's results come from: the tool's version, the module's
build, every network file's size and SHA-256, the thresholds the module
applies, the start time, the host, and the batch's own random name (its
run, which the record beside each photograph's results names too: see
commit.py).

Standard library only.
"""

from __future__ import annotations

import concurrent.futures
import datetime
import hashlib
import importlib.machinery
import importlib.util
import os
import platform
import secrets
import socket
import sys
import threading
from dataclasses import asdict, dataclass
from typing import Any

from talvaro_inspect import __version__
from talvaro_inspect.module import DETECTOR_INPUT, DETECTOR_SCALE, MODULE_NAME, NETWORK_FILES, NMS_THRESHOLD, THRESHOLDS
from talvaro_inspect.results.commit import TOOL, file_sha256


@dataclass(frozen=True)
class NetworkFile:
    name: str
    size: int
    sha256: str


@dataclass(frozen=True)
class ModuleBuild:
    """The module this interpreter would import: its file, its SHA-256, the
    interpreter it was built for (the tag in its file name), and the
    interpreter that runs the tool."""

    file: str | None
    sha256: str | None
    built_for: str | None
    interpreter: str
    executable: str


@dataclass(frozen=True)
class Thresholds:
    """What the module's detectors apply: each network's confidence
    threshold, that of the non-maximum suppression, the input size (width,
    height) and the pixels' scale."""

    confidence: dict[str, float]
    nms: float
    input_size: tuple[int, int]
    pixel_scale: float


@dataclass(frozen=True)
class Provenance:
    """What a batch's results come from. `networks_sha256` names the whole
    set: the SHA-256 of the lines "NAME SIZE SHA256" of its files in the
    order the module reads them."""

    version: str
    module: ModuleBuild
    networks_folder: str | None
    networks: tuple[NetworkFile, ...]
    networks_sha256: str | None
    thresholds: Thresholds
    started: str
    host: str
    run: str
    tool: str = TOOL

    def as_json(self) -> dict[str, Any]:
        return asdict(self)


class _Hashes:
    """The SHA-256 of each network file this process has hashed, by what
    tells that the file stayed as it was (its real path, device, inode,
    size and modification time)."""

    def __init__(self) -> None:
        self.known: dict[tuple[str, int, int, int, int], str] = {}
        self.lock = threading.Lock()

    def of(self, path: str) -> str:
        status = os.stat(path)
        key = (os.path.realpath(path), status.st_dev, status.st_ino, status.st_size, status.st_mtime_ns)
        with self.lock:
            known = self.known.get(key)
        if known is None:
            known = file_sha256(path)
            with self.lock:
                self.known[key] = known
        return known


_hashes = _Hashes()


def _network_file_sha256(path: str) -> str:
    """The SHA-256 of a network file, hashed once per process for as long
    as the file stays as it is (the batch and the workers it loads the
    networks for both ask; full-size weights take seconds to hash)."""
    return _hashes.of(path)


def network_files(folder: str) -> tuple[NetworkFile, ...]:
    """The network files of `folder` with their sizes and SHA-256,
    hashed side by side (hashlib works outside Python's lock)."""
    paths = [os.path.join(folder, name) for name in NETWORK_FILES]
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(paths)) as pool:
        digests = list(pool.map(_network_file_sha256, paths))
    return tuple(NetworkFile(name, os.path.getsize(path), digest)
                 for name, path, digest in zip(NETWORK_FILES, paths, digests))


def set_sha256(files: tuple[NetworkFile, ...]) -> str:
    lines = "".join("%s %d %s\n" % (f.name, f.size, f.sha256) for f in files)
    return hashlib.sha256(lines.encode("utf-8")).hexdigest()


@dataclass(frozen=True)
class NetworkSet:
    """The network files a process loaded the module from."""

    files: tuple[NetworkFile, ...]

    @property
    def sha256(self) -> str:
        return set_sha256(self.files)

    def by_name(self) -> dict[str, str]:
        return {f.name: f.sha256 for f in self.files}


def network_set(folder: str) -> NetworkSet:
    return NetworkSet(network_files(folder))


def module_build() -> ModuleBuild:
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
    return ModuleBuild(
        file=origin,
        sha256=file_sha256(origin) if origin and os.path.isfile(origin) else None,
        built_for=tag,
        interpreter="%s %s" % (platform.python_implementation(), platform.python_version()),
        executable=sys.executable)


def provenance(networks: str | None) -> Provenance:
    """The provenance of a batch starting now on the networks in the folder
    `networks` (None when this machine does not hold them, as on a Dask
    cluster whose workers have their own)."""
    files = network_files(networks) if networks else ()
    return Provenance(
        version=__version__, module=module_build(), networks_folder=networks, networks=files,
        networks_sha256=set_sha256(files) if files else None,
        thresholds=Thresholds(confidence=dict(THRESHOLDS), nms=NMS_THRESHOLD, input_size=DETECTOR_INPUT,
                              pixel_scale=DETECTOR_SCALE),
        started=datetime.datetime.now(datetime.timezone.utc).astimezone().isoformat(timespec="seconds"),
        host=socket.gethostname(), run=secrets.token_hex(8))
