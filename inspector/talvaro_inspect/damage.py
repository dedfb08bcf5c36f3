"""What is wrong with a photograph before it is inspected: the check that
decodes it whole, as OpenCV's reader does not (it reads a JPEG cut short as
an image padded with grey, and the module then reports no detections).

The decoder is Pillow's (Debian's python3-pil), with truncated images
refused: it reports data that ends early and, for PNG, data that fails its
checksums. Damage that a decoder cannot see (entropy-coded JPEG data that
decodes to other pixels) is not found. Formats that OpenCV reads and Pillow
does not (OpenEXR, Radiance HDR, PFM) are left to OpenCV: the module then
fails on one that OpenCV cannot decode.
"""

from __future__ import annotations

import concurrent.futures
import os
import warnings

from talvaro_inspect import machine
from talvaro_inspect.wording import NOT_UTF8

# The reasons, in plain words.
EMPTY = "empty file"
NOT_AN_IMAGE = "not an image"
TRUNCATED = "truncated image data"
CORRUPT = "corrupt image data"
FORMAT_OPENCV_CANNOT_READ = "a format OpenCV cannot read (%s)"

# The failure type of a photograph that the check refuses.
DAMAGED = "DamagedPhotograph"

# ISO base media files (HEIF, AVIF) by the brand of their "ftyp" box.
FTYP_BRANDS = {b"heic": "HEIC", b"heix": "HEIC", b"heim": "HEIC", b"heis": "HEIC", b"hevc": "HEIC",
               b"hevx": "HEIC", b"mif1": "HEIF", b"msf1": "HEIF", b"avif": "AVIF", b"avis": "AVIF"}
# How files of the formats Pillow decodes begin: such a file that Pillow
# cannot even open is damaged, not some other kind of file.
SIGNATURES = ((b"\xff\xd8\xff", "JPEG"), (b"\x89PNG\r\n\x1a\n", "PNG"), (b"II*\x00", "TIFF"), (b"MM\x00*", "TIFF"),
              (b"BM", "BMP"), (b"GIF8", "GIF"), (b"\x00\x00\x00\x0cjP  ", "JPEG2000"))


def _brand(start: bytes) -> str | None:
    """HEIC, AVIF, ... for an ISO base media file, by its major brand."""
    if start[4:8] == b"ftyp":
        return FTYP_BRANDS.get(start[8:12])
    return None


def _signature(start: bytes) -> str | None:
    return next((name for magic, name in SIGNATURES if start.startswith(magic)), None)


def _riff_cut(path: str, start: bytes) -> bool:
    """True for a RIFF file (WebP) shorter than the size its header gives."""
    if start[:4] != b"RIFF" or start[8:12] != b"WEBP":
        return False
    try:
        return int.from_bytes(start[4:8], "little") + 8 > os.path.getsize(path)
    except OSError:  # gone since it was opened: the decode says so
        return False


def _pillow_reason(path: str, start: bytes) -> str | None:
    """The decode by Pillow: None when it decodes whole, else why not. A
    file of a format Pillow does not know (OpenEXR, HDR, PFM) is left to
    OpenCV."""
    from PIL import Image, ImageFile, UnidentifiedImageError

    ImageFile.LOAD_TRUNCATED_IMAGES = False
    Image.MAX_IMAGE_PIXELS = None  # OpenCV reads a photograph of any size: so does the check
    try:
        with Image.open(path) as image:
            image.load()
        with Image.open(path) as image:
            image.verify()
    except UnidentifiedImageError:
        return CORRUPT if _signature(start) else None
    except Exception as exc:  # Pillow's decoders fail in many ways on a damaged file (struct.error, ...)
        return TRUNCATED if "truncated" in str(exc).lower() else CORRUPT
    return None


def damage(path: str) -> str | None:
    """Why the photograph at `path` (a regular file) cannot be inspected
    soundly, in plain words, or None when it decodes whole."""
    try:
        path.encode("utf-8")
    except UnicodeEncodeError:
        return NOT_UTF8
    from talvaro_inspect.opencv import cv2

    try:
        with open(path, "rb") as data:
            start = data.read(32)
    except OSError as exc:
        return "cannot be read: %s" % (exc.strerror or exc)
    if not start:
        return EMPTY
    readable = getattr(cv2, "haveImageReader", None)  # without it Pillow's decode decides
    if readable and not readable(path):
        named = _brand(start) or _signature(start) or _pillow_format(path)
        return FORMAT_OPENCV_CANNOT_READ % named if named else NOT_AN_IMAGE
    if _riff_cut(path, start):
        return TRUNCATED
    return _pillow_reason(path, start)


def _pillow_format(path: str) -> str | None:
    """The name of a format Pillow knows and OpenCV does not (GIF, ...)."""
    from PIL import Image, UnidentifiedImageError

    try:
        with Image.open(path) as image:
            return image.format
    except (UnidentifiedImageError, OSError, SyntaxError, ValueError):
        return None


def damages(paths: list[str], threads: int | None = None) -> dict[str, str]:
    """The damage of each of `paths` that has one, checked on `threads`
    threads (the decoders run outside Python's lock)."""
    threads = threads or min(8, machine.usable_cores())
    # Pillow warns about damaged metadata it reads past: the reason says more
    warnings.filterwarnings("ignore", module=r"PIL\.")
    with concurrent.futures.ThreadPoolExecutor(max_workers=threads) as pool:
        found = dict(zip(paths, pool.map(damage, paths)))
    return {path: reason for path, reason in found.items() if reason}
