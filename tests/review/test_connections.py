"""What a connection may take of talvaro-review: on a real server process,
connections that wait for a request, send their headers or their body a
byte at a time, or send what is no HTTP, are each closed with their
reason while the server goes on answering; and how many connections a
process holds (Room)."""

import asyncio
import json
import socket
import time

import pytest

from support.review import STOP_SECONDS, ReviewServer, batch, summary  # noqa: F401  (fixtures)
from talvaro_inspect.review.connections import ANSWERING, BODY, HEADERS, WAITING, Room
from talvaro_inspect.review.security import BODY_LIMIT

BYTE_SECONDS = 0.5   # a slow client sends a byte this often, never stopping by itself


async def held(port, sent, trickle):
    """What the server answers a connection that sends `sent` and then,
    with `trickle`, a byte every BYTE_SECONDS, until the server closes
    it: (status or None, the JSON of the answer or None)."""
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    writer.write(sent)
    answer = b""
    try:
        while True:
            try:
                data = await asyncio.wait_for(reader.read(4096), BYTE_SECONDS)
            except asyncio.TimeoutError:
                if trickle:
                    writer.write(b"a")
                continue
            if not data:
                break
            answer += data
    finally:
        writer.close()
    if not answer:
        return None, None
    head, _, body = answer.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = dict(line.lower().split(": ", 1) for line in lines[1:])
    assert headers["content-type"] == "application/json; charset=utf-8", headers
    assert headers["x-content-type-options"] == "nosniff" and headers["connection"] == "close"
    return int(lines[0].split()[1]), json.loads(body)


def test_connections_that_overstay_are_closed_with_the_reason_while_others_are_answered(summary):
    with ReviewServer(summary, "--reviewer", "ann", "--workers", "1") as server:
        own = b"Host: 127.0.0.1:%d\r\n" % server.port

        async def all_at_once():
            kinds = {
                "waiting": held(server.port, b"", False),
                "headers": held(server.port, b"GET /api/site HTTP/1.1\r\n" + own + b"X-Slow: ", True),
                "body": held(server.port, b"POST /api/undo HTTP/1.1\r\n" + own + b"Content-Length: 9000\r\n\r\n{",
                             True),
                "no HTTP": held(server.port, b"\x16\x03\x01 not a request\r\n\r\n", False),
            }
            answers = await asyncio.wait_for(asyncio.gather(*kinds.values()), STOP_SECONDS)
            return dict(zip(kinds, answers))

        answered = asyncio.run(all_at_once())
        assert answered["waiting"] == (None, None)   # closed, nothing to answer
        assert answered["headers"] == (408, {"error": "the request's headers did not come whole within 10 s"})
        assert answered["body"] == (408, {"error": "the request's body did not come whole within 10 s of its "
                                                   "headers"})
        assert answered["no HTTP"] == (400, {"error": "this is no HTTP/1.1 request the server reads"})
        with server.client() as api:
            assert api.get("/api/site").status_code == 200
        assert server.kill(15) == 0
        assert "Traceback" not in server.stderr() and "ERROR" not in server.stderr(), server.stderr()


def refused_while_sending(port, head, piece):
    """What a client that sends `head` and then `piece` after `piece`
    without pause, reading as it goes, reads before the server ends the
    connection: (the answer, the error its socket gave instead of the
    end, or None)."""
    answer, error = b"", None
    with socket.create_connection(("127.0.0.1", port)) as client:
        client.sendall(head)
        client.settimeout(0.005)
        deadline = time.monotonic() + STOP_SECONDS
        while time.monotonic() < deadline:
            try:
                client.send(piece)
            except OSError:
                pass   # the server has stopped reading: what it answered is still to be read
            try:
                data = client.recv(65536)
            except socket.timeout:
                continue
            except OSError as exc:
                error = exc
                break
            if not data:
                break
            answer += data
    return answer, error


@pytest.mark.parametrize("refused", ["413", "408"])
def test_a_client_still_sending_when_refused_reads_the_whole_answer_and_then_the_end(summary, refused):
    """A connection refused while its client goes on sending is ended, not
    reset: closed at once with bytes unread, its socket was reset, and the
    client could lose the answer and its reason."""
    with ReviewServer(summary, "--reviewer", "ann", "--workers", "1") as server:
        own = b"Host: 127.0.0.1:%d\r\n" % server.port
        if refused == "413":   # a body over the limit, sent as fast as it goes
            head = (b"POST /api/undo HTTP/1.1\r\n" + own + b"Content-Type: application/json\r\n"
                    b"Content-Length: %d\r\n\r\n" % (100 * BODY_LIMIT))
            tries, piece = 5, b"a" * 4096
        else:                  # a body that never comes whole, a byte at a time
            head = b"POST /api/undo HTTP/1.1\r\n" + own + b"Content-Length: 9000\r\n\r\n{"
            tries, piece = 1, b"a"
        for _ in range(tries):
            answer, error = refused_while_sending(server.port, head, piece)
            assert error is None, (error, answer)
            head_lines, _, body = answer.partition(b"\r\n\r\n")
            assert head_lines.startswith(b"HTTP/1.1 %s " % refused.encode()), answer
            assert "error" in json.loads(body), answer
        assert server.kill(15) == 0


class Held:
    """A connection as Room sees it."""

    def __init__(self, room, state):
        self.closed = False
        room.moved(self, state)

    def close(self):
        self.closed = True


def test_a_full_process_makes_room_with_the_connection_that_waited_longest():
    room = Room(most=3)
    first, second, third = Held(room, WAITING), Held(room, HEADERS), Held(room, WAITING)
    room.moved(first, ANSWERING)   # in a request now: it waits no more
    room.moved(first, WAITING)     # and waits again, after the third
    assert room.make_room() and third.closed and not first.closed and not second.closed
    room.ended(third)
    fourth = Held(room, BODY)
    assert len(room) == 3
    assert room.make_room() and first.closed
    room.ended(first)
    fifth = Held(room, ANSWERING)
    freed = []
    room.call_when_free(lambda: freed.append(True))
    assert not room.make_room()    # every one in a request: none is closed
    assert not any(c.closed for c in (second, fourth, fifth)) and freed == []
    room.ended(fourth)
    assert freed == [True] and room.make_room()


@pytest.mark.parametrize("state", [WAITING, HEADERS, BODY, ANSWERING])
def test_a_process_with_room_closes_nothing(state):
    room = Room(most=2)
    only = Held(room, state)
    assert room.make_room() and not only.closed
