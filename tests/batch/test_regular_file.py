"""Opening a file the tool did not write: a regular file (or a link to one)
reads as open(path, "rb") reads it; anything else is refused at once with
what it is, never waited on."""

import os
import socket

import pytest

from support.fifos import returned_without_waiting
from talvaro_inspect.errors import NotARegularFile
from talvaro_inspect.regular_file import open_regular


def fifo(path):
    os.mkfifo(path)


def unix_socket(path):
    listening = socket.socket(socket.AF_UNIX)
    listening.bind(str(path))
    listening.close()  # the socket file stays


def folder(path):
    path.mkdir()


def link_to_a_fifo(path):
    fifo(path.parent / "pipe")
    os.symlink("pipe", path)


def link_to_a_device(path):
    os.symlink(os.devnull, path)


@pytest.mark.parametrize("made, kind", [
    (fifo, "a FIFO"),
    (link_to_a_fifo, "a FIFO"),
    (unix_socket, "a socket"),
    (link_to_a_device, "a character device"),
    (folder, "a folder"),
], ids=lambda value: getattr(value, "__name__", value))
def test_what_is_not_a_regular_file_is_refused_saying_what_it_is(tmp_path, made, kind):
    path = tmp_path / "photo.jpg"
    made(path)
    with pytest.raises(NotARegularFile) as refused:
        returned_without_waiting(path, open_regular, path)
    assert isinstance(refused.value, OSError)
    assert (refused.value.kind, refused.value.strerror, refused.value.filename) == (
        kind, kind + ", not a regular file", str(path))
    assert str(refused.value) == "%s: %s, not a regular file" % (path, kind)


@pytest.mark.parametrize("name", ["photo.jpg", "link.jpg", b"photo.jpg"])
def test_a_regular_file_reads_whole_and_seeks(tmp_path, name):
    (tmp_path / "photo.jpg").write_bytes(b"\xff\xd8\xff" + bytes(range(256)) * 100)
    os.symlink("photo.jpg", tmp_path / "link.jpg")
    path = os.path.join(bytes(tmp_path), name) if isinstance(name, bytes) else tmp_path / name
    with open_regular(path) as data:
        assert data.read(3) == b"\xff\xd8\xff"
        data.seek(0)
        assert data.read() == (tmp_path / "photo.jpg").read_bytes()
        assert os.get_blocking(data.fileno())
        assert not os.get_inheritable(data.fileno())


def test_a_file_that_cannot_be_opened_raises_the_os_error(tmp_path):
    with pytest.raises(FileNotFoundError):
        open_regular(tmp_path / "gone.jpg")
