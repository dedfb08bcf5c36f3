"""The guard in front of talvaro-review, on a small app of its own (in this
process, through Starlette's test client): the token and its cookie, the
Host and Origin checks, the body limit."""

import urllib.parse

import anyio
import pytest
from starlette.applications import Starlette
from starlette.middleware import Middleware
from starlette.responses import JSONResponse
from starlette.routing import Route
from starlette.testclient import TestClient

from talvaro_inspect.review.security import (BODY_LIMIT, COOKIE, REVIEWER_SCOPE, Access, Guard, is_loopback,
                                             token_sha256)

PORT = 8123
TOKEN = "a-token-of-this-server-0123456789"
OWN = "http://127.0.0.2:%d" % PORT


def guarded(access):
    """An app behind the guard that tells what reached it: the method and
    the length of the body it read."""
    reached = []

    async def echo(request):
        body = await request.body()
        reached.append(len(body))
        return JSONResponse({"method": request.method, "length": len(body)})
    app = Starlette(routes=[Route("/{path:path}", echo, methods=["GET", "POST", "PUT", "DELETE"])],
                    middleware=[Middleware(Guard, access=access)])
    return app, reached


def client(access, base_url=OWN):
    app, reached = guarded(access)
    return TestClient(app, base_url=base_url), reached


@pytest.mark.parametrize("host, needs_token", [
    ("127.0.0.1", False), ("::1", False), ("[::1]", False), ("localhost", False), ("LOCALHOST", False),
    ("127.0.0.2", True), ("0.0.0.0", True), ("192.168.1.20", True), ("review.example", True)])
def test_only_the_loopback_names_need_no_token(host, needs_token):
    assert is_loopback(host) is not needs_token


@pytest.mark.parametrize("headers, cookies, status", [
    ({}, {}, 403),
    ({}, {COOKIE: "not-the-token"}, 403),
    ({}, {"other": TOKEN}, 403),
    ({}, {COOKIE: TOKEN}, 200),
    ({"authorization": "Bearer " + TOKEN}, {}, 200),
    ({"authorization": "Bearer " + TOKEN[:-1]}, {}, 403),
    ({"authorization": "Basic " + TOKEN}, {}, 403),
])
def test_every_request_to_an_address_that_is_not_loopback_carries_the_token(headers, cookies, status):
    test, reached = client(Access.for_address("127.0.0.2", PORT, TOKEN))
    test.cookies.update(cookies)
    answer = test.get("/api/site", headers=headers)
    assert answer.status_code == status
    assert reached == ([0] if status == 200 else [])
    if status == 403:
        assert "token" in answer.json()["error"]


def test_the_token_in_the_address_becomes_a_strict_http_only_cookie_and_leaves_the_address():
    test, reached = client(Access.for_address("127.0.0.2", PORT, TOKEN))
    answer = test.get("/photographs?token=%s&filter=fan" % TOKEN, follow_redirects=False)
    assert answer.status_code == 303
    assert answer.headers["location"] == "/photographs?filter=fan"
    cookie = answer.headers["set-cookie"]
    assert cookie.startswith("%s=%s;" % (COOKIE, TOKEN))
    assert {"HttpOnly", "SameSite=Strict", "Path=/"} <= {part.strip() for part in cookie.split(";")}
    assert reached == []
    # the client keeps the cookie: later requests need nothing more
    assert test.get("/photographs").status_code == 200
    assert test.post("/api/undo", content=b"{}").status_code == 200


def test_a_wrong_token_in_the_address_sets_no_cookie():
    test, reached = client(Access.for_address("127.0.0.2", PORT, TOKEN))
    answer = test.get("/?token=guess")
    assert answer.status_code == 403 and "set-cookie" not in answer.headers
    assert test.get("/").status_code == 403
    assert reached == []


def test_a_loopback_server_needs_no_token():
    test, reached = client(Access.for_address("127.0.0.1", PORT, None), "http://127.0.0.1:%d" % PORT)
    assert test.get("/api/site").status_code == 200
    assert test.post("/api/undo", content=b"{}").status_code == 200


@pytest.mark.parametrize("listening, host, status", [
    ("127.0.0.1", "127.0.0.1:%d" % PORT, 200),
    ("127.0.0.1", "localhost:%d" % PORT, 200),
    ("127.0.0.1", "[::1]:%d" % PORT, 200),
    ("::1", "[::1]:%d" % PORT, 200),
    # a name of another site pointed at this address (DNS rebinding)
    ("127.0.0.1", "attacker.example:%d" % PORT, 403),
    ("127.0.0.1", "127.0.0.1:%d" % (PORT + 1), 403),
    ("127.0.0.1", "127.0.0.1", 403),
    ("127.0.0.1", "", 403),
    ("127.0.0.2", "127.0.0.2:%d" % PORT, 200),
    ("127.0.0.2", "localhost:%d" % PORT, 403),
    ("0.0.0.0", "anything.example:%d" % PORT, 200),
])
def test_the_host_must_name_the_server(listening, host, status):
    test, reached = client(Access.for_address(listening, PORT, None))
    assert test.get("/api/site", headers={"host": host}).status_code == status
    assert len(reached) == (status == 200)


@pytest.mark.parametrize("method, headers, status", [
    ("POST", {}, 200),  # a program: no Origin, no Referer
    ("POST", {"origin": OWN}, 200),
    ("POST", {"origin": OWN.upper().replace("HTTP", "http")}, 200),
    ("POST", {"referer": OWN + "/photographs/3"}, 200),
    ("POST", {"origin": "http://attacker.example"}, 403),
    ("POST", {"origin": "http://127.0.0.2:%d" % (PORT + 1)}, 403),
    ("POST", {"origin": "https://127.0.0.2:%d" % PORT}, 403),
    ("POST", {"origin": "null"}, 403),
    ("POST", {"referer": "http://attacker.example/page"}, 403),
    ("POST", {"origin": "http://attacker.example", "referer": OWN + "/"}, 403),
    ("PUT", {"origin": "http://attacker.example"}, 403),
    ("DELETE", {"origin": "http://attacker.example"}, 403),
    ("GET", {"origin": "http://attacker.example"}, 200),
])
def test_changes_from_a_page_of_another_origin_are_refused(method, headers, status):
    test, reached = client(Access.for_address("127.0.0.2", PORT, TOKEN))
    test.cookies.update({COOKIE: TOKEN})
    answer = test.request(method, "/api/boxes/1", headers=headers, content=b"{}")
    assert answer.status_code == status
    assert len(reached) == (status == 200)
    if status == 403:
        assert "origin" in answer.json()["error"] or "page" in answer.json()["error"]


def test_a_body_at_the_limit_passes():
    test, reached = client(Access.for_address("127.0.0.1", PORT, None), "http://127.0.0.1:%d" % PORT)
    assert test.post("/api/boxes/1", content=b"x" * BODY_LIMIT).json()["length"] == BODY_LIMIT


def test_a_body_whose_length_passes_the_limit_is_refused_before_it_is_read():
    test, reached = client(Access.for_address("127.0.0.1", PORT, None), "http://127.0.0.1:%d" % PORT)
    answer = test.post("/api/boxes/1", content=b"x" * (BODY_LIMIT + 1))
    assert answer.status_code == 413 and "at most" in answer.json()["error"]
    assert reached == []


def test_a_body_sent_without_its_length_is_cut_off_at_the_limit():
    """Chunks without a Content-Length: the app never gets more than the
    limit; the client gets 413."""
    sent = []

    def chunks():
        for _ in range(200):
            sent.append(1024)
            yield b"y" * 1024
    test, reached = client(Access.for_address("127.0.0.1", PORT, None), "http://127.0.0.1:%d" % PORT)
    answer = test.post("/api/boxes/1", content=chunks())
    assert answer.status_code == 413
    assert reached == []


@pytest.mark.parametrize("length", ["-1", "12abc", "1e9"])
def test_a_length_that_is_no_number_is_refused(length):
    reached, messages = [], []

    async def app(scope, receive, send):
        reached.append(scope)

    async def receive():
        return {"type": "http.request", "body": b"{}", "more_body": False}

    async def send(message):
        messages.append(message)
    scope = {"type": "http", "method": "POST", "path": "/api/undo", "query_string": b"", "scheme": "http",
             "headers": [(b"host", b"127.0.0.1:%d" % PORT), (b"content-length", length.encode())]}
    anyio.run(Guard(app, Access.for_address("127.0.0.1", PORT, None)), scope, receive, send)
    assert messages[0]["status"] == 413 and reached == []


@pytest.mark.parametrize("path", ["//evil.example/", "///evil.example/x", "/\\evil.example", "//evil.example",
                                  "/%2F%2Fevil.example/"])
def test_the_token_redirect_keeps_to_the_servers_own_paths(path):
    """The path as the server hands it on (a client's URL would make
    //evil.example/ another host): the redirect never leaves the server."""
    messages = []

    async def app(scope, receive, send):
        raise AssertionError("the guard answers this itself")

    async def receive():
        return {"type": "http.request", "body": b"", "more_body": False}

    async def send(message):
        messages.append(message)
    scope = {"type": "http", "method": "GET", "path": urllib.parse.unquote(path), "scheme": "http",
             "query_string": b"token=" + TOKEN.encode(), "headers": [(b"host", b"127.0.0.2:%d" % PORT)]}
    anyio.run(Guard(app, Access.for_address("127.0.0.2", PORT, TOKEN)), scope, receive, send)
    assert messages[0]["status"] == 303
    location = dict(messages[0]["headers"])[b"location"].decode()
    assert location.startswith("/") and location[1:2] not in ("/", "\\"), location
    assert urllib.parse.urlsplit(urllib.parse.urljoin(OWN + "/page", location)).netloc == OWN.split("//")[1]


def reviewers_access(host="127.0.0.1"):
    return Access.for_address(host, PORT, None, reviewers={token_sha256("ann-" + TOKEN): "ann",
                                                           token_sha256("bob-" + TOKEN): "bob"})


def named(access, **request):
    """Who the app hears a request is from (None: no one), and its status."""
    heard = []

    async def app(scope, receive, send):
        heard.append(scope.get(REVIEWER_SCOPE))
        await send({"type": "http.response.start", "status": 200, "headers": []})
        await send({"type": "http.response.body", "body": b""})
    test = TestClient(Guard(app, access), base_url="http://127.0.0.1:%d" % PORT)
    answer = test.get("/api/site", **request)
    return answer.status_code, heard


@pytest.mark.parametrize("headers, status, heard", [
    ({}, 403, []),   # on loopback too: every reviewer carries their own token
    ({"authorization": "Bearer ann-" + TOKEN}, 200, ["ann"]),
    ({"authorization": "Bearer bob-" + TOKEN}, 200, ["bob"]),
    ({"cookie": "%s=bob-%s" % (COOKIE, TOKEN)}, 200, ["bob"]),
    ({"authorization": "Bearer " + TOKEN}, 403, []),
    ({"authorization": "Bearer " + token_sha256("ann-" + TOKEN)}, 403, []),   # what the file keeps is no token
])
def test_each_reviewers_token_names_that_reviewer(headers, status, heard):
    assert named(reviewers_access(), headers=headers) == (status, heard)


def test_every_answer_says_nosniff_same_origin_and_its_charset():
    test, reached = client(Access.for_address("127.0.0.2", PORT, TOKEN))
    reached_app = test.get("/x", headers={"authorization": "Bearer " + TOKEN})
    refused = (test.get("/x"), test.get("/x?token=" + TOKEN, follow_redirects=False),
               test.post("/x", content=b"x" * (BODY_LIMIT + 1), headers={"authorization": "Bearer " + TOKEN}))
    for answer in (reached_app, *refused):
        assert answer.headers["x-content-type-options"] == "nosniff", answer
        assert answer.headers["cross-origin-resource-policy"] == "same-origin", answer
    assert [answer.status_code for answer in refused] == [403, 303, 413]
    assert all(answer.headers["content-type"] == "application/json; charset=utf-8" for answer in refused[::2])


def test_a_body_in_many_small_messages_is_cut_off_at_the_limit():
    """The body in messages of 100 bytes each (as a server hands on a body
    that comes in pieces), more than the limit in all: 413, and the app
    never holds more than the limit."""
    messages, read = [], []
    pieces = [{"type": "http.request", "body": b"z" * 100, "more_body": True}
              for _ in range(BODY_LIMIT // 100 + 10)] + [{"type": "http.request", "body": b"", "more_body": False}]

    async def app(scope, receive, send):
        while True:
            message = await receive()
            read.append(len(message.get("body", b"")))
            if not message.get("more_body"):
                break
        await send({"type": "http.response.start", "status": 200, "headers": []})
        await send({"type": "http.response.body", "body": b""})

    async def receive():
        return pieces.pop(0)

    async def send(message):
        messages.append(message)
    scope = {"type": "http", "method": "POST", "path": "/api/undo", "query_string": b"", "scheme": "http",
             "headers": [(b"host", b"127.0.0.1:%d" % PORT)]}
    anyio.run(Guard(app, Access.for_address("127.0.0.1", PORT, None)), scope, receive, send)
    assert messages[0]["status"] == 413
    assert sum(read) <= BODY_LIMIT
