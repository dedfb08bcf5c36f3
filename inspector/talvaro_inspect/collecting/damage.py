"""What is wrong with a photograph before it is inspected: the check that
decodes it whole, as OpenCV's reader does not (it reads a JPEG cut short as
an image padded with grey, and the module then reports no detections).

The decoder is Pillow's (Debian's python3-pil), with truncated images
refused: it reports data that ends early and, for PNG, data that fails its
checksums. Damage that a decoder cannot see (entropy-coded JPEG data that
decodes to other pixels) is not found. Formats that OpenCV reads and Pillow
does not (OpenEXR, Radiance HDR, PFM) are left to OpenCV: the module then
fails on one that OpenCV cannot decode.

A decoder short of memory fails as if the data were bad ("broken data
stream", "could not create decoder object") as often as it raises
MemoryError, so memory is never left to chance: the memory each decode
takes is estimated from the photograph's header before it is decoded, and
the decodes run on threads (the decoders run outside Python's lock) only as
many at once as fit in the memory available; one too large for that is
decoded alone. A decode that fails while others ran beside it is tried
again alone. A photograph that fails alone on MemoryError, or whose decode
needs more than all the memory available, fails for want of memory, never
as damaged.

Every file is opened with open_regular: a photograph that has become a
FIFO or a device since it was collected is refused, never waited on.
"""

from __future__ import annotations

import concurrent.futures
import functools
import os
import re
import struct
import threading
import warnings
from collections.abc import Callable
from dataclasses import dataclass
from typing import IO, BinaryIO

from talvaro_inspect import machine
from talvaro_inspect.errors import FailureKind
from talvaro_inspect.machine import PLANNED_SHARE, Machine, gib
from talvaro_inspect.regular_file import cannot_open, open_regular
from talvaro_inspect.wording import NOT_UTF8

# The reasons, in plain words.
EMPTY = "empty file"
NOT_AN_IMAGE = "not an image"
TRUNCATED = "truncated image data"
CORRUPT = "corrupt image data"
FORMAT_OPENCV_CANNOT_READ = "a format OpenCV cannot read (%s)"
MEMORY_SHORT = "memory ran short while checking it for damage"

# ISO base media files (HEIF, AVIF) by the brand of their "ftyp" box.
FTYP_BRANDS = {b"heic": "HEIC", b"heix": "HEIC", b"heim": "HEIC", b"heis": "HEIC", b"hevc": "HEIC",
               b"hevx": "HEIC", b"mif1": "HEIF", b"msf1": "HEIF", b"avif": "AVIF", b"avis": "AVIF"}
# How files of the formats Pillow decodes begin: such a file that Pillow
# cannot even open is damaged, not some other kind of file.
SIGNATURES = ((b"\xff\xd8\xff", "JPEG"), (b"\x89PNG\r\n\x1a\n", "PNG"), (b"II*\x00", "TIFF"), (b"MM\x00*", "TIFF"),
              (b"BM", "BMP"), (b"GIF8", "GIF"), (b"\x00\x00\x00\x0cjP  ", "JPEG2000"))

MAX_THREADS = 8
MiB = 1 << 20
# What a decode takes besides Pillow's image (4 bytes a pixel of more than
# one band, 1 a pixel of L or P), in bytes a pixel and band, as measured
# on Debian 12's Pillow 9.4 (the address space it maps, a little more than
# it writes): OpenJPEG's samples, WebP's own decoded copy, the DCT
# coefficients a progressive JPEG keeps whole (2 bytes each at 4:4:4; less
# with subsampled chroma). A baseline JPEG, PNG, TIFF or BMP takes a few
# rows.
WORKING_BYTES_PER_SAMPLE = {"JPEG2000": 5.5, "WEBP": 7.0}
PROGRESSIVE_JPEG_BYTES_PER_SAMPLE = 2.0
# What each decode running on a thread of its own maps besides: its stack
# (8 MiB) and the allocator's arena of the thread (64 MiB), address space
# that an address-space limit counts.
THREAD_BYTES = 72 * MiB


@dataclass(frozen=True)
class Finding:
    """Why the check does not pass a photograph: `kind`, the failure type
    it fails with (damaged, which --accept-damaged lets through; too large
    for the memory available; not a regular file any more), and `reason`,
    in plain words. NOT_CHECKED: one the check had not come to when the
    batch was asked to stop."""

    kind: FailureKind
    reason: str

    @property
    def damaged(self) -> bool:
        """True for damage, which --accept-damaged lets through."""
        return self.kind == FailureKind.DAMAGED


NOT_CHECKED = Finding(FailureKind.NOT_CHECKED, "not checked")


def _damaged(reason: str) -> Finding:
    return Finding(FailureKind.DAMAGED, reason)


@dataclass(frozen=True)
class _Decode:
    """A photograph that the first look passes: its first bytes, and the
    bytes its decode is estimated to take."""

    path: str
    start: bytes
    size: int


def _brand(start: bytes) -> str | None:
    """HEIC, AVIF, ... for an ISO base media file, by its major brand."""
    if start[4:8] == b"ftyp":
        return FTYP_BRANDS.get(start[8:12])
    return None


def _signature(start: bytes) -> str | None:
    return next((name for magic, name in SIGNATURES if start.startswith(magic)), None)


def _riff_cut(data: BinaryIO, start: bytes) -> bool:
    """True for a RIFF file (WebP) shorter than the size its header gives."""
    if start[:4] != b"RIFF" or start[8:12] != b"WEBP":
        return False
    return int.from_bytes(start[4:8], "little") + 8 > os.fstat(data.fileno()).st_size


@functools.lru_cache(maxsize=None)  # once a process
def _set_up_pillow() -> None:
    from PIL import Image, ImageFile

    ImageFile.LOAD_TRUNCATED_IMAGES = False
    Image.MAX_IMAGE_PIXELS = None  # OpenCV reads a photograph of any size: so does the check
    # Pillow warns about damaged metadata it reads past: the reason says more
    warnings.filterwarnings("ignore", module=r"PIL\.")


def _pixel_bytes(mode: str) -> int:
    """The bytes Pillow keeps a pixel of `mode` in: 4 for more than one
    band (RGB too), else 1 (1, L, P), 2 (I;16) or 4 (I, F)."""
    from PIL import Image

    try:
        bands = Image.getmodebands(mode)
    except (KeyError, ValueError):  # a mode Pillow does not list: the most
        return 4
    if bands > 1 or mode in ("I", "F"):
        return 4
    return 2 if mode.startswith("I;16") else 1


def _decode_size(data: BinaryIO) -> int:
    """The bytes the decode of the image in `data` takes, estimated from its
    header, on a thread of its own (THREAD_BYTES when the header cannot be
    read: the decode then fails at once)."""
    from PIL import Image

    try:
        data.seek(0)
        with Image.open(data) as image:
            width, height = image.size
            working = WORKING_BYTES_PER_SAMPLE.get(image.format or "", 0.0)
            if image.format == "JPEG" and ("progressive" in image.info or "progression" in image.info):
                working = PROGRESSIVE_JPEG_BYTES_PER_SAMPLE
            per_pixel = _pixel_bytes(image.mode) + working * len(image.getbands())
    except Exception:  # as in _pillow_reason: the decode says what is wrong
        return THREAD_BYTES
    return THREAD_BYTES + int(width * height * per_pixel)


def _pillow_reason(data: BinaryIO, start: bytes) -> str | None:
    """The decode by Pillow of the image in `data`: None when it decodes
    whole, else why not; MemoryError is raised. A file of a format Pillow
    does not know (OpenEXR, HDR, PFM) is left to OpenCV."""
    from PIL import Image, UnidentifiedImageError

    try:
        with Image.open(data) as image:
            image.load()
        data.seek(0)
        with Image.open(data) as image:
            image.verify()
    except MemoryError:
        raise
    except UnidentifiedImageError:
        return CORRUPT if _signature(start) else None
    except Exception as exc:  # Pillow's decoders fail in many ways on a damaged file (struct.error, ...)
        return TRUNCATED if "truncated" in str(exc).lower() else CORRUPT
    return None


def _opencv_name(data: BinaryIO, path: str) -> str:
    """A name through which OpenCV opens the very file `data` is (the path
    may name another file by now)."""
    name = "/proc/self/fd/%d" % data.fileno()
    return name if os.path.exists(name) else path


def _refused(path: str, exc: OSError) -> Finding:
    """The finding of a photograph that cannot be opened or read: what is
    in its way (see regular_file.cannot_open), else damage."""
    why = cannot_open(path, exc)
    return Finding(*why) if why else _damaged("cannot be read: %s" % (exc.strerror or exc))


# -- the size a photograph's header gives -------------------------------------

# OpenCV refuses to decode an image larger than these (its
# validateInputImageSize, with the names of the environment variables that
# set them and their defaults), with a bare assertion.
OPENCV_LIMITS = (("OPENCV_IO_MAX_IMAGE_WIDTH", 1 << 20), ("OPENCV_IO_MAX_IMAGE_HEIGHT", 1 << 20),
                 ("OPENCV_IO_MAX_IMAGE_PIXELS", 1 << 30))
SIZE_SUFFIXES = {"KB": 1 << 10, "MB": 1 << 20, "GB": 1 << 30}
# What the module's decode of a photograph takes a pixel: OpenCV's image of
# it (3 bytes in colour) and the copy it draws the boxes on.
MODULE_BYTES_PER_PIXEL = 6
HEADER_BYTES = 1 << 16  # read, at most, of a header the tool reads itself
TOO_LARGE_FOR_OPENCV = "%d x %d pixels, more than OpenCV decodes: at most %d %s (%s)"
TOO_LARGE_FOR_MEMORY = "too large for the memory: decoding it takes about %s, %s are available"


def opencv_limits() -> tuple[int, int, int]:
    """The widest, the highest and the largest image (in pixels) OpenCV
    decodes in this process, as its environment sets them."""
    limits = []
    for name, default in OPENCV_LIMITS:
        text = os.environ.get(name, "").strip().upper()
        unit = next((SIZE_SUFFIXES[s] for s in SIZE_SUFFIXES if text.endswith(s)), 1)
        number = text[:-2] if unit > 1 else text
        limits.append(int(number) * unit if number.isdigit() else default)
    return limits[0], limits[1], limits[2]


def beyond_opencv(width: int, height: int) -> Finding | None:
    """Why OpenCV would not decode an image of this size, or None."""
    sizes = (width, height, width * height)
    units = ("pixels wide", "pixels high", "pixels")
    for value, limit, unit, (name, _) in zip(sizes, opencv_limits(), units, OPENCV_LIMITS):
        if value > limit:
            return Finding(FailureKind.TOO_LARGE, TOO_LARGE_FOR_OPENCV % (width, height, limit, unit, name))
    return None


def _own_header_size(start: bytes) -> tuple[int, int] | None:
    """(width, height) from the header of the formats OpenCV reads and
    Pillow does not: PFM, PAM, Radiance HDR, OpenEXR."""
    if start[:3] in (b"PF\n", b"Pf\n"):
        found = re.match(rb"P[Ff]\n\s*(\d+)\s+(\d+)\s", start)
        return (int(found.group(1)), int(found.group(2))) if found else None
    if start.startswith(b"P7\n"):
        width, height = re.search(rb"\nWIDTH\s+(\d+)", start), re.search(rb"\nHEIGHT\s+(\d+)", start)
        return (int(width.group(1)), int(height.group(1))) if width and height else None
    if start.startswith((b"#?RADIANCE", b"#?RGBE")):
        found = re.search(rb"\n\n([-+])([XY]) (\d+) ([-+])([XY]) (\d+)", start)
        if not found:
            return None
        first, second = int(found.group(3)), int(found.group(6))
        return (second, first) if found.group(2) == b"Y" else (first, second)
    if start.startswith(b"v/1\x01"):
        position = 8
        while position < len(start) and start[position] != 0:
            name_end = start.find(b"\0", position)
            type_end = start.find(b"\0", name_end + 1)
            if name_end < 0 or type_end < 0 or type_end + 4 > len(start):
                return None
            size = int.from_bytes(start[type_end + 1:type_end + 5], "little")
            value = start[type_end + 5:type_end + 5 + size]
            if start[position:name_end] == b"dataWindow" and len(value) == 16:
                left, top, right, bottom = struct.unpack("<4i", value)
                return right - left + 1, bottom - top + 1
            position = type_end + 5 + size
    return None


def header_size(data: IO[bytes]) -> tuple[int, int] | None:
    """(width, height) of the image in `data` as its header gives them,
    without decoding it; None when its header cannot be read."""
    from PIL import Image

    _set_up_pillow()
    data.seek(0)
    start = data.read(HEADER_BYTES)
    own = _own_header_size(start)
    if own is not None:
        return own
    try:
        data.seek(0)
        with Image.open(data) as image:
            width, height = image.size
    except Exception:  # as in _pillow_reason: the decode says what is wrong
        return None
    return int(width), int(height)


def too_large(data: IO[bytes], available: int | None = None, decode_size: int = 0) -> Finding | None:
    """Why the image in `data` is not to be decoded, told from its header:
    larger than OpenCV decodes, or (with the bytes `available`) than the
    memory its decode takes, the module's or (`decode_size`) the check's."""
    size = header_size(data)
    if size is None:
        return None
    refused = beyond_opencv(*size)
    if refused or available is None:
        return refused
    needed = max(decode_size, MODULE_BYTES_PER_PIXEL * size[0] * size[1])
    if needed > available:
        return Finding(FailureKind.MEMORY, TOO_LARGE_FOR_MEMORY % (gib(needed), gib(available)))
    return None


def _first_look(path: str, available: int | None = None) -> Finding | _Decode:
    """What the photograph at `path` is, without decoding it: a finding,
    or what its decode takes."""
    try:
        path.encode("utf-8")
    except UnicodeEncodeError:
        return _damaged(NOT_UTF8)
    from talvaro_inspect.opencv import cv2

    try:
        with open_regular(path) as data:
            start = data.read(32)
            if not start:
                return _damaged(EMPTY)
            readable = getattr(cv2, "haveImageReader", None)  # without it Pillow's decode decides
            if readable and not readable(_opencv_name(data, path)):
                named = _brand(start) or _signature(start) or _pillow_format(data)
                return _damaged(FORMAT_OPENCV_CANNOT_READ % named if named else NOT_AN_IMAGE)
            if _riff_cut(data, start):
                return _damaged(TRUNCATED)
            size = _decode_size(data)
            return too_large(data, available, size) or _Decode(path, start, size)
    except OSError as exc:
        return _refused(path, exc)


def _pillow_format(data: BinaryIO) -> str | None:
    """The name of a format Pillow knows and OpenCV does not (GIF, ...)."""
    from PIL import Image, UnidentifiedImageError

    try:
        data.seek(0)
        with Image.open(data) as image:
            named: str | None = image.format
            return named
    except (UnidentifiedImageError, OSError, SyntaxError, ValueError):
        return None


def _decoded(decode: _Decode) -> Finding | None:
    """The decode of a photograph: None when it decodes whole; MemoryError
    is raised."""
    try:
        with open_regular(decode.path) as data:
            reason = _pillow_reason(data, decode.start)
    except OSError as exc:
        return _refused(decode.path, exc)
    return _damaged(reason) if reason else None


class _Memory:
    """The decodes running and the bytes they take: a decode starts when it
    fits beside the others in `budget` bytes (None: any number), or when
    none runs."""

    def __init__(self, budget: int | None):
        self.budget = budget
        self.taken = 0
        self.running = 0
        self.started = 0  # decodes started so far
        self.changed = threading.Condition()

    def fits(self, size: int) -> bool:
        return self.running == 0 or self.budget is None or self.taken + size <= self.budget

    def take(self, size: int) -> tuple[bool, int]:
        """Waits until a decode of `size` bytes fits, and counts it in;
        returns what `give` needs to tell whether it ran alone."""
        with self.changed:
            self.changed.wait_for(lambda: self.fits(size))
            first = self.running == 0
            self.taken += size
            self.running += 1
            self.started += 1
            return first, self.started

    def give(self, size: int, ticket: tuple[bool, int]) -> bool:
        """Counts a decode out; True when it ran alone from start to end."""
        with self.changed:
            self.taken -= size
            self.running -= 1
            self.changed.notify_all()
            first, started = ticket
            return first and self.started == started


def at_once(sizes: list[int], budget: int | None) -> int:
    """The most decodes of these sizes that ever run at once within
    `budget` bytes: as many of the smallest as fit (one at least)."""
    if budget is None:
        return max(1, len(sizes))
    count, total = 0, 0
    for size in sorted(sizes):
        total += size
        if total > budget:
            break
        count += 1
    return max(1, count)


def _memory_short(decode: _Decode, available: int | None) -> Finding:
    figures = "decoding it takes about %s" % gib(decode.size)
    if available is not None:
        figures += ", %s were available" % gib(available)
    return Finding(FailureKind.MEMORY, "%s (%s)" % (MEMORY_SHORT, figures))


def _judged(decode: _Decode, available: int | None) -> Finding | None:
    """The decode of a photograph alone: a failure of one that needs more
    than all the memory available is that memory's, not damage."""
    try:
        finding = _decoded(decode)
    except MemoryError:
        return _memory_short(decode, available)
    if finding and finding.damaged and available is not None and decode.size > available:
        return _memory_short(decode, available)
    return finding


def _beside_others(decode: _Decode, memory: _Memory, ticket: tuple[bool, int],
                   available: int | None) -> tuple[Finding | None, bool]:
    """A decode on a thread of the pool (counted in by `ticket`): its finding
    and whether it ran alone."""
    try:
        finding = _judged(decode, available)
    finally:
        alone = memory.give(decode.size, ticket)
    return finding, alone


def damages(paths: list[str], threads: int | None = None, on: Machine | None = None,
            stopping: Callable[[], bool] = lambda: False) -> dict[str, Finding]:
    """The finding of each of `paths` that the check does not pass; the
    decodes run on up to `threads` threads (default: the cores, at most
    MAX_THREADS), as many at once as fit in PLANNED_SHARE of the memory
    available `on` this machine (default: read now). Once `stopping()` is
    true, no decode starts, and those not done are NOT_CHECKED."""
    on = on or machine.this_machine()
    budget = None if on.available is None else int(PLANNED_SHARE * on.available)
    _set_up_pillow()
    found: dict[str, Finding] = {}
    decodes = []
    for path in paths:
        if stopping():
            found[path] = NOT_CHECKED
            continue
        look = _first_look(path, on.available)
        if isinstance(look, Finding):
            found[path] = look
        else:
            decodes.append(look)
    threads = min(threads or min(MAX_THREADS, on.cores), at_once([d.size for d in decodes], budget))
    again = []  # failed beside others: tried again alone
    if threads > 1:
        memory = _Memory(budget)
        with concurrent.futures.ThreadPoolExecutor(max_workers=threads) as pool:
            running = []
            for decode in decodes:
                if stopping():
                    found[decode.path] = NOT_CHECKED
                    continue
                running.append((decode, pool.submit(_beside_others, decode, memory, memory.take(decode.size),
                                                    on.available)))
            for decode, future in running:
                while not stopping() and not future.done():  # Ctrl-C is heard while the decodes run
                    concurrent.futures.wait([future], timeout=0.2)
                if stopping() and not future.done():
                    future.cancel()
                    found[decode.path] = NOT_CHECKED
                    continue
                finding, alone = future.result()
                if finding and not alone and finding.kind != FailureKind.NOT_A_REGULAR_FILE:
                    again.append(decode)
                elif finding:
                    found[decode.path] = finding
    else:
        again = decodes
    for decode in again:
        if stopping():
            found[decode.path] = NOT_CHECKED
            continue
        finding = _judged(decode, on.available)
        if finding:
            found[decode.path] = finding
    return {path: found[path] for path in paths if path in found}
