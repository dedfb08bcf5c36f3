"""What one connection may take of a server process, and how many it
holds: the limits, each said once here, and the HTTP protocol that keeps
to them (uvicorn's h11 protocol inside, which reads the requests and runs
the app).

- A connection that is waiting for a request (opened, or between two
  requests) is closed after KEEP_ALIVE_SECONDS.
- A request's line and headers must come whole within HEADERS_SECONDS of
  its first byte, and its body (security.BODY_LIMIT at most) within
  BODY_SECONDS of its headers: else it is answered 408, with the reason,
  and its connection closed. What the app then takes to answer is the
  app's own time.
- A process holds CONNECTIONS_A_PROCESS connections at most (Room). With
  that many, a new one takes the place of the one that has waited for a
  request the longest; when every one of them is in a request, the
  process leaves new connections to the other processes on the socket
  until one of its own ends (and the kernel keeps them meanwhile).

A request that is no HTTP this server reads is answered 400 with the
reason, as JSON like every other refusal.

A connection the server ends is ended gently: what was written to it is
sent, the server stops writing, and what the client still sends is read
and dropped until the client closes its side too, or LINGER_SECONDS pass.
A socket closed at once while the client is still sending (the body a
413 or a 408 cut off) is reset, and the client can lose the answer with
the reason before it reads it.
"""

from __future__ import annotations

import asyncio
import json
from collections import OrderedDict
from collections.abc import Callable
from typing import Any

from talvaro_inspect.review.security import JSON_TYPE, RESPONSE_HEADERS

KEEP_ALIVE_SECONDS = 5.0
HEADERS_SECONDS = 10.0
BODY_SECONDS = 10.0
CONNECTIONS_A_PROCESS = 1000
LINGER_SECONDS = 2.0

WAITING, HEADERS, BODY, ANSWERING = "waiting", "headers", "body", "answering"
REASONS = {408: "Request Timeout", 400: "Bad Request"}


class Room:
    """The connections of one process: those waiting for a request, in
    the order they began to wait, and those in a request."""

    def __init__(self, most: int = CONNECTIONS_A_PROCESS):
        self.most = most
        self.waiting: OrderedDict[Connection, None] = OrderedDict()
        self.busy: set[Connection] = set()
        self.when_free: list[Callable[[], None]] = []

    def __len__(self) -> int:
        return len(self.waiting) + len(self.busy)

    def make_room(self) -> bool:
        """Whether one more connection may be taken now; at the limit, the
        one that has waited for a request the longest is closed for it."""
        if len(self) < self.most:
            return True
        if not self.waiting:
            return False
        oldest, _ = self.waiting.popitem(last=False)
        oldest.close()
        return True

    def call_when_free(self, callback: Callable[[], None]) -> None:
        """callback() once a connection of this process has ended."""
        self.when_free.append(callback)

    def moved(self, connection: Connection, state: str) -> None:
        self.waiting.pop(connection, None)
        self.busy.discard(connection)
        if state == WAITING:
            self.waiting[connection] = None
        else:
            self.busy.add(connection)

    def ended(self, connection: Connection) -> None:
        self.waiting.pop(connection, None)
        self.busy.discard(connection)
        callbacks, self.when_free = self.when_free, []
        for callback in callbacks:
            callback()


def refusal(status: int, message: str) -> bytes:
    """A whole answer `status` with the JSON reason `message`, after which
    the connection closes: written as it is, beside the protocol's own."""
    body = json.dumps({"error": message}).encode("utf-8")
    headers = [(b"content-type", JSON_TYPE.encode("ascii")), (b"content-length", b"%d" % len(body)),
               (b"connection", b"close"), (b"cache-control", b"no-store"), *RESPONSE_HEADERS]
    return (b"HTTP/1.1 %d %s\r\n" % (status, REASONS[status].encode("ascii"))
            + b"".join(b"%s: %s\r\n" % pair for pair in headers) + b"\r\n" + body)


class Connection(asyncio.Protocol):
    """One connection: uvicorn's h11 protocol (`inner`) reads its requests
    and runs the app, this one follows where the connection stands
    (waiting, headers, body, answering) and closes it when it overstays.
    The transport calls this one, which hands everything on."""

    def __init__(self, inner: Any, room: Room, loop: asyncio.AbstractEventLoop):
        import h11

        self.h11 = h11
        self.inner = inner
        self.room = room
        self.loop = loop
        self.transport: Any = None
        self.state = ""
        self.lingering = False  # ended: no more is written, what comes is dropped
        self.deadline: asyncio.TimerHandle | None = None
        # the h11 protocol tells this one when an answer is complete, and
        # answers what it cannot read as every refusal is answered
        self.answered: Callable[[], None] = inner.on_response_complete
        inner.on_response_complete = self.answer_complete
        inner.send_400_response = self.unreadable

    # -- asyncio's protocol ------------------------------------------------

    def connection_made(self, transport: Any) -> None:
        self.transport = transport
        self.inner.connection_made(EndedGently(transport, self))
        self.follow()

    def data_received(self, data: bytes) -> None:
        if self.lingering:
            return
        self.inner.data_received(data)
        self.follow()

    def eof_received(self) -> bool | None:
        if self.lingering:  # the client is done too: the transport closes
            return None
        ended: bool | None = self.inner.eof_received()
        return ended

    def connection_lost(self, exc: Exception | None) -> None:
        self.stop_deadline()
        self.room.ended(self)
        self.inner.connection_lost(exc)

    def pause_writing(self) -> None:
        self.inner.pause_writing()

    def resume_writing(self) -> None:
        self.inner.resume_writing()

    # -- where it stands ---------------------------------------------------

    def answer_complete(self) -> None:
        self.answered()
        # the h11 protocol's own wait for the next request is this one's
        getattr(self.inner, "_unset_keepalive_if_required")()
        self.follow()

    def follow(self) -> None:
        """The state as the h11 connection has it now, and its deadline."""
        if self.transport is None or self.transport.is_closing() or self.lingering:
            return
        connection = self.inner.conn
        theirs = connection.their_state
        if theirs is self.h11.IDLE:
            state = HEADERS if connection.trailing_data[0] else WAITING
        elif theirs is self.h11.SEND_BODY:
            state = BODY
        else:
            state = ANSWERING
        if state == self.state:
            return
        self.state = state
        self.room.moved(self, state)
        self.stop_deadline()
        if state == WAITING:
            self.deadline = self.loop.call_later(KEEP_ALIVE_SECONDS, self.close)
        elif state == HEADERS:
            self.deadline = self.loop.call_later(HEADERS_SECONDS, self.overstayed,
                                                 "the request's headers did not come whole within %g s"
                                                 % HEADERS_SECONDS)
        elif state == BODY:
            self.deadline = self.loop.call_later(BODY_SECONDS, self.overstayed,
                                                 "the request's body did not come whole within %g s of its headers"
                                                 % BODY_SECONDS)

    def stop_deadline(self) -> None:
        if self.deadline is not None:
            self.deadline.cancel()
            self.deadline = None

    # -- ending it ---------------------------------------------------------

    def close(self) -> None:
        """Ends the connection (waiting for a request, or made room for
        another)."""
        self.end()

    def end(self) -> None:
        """Ends the connection gently (see the limits above): it leaves
        the room at once, and its socket closes when the client has closed
        its side or LINGER_SECONDS have passed."""
        self.stop_deadline()
        transport = self.transport
        if transport is None or transport.is_closing() or self.lingering:
            return
        self.lingering = True
        self.room.ended(self)
        if not transport.can_write_eof():
            transport.close()
            return
        transport.write_eof()  # once what was written has gone
        transport.resume_reading()  # what comes is read, to be dropped
        self.deadline = self.loop.call_later(LINGER_SECONDS, transport.close)

    def overstayed(self, reason: str) -> None:
        self.refuse(408, reason)

    def unreadable(self, message: str) -> None:
        self.refuse(400, "this is no HTTP/1.1 request the server reads")

    def refuse(self, status: int, reason: str) -> None:
        """Answers `status` with its reason, unless the app has begun an
        answer, and closes the connection; the app, should it wait for the
        body, hears that the client is gone."""
        if self.transport is None or self.transport.is_closing() or self.lingering:
            return
        # the cycle is this request's, or (while its headers come) the one
        # before's; an app that answered without reading the whole body
        # has answered
        cycle = self.inner.cycle
        if self.state != BODY or cycle is None or not cycle.response_started:
            self.transport.write(refusal(status, reason))
        if cycle is not None and not cycle.response_complete:
            cycle.disconnected = True
            cycle.message_event.set()
        self.close()


class EndedGently:
    """The transport as the h11 protocol sees it: the connection's own,
    but that closing it ends the connection gently (Connection.end), and
    that nothing is written once it has been ended."""

    def __init__(self, transport: Any, connection: Connection):
        self._transport = transport
        self._connection = connection

    def close(self) -> None:
        self._connection.end()

    def is_closing(self) -> bool:
        closing: bool = self._connection.lingering or self._transport.is_closing()
        return closing

    def write(self, data: bytes) -> None:
        if not self._connection.lingering:
            self._transport.write(data)

    def __getattr__(self, name: str) -> Any:
        return getattr(self._transport, name)


def connection_factory(room: Room) -> Callable[..., Connection]:
    """What uvicorn takes as its HTTP protocol: made with the config and
    the server's state, as its own are, each connection kept to the
    limits and counted in `room`."""
    from uvicorn.protocols.http.h11_impl import H11Protocol

    def made(config: Any, server_state: Any, _loop: asyncio.AbstractEventLoop | None = None) -> Connection:
        loop = _loop or asyncio.get_event_loop()
        return Connection(H11Protocol(config, server_state, loop), room, loop)
    return made
