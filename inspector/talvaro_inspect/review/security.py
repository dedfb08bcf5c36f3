"""Who may reach talvaro-review, and with what: the access token, the
cookie it becomes, the Host and Origin checks, and the limit on request
bodies. One ASGI middleware (Guard) in front of the whole app.

- A server on a loopback address (LOOPBACK_NAMES) needs no token: only
  this machine reaches it. On any other address every request must carry
  the token: `?token=` in the first address opened (answered with a
  redirect to the same path of this server without it, and an HttpOnly,
  SameSite=Strict cookie that later requests carry), the cookie, or an
  `Authorization: Bearer` header (for programs). Else 403.
- With a reviewers file each reviewer has a token of their own, on every
  address: the Guard knows only the SHA-256 of each, finds the reviewer
  by the request's token and names them to the app (REVIEWER_SCOPE),
  which takes that name for every change the request makes.
- The Host header must name the server itself (a page of another site
  whose name was pointed at this address is refused: 403), unless it
  listens on every address, where any name can reach it.
- A request that can change anything (any method but GET, HEAD and
  OPTIONS) coming from a page (its Origin, or lacking that its Referer)
  of another origin: 403. Programs that send neither are let through.
- A request body over the limit: 413, whether its Content-Length says
  so or it only turns out so while it is read, however many messages it
  comes in (never more than the limit is held), and the connection closed.
- Every answer, the refusals too, says RESPONSE_HEADERS: no browser
  guesses another type than the one given, and no page of another site
  takes in what this one serves. Text, JSON too, is UTF-8 and says so
  (JSON_TYPE).

Standard library only, and the package's errors (the middleware is plain
ASGI).
"""

from __future__ import annotations

import hashlib
import hmac
import ipaddress
import json
import secrets
import urllib.parse
from collections.abc import Awaitable, Callable, Mapping, MutableMapping
from dataclasses import dataclass
from typing import Any

from talvaro_inspect.errors import InspectError

Scope = MutableMapping[str, Any]
Message = MutableMapping[str, Any]
Receive = Callable[[], Awaitable[Message]]
Send = Callable[[Message], Awaitable[None]]
ASGIApp = Callable[[Scope, Receive, Send], Awaitable[None]]

# The names of the addresses that only this machine can reach. Other
# addresses of 127.0.0.0/8 are not among them: a server given one is
# treated as reachable from elsewhere, with a token.
LOOPBACK_NAMES = ("127.0.0.1", "::1", "localhost")
# Addresses that listen on every interface: any Host name can reach them.
EVERY_ADDRESS = ("0.0.0.0", "::", "")
BODY_LIMIT = 64 * 1024  # bytes
TOKEN_PARAMETER = "token"
COOKIE = "talvaro_review_token"
SAFE_METHODS = ("GET", "HEAD", "OPTIONS")
TOKEN_BYTES = 32  # of randomness in a token made at start
JSON_TYPE = "application/json; charset=utf-8"
# The key of a request's scope under which the Guard names the reviewer
# whose token the request carries (with a reviewers file).
REVIEWER_SCOPE = "talvaro.reviewer"
RESPONSE_HEADERS = ((b"x-content-type-options", b"nosniff"), (b"cross-origin-resource-policy", b"same-origin"))


def is_loopback(host: str) -> bool:
    """True for a host that needs no token."""
    return host.lower().strip("[]") in LOOPBACK_NAMES


def new_token() -> str:
    return secrets.token_urlsafe(TOKEN_BYTES)


def host_in_url(host: str) -> str:
    """`host` as a URL writes it: an IPv6 address in brackets."""
    try:
        return "[%s]" % host if ipaddress.ip_address(host.strip("[]")).version == 6 else host
    except ValueError:
        return host


def token_sha256(token: str) -> str:
    """The SHA-256 of a token, in hex: what a reviewers file keeps of it."""
    return hashlib.sha256(token.encode("utf-8", "replace")).hexdigest()


@dataclass(frozen=True)
class Access:
    """What the Guard lets through: the server's token (None: none needed,
    or the reviewers' own), the host names the server answers to with its
    port (None: any), the body limit, and the reviewers by the SHA-256 of
    their tokens (None: no reviewers file)."""

    token: str | None
    hosts: frozenset[str] | None
    port: int
    body_limit: int = BODY_LIMIT
    reviewers: Mapping[str, str] | None = None

    @classmethod
    def for_address(cls, host: str, port: int, token: str | None, body_limit: int = BODY_LIMIT,
                    reviewers: Mapping[str, str] | None = None) -> Access:
        """The access of a server listening on host:port. The loopback
        names stand for each other (a browser may open localhost for
        127.0.0.1)."""
        if host.strip("[]") in EVERY_ADDRESS:
            return cls(token, None, port, body_limit, reviewers)
        names = {host_in_url(host.strip("[]")).lower()}
        if is_loopback(host):
            names.update(host_in_url(name) for name in LOOPBACK_NAMES)
        return cls(token, frozenset(names), port, body_limit, reviewers)

    @property
    def needs_token(self) -> bool:
        return self.token is not None or self.reviewers is not None

    def holder(self, given: str) -> str | None:
        """Whose token `given` is: "" for the server's own, the reviewer's
        name for one of theirs, None for no token of this server's."""
        if self.reviewers is not None:
            return self.reviewers.get(token_sha256(given))
        if self.token is not None and hmac.compare_digest(given.encode("utf-8", "replace"),
                                                          self.token.encode("utf-8")):
            return ""
        return None


class Refusal(InspectError):
    """A request the Guard answers itself: its status and sentence."""

    def __init__(self, status: int, message: str):
        super().__init__(message)
        self.status = status
        self.message = message


def header(scope: Scope, name: bytes) -> str | None:
    """The first value of a request header (latin-1, as HTTP has it)."""
    for key, value in scope.get("headers") or ():
        if key.lower() == name:
            return bytes(value).decode("latin-1")
    return None


def split_host(value: str) -> tuple[str, int | None]:
    """'example.org:8080' -> ('example.org', 8080); '[::1]:80' ->
    ('[::1]', 80); a port that is no number -> -1."""
    value = value.strip().lower()
    if value.startswith("["):
        end = value.find("]")
        name, rest = value[:end + 1], value[end + 1:]
    else:
        name, _, port_text = value.partition(":")
        rest = ":" + port_text if port_text else ""
    if not rest:
        return name, None
    port_text = rest[1:]
    return name, int(port_text) if rest.startswith(":") and port_text.isdigit() else -1


def origin_of(url: str) -> str | None:
    """scheme://host[:port] of a URL (an Origin or a Referer), lowercase;
    None for one without a host (such as "null")."""
    parts = urllib.parse.urlsplit(url.strip())
    if not parts.scheme or not parts.netloc:
        return None
    return "%s://%s" % (parts.scheme.lower(), parts.netloc.rpartition("@")[2].lower())


class Guard:
    """The ASGI middleware that applies an Access to every HTTP request."""

    def __init__(self, app: ASGIApp, access: Access):
        self.app = app
        self.access = access

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] != "http":
            await self.app(scope, receive, send)
            return
        send = with_response_headers(send)
        try:
            self.check_host(scope)
            if self.access.needs_token and await self.token_in_query(scope, send):
                return
            self.check_token(scope)
            self.check_origin(scope)
            self.check_length(scope)
        except Refusal as refusal:
            await refuse(send, refusal)
            return
        await self.within_limit(scope, receive, send)

    def check_host(self, scope: Scope) -> None:
        if self.access.hosts is None:
            return
        name, port = split_host(header(scope, b"host") or "")
        if name not in self.access.hosts or (80 if port is None else port) != self.access.port:
            raise Refusal(403, "this server does not answer to the name %s" % (name or "(none)"))

    async def token_in_query(self, scope: Scope, send: Send) -> bool:
        """A request with ?token=: when it is the token, answered with the
        cookie and a redirect to the same address without the token (True).
        A wrong one is refused as a request without one would be."""
        query = urllib.parse.parse_qsl(bytes(scope.get("query_string") or b"").decode("latin-1"),
                                       keep_blank_values=True)
        given = [value for name, value in query if name == TOKEN_PARAMETER]
        if not given:
            return False
        if self.access.holder(given[0]) is None:
            raise Refusal(403, "that is not this server's access token")
        rest = urllib.parse.urlencode([(name, value) for name, value in query if name != TOKEN_PARAMETER])
        # a path of this server's: "//host/..." would send the browser to another
        location = "/" + urllib.parse.quote((scope.get("path") or "/").lstrip("/")) + ("?" + rest if rest else "")
        cookie = "%s=%s; Path=/; HttpOnly; SameSite=Strict" % (COOKIE, given[0])
        await send({"type": "http.response.start", "status": 303,
                    "headers": [(b"location", location.encode("latin-1")), (b"set-cookie", cookie.encode("latin-1")),
                                (b"cache-control", b"no-store"), (b"content-length", b"0")]})
        await send({"type": "http.response.body", "body": b""})
        return True

    def check_token(self, scope: Scope) -> None:
        """The request's token, when one is needed (403 without it); a
        reviewer's names them in the scope."""
        if not self.access.needs_token:
            return
        given = []
        authorization = header(scope, b"authorization") or ""
        if authorization.lower().startswith("bearer "):
            given.append(authorization[len("bearer "):].strip())
        for pair in (header(scope, b"cookie") or "").split(";"):
            name, _, value = pair.strip().partition("=")
            if name == COOKIE:
                given.append(value)
        for token in given:
            holder = self.access.holder(token)
            if holder is not None:
                if holder:
                    scope[REVIEWER_SCOPE] = holder
                return
        raise Refusal(403, "this server needs its access token: open the address it printed, with ?token=")

    def check_origin(self, scope: Scope) -> None:
        if scope.get("method", "GET") in SAFE_METHODS:
            return
        origin = header(scope, b"origin")
        referer = header(scope, b"referer")
        if origin is None and referer is None:
            return
        came_from = origin_of(origin) if origin is not None else origin_of(referer or "")
        host = header(scope, b"host") or ""
        own = "%s://%s" % (scope.get("scheme") or "http", host.strip().lower())
        if came_from is None or not same_origin(came_from, own):
            raise Refusal(403, "a change must come from this server's own page, not from %s"
                          % (came_from or "a page without an origin"))

    def check_length(self, scope: Scope) -> None:
        length = header(scope, b"content-length")
        if length is not None and (not length.strip().isdigit() or int(length) > self.access.body_limit):
            raise Refusal(413, "a request body may hold at most %d bytes" % self.access.body_limit)

    async def within_limit(self, scope: Scope, receive: Receive, send: Send) -> None:
        """The app, with a body that is cut off with 413 once it passes the
        limit (unless the app has started its answer: then the connection
        is closed)."""
        received = 0
        started = False

        async def limited_receive() -> Message:
            nonlocal received
            message = await receive()
            if message["type"] == "http.request":
                received += len(message.get("body") or b"")
                if received > self.access.body_limit:
                    raise Refusal(413, "a request body may hold at most %d bytes" % self.access.body_limit)
            return message

        async def watched_send(message: Message) -> None:
            nonlocal started
            if message["type"] == "http.response.start":
                started = True
            await send(message)

        try:
            await self.app(scope, limited_receive, watched_send)
        except Refusal as refusal:
            if started:
                raise
            await refuse(send, refusal)


def same_origin(first: str, second: str) -> bool:
    """Two origins (scheme://host[:port]) are the same, a default port
    written or not."""
    def normal(origin: str) -> tuple[str, str, int | None]:
        scheme, _, rest = origin.partition("://")
        name, port = split_host(rest)
        default = {"http": 80, "https": 443}.get(scheme)
        return scheme, name, default if port is None else port
    return normal(first) == normal(second)


def with_response_headers(send: Send) -> Send:
    """`send`, with RESPONSE_HEADERS added to the start of the answer."""
    async def sending(message: Message) -> None:
        if message["type"] == "http.response.start":
            message = dict(message, headers=[*message.get("headers", ()), *RESPONSE_HEADERS])
        await send(message)
    return sending


async def refuse(send: Send, refusal: Refusal) -> None:
    """The Guard's own answer; after a body refused, the connection is
    closed (what else the client sends of it is not read)."""
    body = json.dumps({"error": refusal.message}).encode("utf-8")
    headers = [(b"content-type", JSON_TYPE.encode("ascii")), (b"content-length", str(len(body)).encode()),
               (b"cache-control", b"no-store")]
    if refusal.status == 413:
        headers.append((b"connection", b"close"))
    await send({"type": "http.response.start", "status": refusal.status, "headers": headers})
    await send({"type": "http.response.body", "body": body})
