"""The photograph's own metadata in its annotated image, and the size of an
image read from its header (or, where Pillow cannot, from OpenCV's decode).

OpenCV's encoder writes the annotated JPEG without the photograph's EXIF
(the date taken, the camera, the GPS position). The EXIF block is copied
over unchanged but for three things: OpenCV's reader has already turned the
pixels upright, so every orientation tag a viewer may read (in the first
directory and in its sub-directories, in whatever type and count it was
stored) says "upright" (1), as one SHORT; the pixel
dimensions of the EXIF sub-directory are those of the annotated image; and
the embedded thumbnail (the second directory), which shows the photograph
unturned and without the boxes, is dropped. Everything else (maker notes
too) keeps its bytes and offsets.
"""

from __future__ import annotations

import struct
from collections.abc import Iterator

from talvaro_inspect.atomic_file import replace_atomically
from talvaro_inspect.regular_file import open_regular

EXIF_HEADER = b"Exif\x00\x00"
ORIENTATION, EXIF_IFD, PIXEL_X, PIXEL_Y = 0x0112, 0x8769, 0xA002, 0xA003
# The tags of IFD0 and of the EXIF sub-directory that point to a directory
# of their own: EXIF, GPS, interoperability.
SUB_DIRECTORIES = (EXIF_IFD, 0x8825, 0xA005)
SHORT, LONG = 3, 4
UPRIGHT = 1
SOI, APP0, APP1, SOS = b"\xff\xd8", 0xE0, 0xE1, 0xDA
MAX_SEGMENT = 0xFFFF - 2  # the bytes a JPEG segment holds after its length


def image_size(path: str) -> tuple[int, int] | None:
    """(width, height) of the image at `path` as its header gives them, or
    None when it cannot be read (or is not a regular file)."""
    from PIL import Image

    try:
        with open_regular(path) as data, Image.open(data) as image:
            width, height = image.size
    except Exception:  # Pillow fails in many ways on a damaged file (struct.error, ...)
        return None
    return int(width), int(height)


def decoded_size(path: str) -> tuple[int, int] | None:
    """(width, height) of the image at `path` as OpenCV decodes it, for the
    formats whose header Pillow does not read (Radiance HDR, PFM, OpenEXR);
    None when it cannot be read or decoded. The whole image is decoded."""
    import numpy
    from talvaro_inspect.opencv import cv2

    if cv2 is None or not path:
        return None
    try:  # read here: the binding cannot open every name a folder holds
        with open(path, "rb") as image_file:
            data = image_file.read()
    except (OSError, ValueError):  # ValueError: a NUL in the name
        return None
    image = cv2.imdecode(numpy.frombuffer(data, numpy.uint8), cv2.IMREAD_UNCHANGED) if data else None
    return None if image is None else (image.shape[1], image.shape[0])


def exif_of(path: str) -> bytes | None:
    """The EXIF block of the image at `path` ("Exif\\0\\0" and the TIFF
    structure), or None when it has none or cannot be read (or is not a regular
    file)."""
    from PIL import Image

    try:
        with open_regular(path) as data, Image.open(data) as image:
            exif = image.info.get("exif")
    except Exception:  # as in image_size
        return None
    if not isinstance(exif, bytes) or not exif:
        return None
    return exif if exif.startswith(EXIF_HEADER) else EXIF_HEADER + exif


class _Tiff:
    """The TIFF structure of an EXIF block, patched in place."""

    def __init__(self, exif: bytes):
        self.data = bytearray(exif)
        self.base = len(EXIF_HEADER)
        order = bytes(self.data[self.base:self.base + 2])
        if order not in (b"II", b"MM"):
            raise ValueError("no TIFF header")
        self.order = "<" if order == b"II" else ">"

    def read(self, fmt: str, offset: int) -> int:
        value: int = struct.unpack_from(self.order + fmt, self.data, self.base + offset)[0]
        return value

    def write(self, fmt: str, offset: int, value: int) -> None:
        struct.pack_into(self.order + fmt, self.data, self.base + offset, value)

    def entries(self, ifd: int) -> Iterator[tuple[int, int, int, int]]:
        """(tag, type, count, offset of the value field) of a directory."""
        for index in range(self.read("H", ifd)):
            entry = ifd + 2 + 12 * index
            yield self.read("H", entry), self.read("H", entry + 2), self.read("I", entry + 4), entry + 8

    def next_ifd_field(self, ifd: int) -> int:
        return ifd + 2 + 12 * self.read("H", ifd)

    def set_value(self, field: int, kind: int, value: int) -> None:
        self.write("H" if kind == SHORT else "I", field, value)

    def set_short(self, field: int, value: int) -> None:
        """The entry of the value field `field` made one SHORT, `value`; a
        value it had at an offset is left there, no longer pointed to."""
        self.write("H", field - 6, SHORT)
        self.write("I", field - 4, 1)
        self.write("I", field, 0)
        self.set_value(field, SHORT, value)

    def directories(self, ifd0: int) -> list[tuple[int | None, int]]:
        """(pointing tag, offset) of IFD0 (tag None) and of every directory
        its entries point to, and theirs, each once."""
        found: list[tuple[int | None, int]] = []
        seen: set[int] = set()
        queue: list[tuple[int | None, int]] = [(None, ifd0)]
        while queue:
            tag, ifd = queue.pop(0)
            if ifd in seen:  # a block whose pointers go round
                continue
            seen.add(ifd)
            found.append((tag, ifd))
            queue += [(inner, self.read("I", field)) for inner, kind, count, field in self.entries(ifd)
                      if inner in SUB_DIRECTORIES and kind == LONG and count == 1]
        return found


def upright_exif(exif: bytes, width: int, height: int) -> bytes:
    """`exif` with every orientation tag set to upright, the EXIF pixel
    dimensions set to `width` and `height` and no thumbnail directory;
    ValueError when it holds no TIFF structure that can be followed."""
    tiff = _Tiff(exif)
    try:
        ifd0 = tiff.read("I", 4)
        for pointer, ifd in tiff.directories(ifd0):
            for tag, kind, count, field in list(tiff.entries(ifd)):
                if tag == ORIENTATION:  # a viewer reads the first value, of any type
                    tiff.set_short(field, UPRIGHT)
                elif pointer == EXIF_IFD and tag in (PIXEL_X, PIXEL_Y) and kind in (SHORT, LONG) and count == 1:
                    tiff.set_value(field, kind, width if tag == PIXEL_X else height)
        tiff.write("I", tiff.next_ifd_field(ifd0), 0)  # no second directory: no thumbnail
    except struct.error:
        raise ValueError("an EXIF directory lies outside the block") from None
    return bytes(tiff.data)


def with_exif(jpeg: bytes, exif: bytes) -> bytes:
    """The JPEG `jpeg` with `exif` as its only EXIF segment, after its JFIF
    segment; ValueError when it is no JPEG or the block does not fit."""
    if not jpeg.startswith(SOI) or len(exif) > MAX_SEGMENT:
        raise ValueError("no JPEG, or an EXIF block too large for a segment")
    position, kept, insert_at = 2, [SOI], 1
    while position + 4 <= len(jpeg) and jpeg[position] == 0xFF and jpeg[position + 1] != SOS:
        marker = jpeg[position + 1]
        length = int.from_bytes(jpeg[position + 2:position + 4], "big")
        segment = jpeg[position:position + 2 + length]
        if not (marker == APP1 and segment[4:4 + len(EXIF_HEADER)] == EXIF_HEADER):
            kept.append(segment)
            if marker == APP0:
                insert_at = len(kept)
        position += 2 + length
    kept.insert(insert_at, b"\xff\xe1" + (len(exif) + 2).to_bytes(2, "big") + exif)
    return b"".join(kept) + jpeg[position:]


def keep_exif(photograph: str, annotated: str) -> bool:
    """Writes the photograph's EXIF, made upright, into its annotated JPEG
    (replaced whole); False when there is nothing to keep (no EXIF, an
    annotated image that is no JPEG, an EXIF block that cannot be
    followed)."""
    exif = exif_of(photograph)
    size = image_size(annotated)
    if exif is None or size is None:
        return False
    try:
        with open_regular(annotated) as image:
            jpeg = image.read()
        data = with_exif(jpeg, upright_exif(exif, *size))
    except (OSError, ValueError):
        return False
    with replace_atomically(annotated, binary=True) as out:
        out.write(data)
    return True
