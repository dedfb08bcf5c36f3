"""Photographs with EXIF for the tests, and their EXIF read back by ExifTool
(Debian's libimage-exiftool-perl), a reader independent of the tool's."""

import json
import shutil
import struct
import subprocess

import pytest
from PIL import Image

# What the stored pixels must undergo to be shown upright, for each EXIF
# orientation (Pillow's names), and how upright pixels are stored so.
SHOWN_BY = {1: None, 2: Image.Transpose.FLIP_LEFT_RIGHT, 3: Image.Transpose.ROTATE_180,
            4: Image.Transpose.FLIP_TOP_BOTTOM, 5: Image.Transpose.TRANSPOSE, 6: Image.Transpose.ROTATE_270,
            7: Image.Transpose.TRANSVERSE, 8: Image.Transpose.ROTATE_90}
STORED_BY = {**SHOWN_BY, 6: Image.Transpose.ROTATE_90, 8: Image.Transpose.ROTATE_270}

CAMERA = {"Make": "Talvaro Test Optics", "Model": "Site Camera 7", "DateTimeOriginal": "2024:05:17 09:41:27",
          "GPSLatitude": 47.3769, "GPSLatitudeRef": "N", "GPSLongitude": 8.5417, "GPSLongitudeRef": "E"}


def write_oriented_jpeg(path, upright_bgr, orientation):
    """`upright_bgr` stored turned as the EXIF `orientation` says, with that
    orientation, CAMERA's tags and the stored size in the EXIF sub-directory,
    as a camera writes it."""
    image = Image.fromarray(upright_bgr[:, :, ::-1].copy())
    if STORED_BY[orientation] is not None:
        image = image.transpose(STORED_BY[orientation])
    exif = Image.Exif()
    exif[0x0112] = orientation
    exif[0x010F], exif[0x0110] = CAMERA["Make"], CAMERA["Model"]
    exif[0x8769] = {0x9003: CAMERA["DateTimeOriginal"], 0xA002: image.size[0], 0xA003: image.size[1]}
    exif[0x8825] = {1: CAMERA["GPSLatitudeRef"], 2: (47.0, 22.0, 36.84),
                    3: CAMERA["GPSLongitudeRef"], 4: (8.0, 32.0, 30.12)}
    image.save(str(path), "JPEG", quality=95, exif=exif.tobytes())
    return path


def exiftool():
    found = shutil.which("exiftool")
    if not found:
        pytest.fail("exiftool not found: install Debian's libimage-exiftool-perl (tools/setup-machine --tests)")
    return found


def tags(path):
    """Every tag ExifTool finds in the file, as numbers, by "GROUP:Name"
    (the group being the directory: IFD0, ExifIFD, GPS, IFD1, ...)."""
    done = subprocess.run([exiftool(), "-j", "-G1", "-n", "-a", str(path)], capture_output=True, text=True,
                          check=True)
    return json.loads(done.stdout)[0]


# TIFF field types, and how struct packs one value of each.
SHORT, LONG = 3, 4
PACKED = {SHORT: "H", LONG: "I"}
EXIF_POINTER = 0x8769


def exif_block(order, ifd0, exif_ifd=()):
    """An EXIF block ("Exif\\0\\0" and a TIFF structure in byte `order`, "II"
    or "MM") laid out as the TIFF specification says: IFD0 holding the
    entries `ifd0`, each (tag, type, [values]), and, when `exif_ifd` has
    entries, a pointer to an EXIF sub-directory holding those. Values of
    more than four bytes lie after the directories, at an offset the entry
    gives."""
    endian = "<" if order == "II" else ">"
    ifd0 = list(ifd0) + ([(EXIF_POINTER, LONG, [None])] if exif_ifd else [])
    directories = [ifd0] + ([list(exif_ifd)] if exif_ifd else [])
    places = [8]
    for entries in directories[:-1]:
        places.append(places[-1] + 2 + 12 * len(entries) + 4)
    data_at = places[-1] + 2 + 12 * len(directories[-1]) + 4
    tables, data = b"", b""
    for entries in directories:
        table = struct.pack(endian + "H", len(entries))
        for tag, kind, values in entries:
            if tag == EXIF_POINTER:
                values = [places[1]]
            packed = struct.pack(endian + PACKED[kind] * len(values), *values)
            if len(packed) <= 4:
                field = packed.ljust(4, b"\x00")
            else:
                field = struct.pack(endian + "I", data_at + len(data))
                data += packed + b"\x00" * (len(packed) % 2)
            table += struct.pack(endian + "HHI", tag, kind, len(values)) + field
        tables += table + struct.pack(endian + "I", 0)
    return b"Exif\x00\x00" + order.encode("ascii") + struct.pack(endian + "HI", 42, 8) + tables + data
