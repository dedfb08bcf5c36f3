"""Photographs with EXIF for the tests, and their EXIF read back by ExifTool
(Debian's libimage-exiftool-perl), a reader independent of the tool's."""

import json
import shutil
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
