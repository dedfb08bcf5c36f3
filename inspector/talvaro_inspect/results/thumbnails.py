"""Thumbnails of annotated images for the report: JPEGs of at most 320 x 240.

The process that inspects a photograph makes its thumbnail from the
annotated image it has in memory, as the module writes it (ImageCatcher):
no file is read back and decoded again, and the work is spread over the
workers. Photographs done by an earlier run have their thumbnail made from
the annotated image's file (from_file), on all cores at once, and only
from the bytes their record vouches for: another batch may have replaced
the image since their results were read.

cv2 and numpy are imported on first use: a batch without a summary does
not pay for them here.
"""

from __future__ import annotations

import base64
import hashlib
import threading
import types
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

from talvaro_inspect.regular_file import open_regular

if TYPE_CHECKING:
    from numpy.typing import NDArray

BOX = (320, 240)  # largest width and height, in pixels
QUALITY = 85


@dataclass(frozen=True)
class Thumbnail:
    """A JPEG thumbnail and its size."""

    jpeg: bytes
    width: int
    height: int

    def uri(self) -> str:
        return "data:image/jpeg;base64," + base64.b64encode(self.jpeg).decode("ascii")


def thumbnail_size(width: int, height: int, box: tuple[int, int] = BOX) -> tuple[int, int]:
    """The size of the thumbnail of an image of width x height: scaled down
    to fit in `box`, never up."""
    scale = min(1.0, box[0] / width, box[1] / height)
    if scale >= 1.0:
        return width, height
    return max(1, round(width * scale)), max(1, round(height * scale))


def shrink(image: NDArray[Any], size: tuple[int, int]) -> NDArray[Any]:
    """`image` scaled down to `size` by averaging its pixels (INTER_AREA).
    A large image is first reduced by a whole factor, which OpenCV averages
    many times faster; the few rows and columns beyond the last whole block
    are left out of that step."""
    from talvaro_inspect.opencv import cv2

    height, width = image.shape[:2]
    if (width, height) == size:
        return image
    factor = min(width // size[0], height // size[1])
    if factor > 1:
        reduced = (width // factor, height // factor)
        image = cv2.resize(image[:reduced[1] * factor, :reduced[0] * factor], reduced, interpolation=cv2.INTER_AREA)
        if reduced == size:
            return image
    shrunk: NDArray[Any] = cv2.resize(image, size, interpolation=cv2.INTER_AREA)
    return shrunk


def from_image(image: NDArray[Any] | None) -> Thumbnail | None:
    """The thumbnail of an image in memory (a BGR array); None when it
    cannot be encoded."""
    from talvaro_inspect.opencv import cv2

    if image is None or getattr(image, "size", 0) == 0:
        return None
    small = shrink(image, thumbnail_size(image.shape[1], image.shape[0]))
    ok, jpeg = cv2.imencode(".jpg", small, [cv2.IMWRITE_JPEG_QUALITY, QUALITY])
    if not ok:
        return None
    return Thumbnail(jpeg.tobytes(), small.shape[1], small.shape[0])


@dataclass(frozen=True)
class NoThumbnail:
    """Why a photograph's card shows no thumbnail, in plain words."""

    reason: str


UNREADABLE = NoThumbnail("no annotated image")
CHANGED = NoThumbnail("its annotated image is not the one its results were made with")
NOT_MADE = NoThumbnail("no thumbnail: the batch was interrupted")


def from_file(path: str, sha256: str | None = None) -> Thumbnail | NoThumbnail:
    """The thumbnail of the image in the file `path`, made of the bytes read
    once; with `sha256`, only when they are those of that SHA-256 (the
    annotated image a record vouches for: CHANGED otherwise). UNREADABLE
    when it cannot be read (or is not a regular file) or decoded."""
    import numpy
    from talvaro_inspect.opencv import cv2

    try:  # read here: the binding cannot open every name a folder holds
        with open_regular(path) as image_file:
            data = image_file.read()
    except OSError:
        return UNREADABLE
    if sha256 is not None and hashlib.sha256(data).hexdigest() != sha256:
        return CHANGED
    return from_image(cv2.imdecode(numpy.frombuffer(data, numpy.uint8), cv2.IMREAD_COLOR)) or UNREADABLE


class ImageCatcher:
    """Keeps the image that the module writes as an annotated image: it
    takes the place of the module's binding `cv2` (the module looks each of
    its names up afresh at every use), with an `imwrite` that writes as the
    binding's own does and, when that succeeds, keeps what it wrote for the
    thread that wrote it (an inspection runs on the thread that calls it;
    the module writes through a hidden temporary name, so the name would
    not tell)."""

    def __init__(self, binding: types.ModuleType):
        self.binding = binding
        self.caught: dict[int, NDArray[Any]] = {}
        self.lock = threading.Lock()
        self.stand_in = types.ModuleType(binding.__name__, binding.__doc__)
        self.stand_in.__dict__.update({k: v for k, v in vars(binding).items() if k not in ("__name__", "__doc__")})
        self.stand_in.__dict__["imwrite"] = self.imwrite

    def imwrite(self, filename: str, img: NDArray[Any], *args: Any, **kwargs: Any) -> Any:
        written = self.binding.imwrite(filename, img, *args, **kwargs)
        if written:
            with self.lock:
                self.caught[threading.get_ident()] = img
        return written

    def take(self) -> NDArray[Any] | None:
        """The image this thread wrote last, forgotten here; None when it
        wrote none since it last asked."""
        with self.lock:
            return self.caught.pop(threading.get_ident(), None)
