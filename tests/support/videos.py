"""Videos for the tests, written with OpenCV's VideoWriter: painted scenes
at known times; and the same files made to claim another frame rate, or
cut short."""

import struct

import cv2  # Debian's binding (the batch suite runs with /usr/bin/python3)

from support.batch import picture

RATE = 5  # frames per second
# what the video shows from each second on, for a second
SCENES = ["wall", "switchboard", "yard", "panel"]
# how each container is written
CODECS = {"walk.avi": "MJPG", "walk.mp4": "mp4v"}


def write_video(path, codec, scenes=SCENES, rate=RATE):
    """`rate` frames of each scene, `rate` frames a second."""
    writer = cv2.VideoWriter(str(path), cv2.VideoWriter_fourcc(*codec), rate, (416, 416))
    assert writer.isOpened(), "this OpenCV cannot write %s with %s" % (path, codec)
    for scene in scenes:
        image = picture(scene)
        for _ in range(rate):
            writer.write(image)
    writer.release()
    return path


def claim_rate(path, rate):
    """The AVI file `path` made to claim `rate` frames a second (whole
    numbers): its main header's time per frame and its stream header's
    rate, as a camera writing that fast would give them."""
    data = bytearray(path.read_bytes())
    main = data.index(b"avih") + 8  # dwMicroSecPerFrame first
    struct.pack_into("<I", data, main, max(1, round(1e6 / rate)))
    stream = data.index(b"strh") + 8  # fccType, fccHandler, dwFlags, wPriority, wLanguage, dwInitialFrames,
    struct.pack_into("<II", data, stream + 20, 1, rate)  # then dwScale and dwRate
    path.write_bytes(bytes(data))
    return path


# The boxes of an MP4 file that hold others on the way to its chunk offsets.
MP4_CONTAINERS = {b"moov", b"trak", b"mdia", b"minf", b"stbl"}


def _boxes(data, start, end):
    """(type, offset, size) of the boxes of `data` from `start` to `end`."""
    at = start
    while at < end:
        size, kind = struct.unpack_from(">I4s", data, at)
        yield kind, at, size
        at += size


def _shift_chunk_offsets(data, start, end, by):
    for kind, at, size in _boxes(data, start, end):
        if kind in MP4_CONTAINERS:
            _shift_chunk_offsets(data, at + 8, at + size, by)
        elif kind == b"stco":
            for entry in range(struct.unpack_from(">I", data, at + 12)[0]):
                offset = at + 16 + 4 * entry
                struct.pack_into(">I", data, offset, struct.unpack_from(">I", data, offset)[0] + by)


def moov_first(data):
    """An MP4 file (VideoWriter writes its header, the "moov" box, after
    the frames) with its header moved before the frames, as a camera
    writes it for streaming; the chunk offsets moved with them."""
    top = {kind: (at, size) for kind, at, size in _boxes(data, 0, len(data))}
    (moov, moov_size), (mdat, _) = top[b"moov"], top[b"mdat"]
    assert mdat < moov
    header = bytearray(data[moov:moov + moov_size])
    _shift_chunk_offsets(header, 8, moov_size, moov_size)
    return data[:mdat] + bytes(header) + data[mdat:moov] + data[moov + moov_size:]


def cut_short(path, keep=0.4):
    """The video `path` cut after `keep` of its bytes, as an upload that
    broke off leaves it: its header still gives every frame (an MP4 file
    with its header first)."""
    data = path.read_bytes()
    if path.suffix == ".mp4":
        data = moov_first(data)
    path.write_bytes(data[:int(len(data) * keep)])
    return path


def frames_read(path):
    """How many frames OpenCV reads from the video `path`, and how many its
    header gives."""
    capture = cv2.VideoCapture(str(path))
    count = 0
    while capture.grab():
        count += 1
    header = capture.get(cv2.CAP_PROP_FRAME_COUNT)
    capture.release()
    return count, int(header)
