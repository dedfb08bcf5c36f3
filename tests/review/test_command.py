"""The command talvaro-review as a user runs it: its command line, the
address it prints, the token on an address that is not loopback, the
refusals said in one sentence, a clean stop on Ctrl-C and SIGTERM, and a
server killed at any moment that shows, started again, what was stored."""

import json
import os
import re
import shutil
import signal
import socket
import sqlite3
import stat
import subprocess

import pytest

from support.batch import tool_env
from support.review import LAUNCHER, ReviewServer, ServerEnded, add_reviewer, batch, summary  # noqa: F401  (fixtures)
from support.sessions import run_in_session
from talvaro_inspect import __version__
from talvaro_inspect.results.summary_reader import read_summary
from talvaro_inspect.review.security import COOKIE
from talvaro_inspect.review.store import Store


def run_review(*args, timeout=120):
    return run_in_session([LAUNCHER, *map(str, args)], timeout, env=tool_env(), stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True)


def first_box(api):
    listed = api.get("/api/photographs").json()["photographs"]
    shown = api.get("/api/photographs/%d" % next(p["id"] for p in listed if p["total"])).json()
    return shown["boxes"][0]


def test_help_and_version():
    helped = run_review("--help")
    assert helped.returncode == 0
    for option in ("SUMMARY_DIR", "--host", "--port", "--database", "--reviewer", "--reviewers", "--add-reviewer",
                   "--token-file", "--export", "--to", "--version"):
        assert option in helped.stdout
    version = run_review("--version")
    assert (version.returncode, version.stdout) == (0, "talvaro-review %s\n" % __version__)


def test_it_prints_the_address_to_open_and_serves_there(summary):
    with ReviewServer(summary) as server:
        lines = server.stdout().splitlines()
        assert len(lines) == 1
        assert re.fullmatch(r"Reviewing 4 photographs, 0 of 4 signed off, 0 of 10 boxes decided: "
                            r"open http://127\.0\.0\.1:\d+/ \(Ctrl-C stops\)", lines[0])
        assert server.token is None
        with server.client() as api:
            assert api.get("/api/site").json()["progress"]["photographs"] == 4


def test_it_listens_on_the_port_it_is_given(summary):
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    with ReviewServer(summary, "--port", port) as server:
        assert server.port == port


@pytest.mark.parametrize("how", [signal.SIGTERM, signal.SIGINT])
def test_ctrl_c_and_sigterm_stop_it_cleanly(summary, database, how):
    server = ReviewServer(summary, "--reviewer", "ann", "--workers", "2",
                          *(["--database", database] if database else []))
    try:
        with server.client() as api:
            box = first_box(api)
            assert api.post("/api/boxes/%d" % box["id"], json={"version": box["version"],
                                                              "verdict": "accepted"}).status_code == 200
        assert server.kill(how) == 0
        assert "stopped" in server.stderr() and "Traceback" not in server.stderr()
        # it ended as a stopped program does, not as a killed one: SQLite's
        # write-ahead log is folded back into the database and gone
        assert not os.path.exists(os.path.join(summary, "review.sqlite-wal"))
        assert os.path.exists(os.path.join(summary, "review.sqlite")) is (database is None)
    finally:
        server.close()


def test_a_server_killed_shows_what_was_stored_once_started_again(summary, database):
    with ReviewServer(summary, "--reviewer", "ann", *(["--database", database] if database else [])) as server:
        with server.client() as api:
            box = first_box(api)
            decided = api.post("/api/boxes/%d" % box["id"], json={"version": box["version"], "verdict": "corrected",
                                                                  "label": "fan"}).json()["box"]
        assert server.kill(signal.SIGKILL) == -signal.SIGKILL
        server.restart()
        with server.client() as api:
            again = first_box(api)
            assert again == decided
            history = api.get("/api/boxes/%d/history" % box["id"]).json()["changes"]
            assert [c["reviewer"] for c in history] == ["ann"]


@pytest.mark.parametrize("args, status, words", [
    (["{empty}"], 2, "holds no summary.json"),
    (["{empty}/no such folder"], 2, "holds no summary.json"),
    (["{bad}"], 2, "is not a summary"),
    (["{summary}", "--export", "coco"], 2, "--export and --to go together"),
    (["{summary}", "--to", "{empty}"], 2, "--export and --to go together"),
    (["{summary}", "--export", "pdf", "--to", "{empty}"], 2, "pdf"),
    (["{summary}", "--port", "70000"], 2, "port"),
    (["{summary}", "--reviewer", " "], 2, "--reviewer needs a name"),
    (["{summary}", "--token-file", "{empty}/missing"], 2, "cannot read the token file"),
    (["{summary}", "--token-file", "{shared_token}"], 2, "may be read by other users"),
    (["{summary}", "--token-file", "{short_token}"], 2, "at least 16"),
    # read as every file the tool did not write: never blocking, never whole
    (["{summary}", "--token-file", "{fifo}"], 2, "a FIFO, not a regular file"),
    (["{summary}", "--token-file", "/dev/zero"], 2, "a character device, not a regular file"),
    (["{summary}", "--token-file", "{large_token}"], 2, "holds more than 4096 bytes"),
    (["{summary}", "--token-file", "{empty}"], 2, "a folder, not a regular file"),
    (["{summary}", "--reviewer", "ann\x1b[31m"], 2, "--reviewer: a reviewer's name holds no control characters"),
    (["{summary}", "--reviewers", "{shared_token}"], 2, "may be read by other users"),
    (["{summary}", "--reviewers", "{bad_reviewers}"], 2, "line 2 of the reviewers file"),
    (["{summary}", "--reviewers", "{twice_reviewers}"], 2, "line 3 of the reviewers file {twice_reviewers}: its "
                                                            "name comes twice"),
    (["{summary}", "--reviewers", "{short_token}", "--token-file", "{short_token}"], 2,
     "it goes without --token-file and --reviewer"),
    (["{summary}", "--add-reviewer", "ann"], 2, "--add-reviewer adds to the file of --reviewers FILE"),
    (["{summary}", "--host", "no-such-host.invalid"], 2, "cannot listen on no-such-host.invalid"),
    (["{summary}", "--database", "postgresql://nobody@127.0.0.1:1/review"], 3, "cannot open"),
])
def test_what_it_cannot_use_is_said_in_one_sentence(summary, tmp_path, args, status, words):
    empty = tmp_path / "empty"
    empty.mkdir()
    bad = tmp_path / "bad"
    bad.mkdir()
    (bad / "summary.json").write_text('{"photographs": 3}')
    shared_token, short_token = tmp_path / "shared", tmp_path / "short"
    shared_token.write_text("a-token-long-enough-for-it\n")
    shared_token.chmod(0o640)
    short_token.write_text("short\n")
    short_token.chmod(0o600)
    fifo, large_token = tmp_path / "fifo", tmp_path / "large"
    os.mkfifo(fifo)
    large_token.write_text("a" * 1000000)
    large_token.chmod(0o600)
    bad_reviewers, twice_reviewers = tmp_path / "bad_reviewers", tmp_path / "twice_reviewers"
    line = "ann\tsha256:" + "0" * 64 + "\n"
    bad_reviewers.write_text("# reviewers\nann sha256:%s\n" % ("0" * 64))
    twice_reviewers.write_text("\n" + line + line.replace("0" * 64, "1" * 64))
    for made in (bad_reviewers, twice_reviewers):
        made.chmod(0o600)
    values = dict(empty=empty, bad=bad, summary=summary, shared_token=shared_token, short_token=short_token,
                  fifo=fifo, large_token=large_token, bad_reviewers=bad_reviewers, twice_reviewers=twice_reviewers)
    done = run_review(*[arg.format(**values) for arg in args])
    assert done.returncode == status, done.stderr
    assert words.format(**values) in done.stderr
    assert "Traceback" not in done.stderr and done.stdout == ""


def test_a_port_in_use_is_said_in_one_sentence(summary):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        done = run_review(summary, "--port", port)
    assert done.returncode == 2
    assert "cannot listen on 127.0.0.1 port %d: Address already in use" % port in done.stderr
    assert len(done.stderr.strip().splitlines()) == 1


def test_a_database_that_cannot_be_opened_is_said_in_one_sentence(summary):
    os.mkdir(os.path.join(summary, "review.sqlite"))  # a folder where the file would be
    done = run_review(summary)
    assert done.returncode == 3 and "cannot open" in done.stderr and "Traceback" not in done.stderr


def test_an_address_that_is_not_loopback_needs_the_printed_token(summary):
    """127.0.0.2 reaches this machine only, yet is not one of the loopback
    names: the token is printed in the address, and every request needs
    it, as the query of the first address opened (then as a cookie) or as
    a bearer header."""
    with ReviewServer(summary, "--host", "127.0.0.2", "--reviewer", "ann") as server:
        assert server.token and len(server.token) >= 32
        assert server.opened == "%s/?token=%s" % (server.url, server.token)
        with server.client(token=False) as browser:
            refused = browser.get("/api/site")
            assert refused.status_code == 403 and "token" in refused.json()["error"]
            assert browser.get("/?token=wrong").status_code == 403
            opened = browser.get("/?token=" + server.token, follow_redirects=False)
            assert opened.status_code == 303 and opened.headers["location"] == "/"
            assert "HttpOnly" in opened.headers["set-cookie"] and "SameSite=Strict" in opened.headers["set-cookie"]
            assert browser.cookies[COOKIE] == server.token
            assert browser.get("/api/site").status_code == 200
            box = first_box(browser)
            foreign = browser.post("/api/boxes/%d" % box["id"], json={"version": box["version"], "verdict": "accepted"},
                                   headers={"origin": "http://attacker.example"})
            assert foreign.status_code == 403
            own = browser.post("/api/boxes/%d" % box["id"], json={"version": box["version"], "verdict": "accepted"},
                               headers={"origin": server.url})
            assert own.status_code == 200
        with server.client() as program:
            assert program.get("/api/site").status_code == 200


def test_a_token_from_a_file_is_never_printed(summary, tmp_path):
    token_file = tmp_path / "token"
    token = "token-kept-in-a-file-0123456789"
    token_file.write_text(token + "\n")
    token_file.chmod(0o600)
    with ReviewServer(summary, "--token-file", token_file, token=token) as server:
        assert token not in server.stdout() and str(token_file) in server.stdout()
        with server.client(token=False) as anyone:
            assert anyone.get("/api/site").status_code == 403  # even on loopback
        with server.client() as owner:
            assert owner.get("/api/site").status_code == 200


def test_the_real_server_refuses_a_large_body_and_a_foreign_host(summary):
    with ReviewServer(summary, "--reviewer", "ann") as server, server.client() as api:
        box = first_box(api)
        large = api.post("/api/boxes/%d" % box["id"], content=b'{"reviewer": "%s"}' % (b"x" * 70000),
                         headers={"content-type": "application/json"})
        assert large.status_code == 413
        assert api.get("/api/site", headers={"host": "attacker.example:%d" % server.port}).status_code == 403
        assert first_box(api) == box


def test_a_server_that_does_not_start_says_why(tmp_path):
    with pytest.raises(ServerEnded, match="holds no summary.json"):
        ReviewServer(tmp_path)


def test_export_writes_the_reviewed_truth_and_serves_nothing(summary, tmp_path):
    with ReviewServer(summary, "--reviewer", "ann") as server, server.client() as api:
        listed = {p["name"]: p for p in api.get("/api/photographs").json()["photographs"]}
        photograph = api.get("/api/photographs/%d" % listed["yard.png"]["id"]).json()["photograph"]
        api.post("/api/photographs/%d/accept-all" % photograph["id"], json={})
        assert api.post("/api/photographs/%d/done" % photograph["id"],
                        json={"version": photograph["version"], "done": True}).status_code == 200
    target = tmp_path / "truth"
    done = run_review(summary, "--export", "coco,voc", "--to", target)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0].startswith("wrote %s" % (target / "coco")) and "open http" not in done.stdout
    assert sorted(os.listdir(target)) == ["coco", "corrections", "signoff", "voc"]
    with open(target / "coco" / "annotations.json") as coco:
        assert [os.path.basename(i["file_name"]) for i in json.load(coco)["images"]] == ["yard.png"]


def foreign_database(path):
    """Another program's SQLite database at `path`."""
    with sqlite3.connect(path) as other:
        other.execute("CREATE TABLE notes (id INTEGER PRIMARY KEY, text TEXT)")
        other.execute("INSERT INTO notes (text) VALUES ('mine')")
    other.close()


def review_database(summary, path):
    """A review's database of the summary, at `path`, with its pages past
    the first few overwritten: damaged."""
    with Store.open(str(summary)) as store:
        store.load(read_summary(str(summary)))
    os.replace(os.path.join(summary, "review.sqlite"), path)


def damage(path):
    with open(path, "r+b") as data:
        data.seek(3 * 4096)
        data.write(b"\xa5" * 4 * 4096)


@pytest.mark.parametrize("kind, words", [
    ("a link to another program's database", "is a symbolic link"),
    ("another program's database", "not a review's database: it holds tables of another program (notes)"),
    ("an empty schema_version beside another program's tables", "its schema_version is empty"),
    ("a schema_version that is no version", "its schema_version holds 'x'"),
    ("a damaged review", "is damaged"),
    ("a FIFO", "is not a regular file"),
    ("text", "not a database"),
])
def test_a_review_database_that_is_none_is_said_in_one_sentence_and_left_as_it_is(summary, tmp_path, kind, words):
    path = os.path.join(summary, "review.sqlite")
    elsewhere = str(tmp_path / "elsewhere.sqlite")
    if kind == "a link to another program's database":
        foreign_database(elsewhere)
        os.symlink(elsewhere, path)
    elif kind == "a FIFO":
        os.mkfifo(path)
    elif kind == "text":
        with open(path, "w") as text:
            text.write("my own notes\n" * 1000)
    elif kind == "a damaged review":
        review_database(summary, path)
        damage(path)
    else:
        foreign_database(path)
        if kind != "another program's database":
            with sqlite3.connect(path) as other:
                other.execute("CREATE TABLE schema_version (version INTEGER NOT NULL)")
                if kind == "a schema_version that is no version":
                    other.execute("INSERT INTO schema_version VALUES ('x')")
            other.close()
    target = elsewhere if os.path.islink(path) else path
    before = None if kind == "a FIFO" else open(target, "rb").read()
    done = run_review(summary)
    assert done.returncode == 3, done.stderr
    assert words in done.stderr and "Traceback" not in done.stderr
    assert len(done.stderr.strip().splitlines()) == 1, done.stderr
    if before is not None:
        assert open(target, "rb").read() == before
    assert not os.path.exists(path + "-wal")


@pytest.mark.parametrize("how", ["removed", "replaced"])
def test_a_store_removed_or_replaced_under_the_server_refuses_every_later_change(summary, tmp_path, how):
    path = os.path.join(summary, "review.sqlite")
    with ReviewServer(summary, "--reviewer", "ann") as server, server.client() as api:
        box = first_box(api)
        stored = api.post("/api/boxes/%d" % box["id"], json={"version": box["version"], "verdict": "accepted"})
        assert stored.status_code == 200
        if how == "removed":
            for name in (path, path + "-wal", path + "-shm"):
                if os.path.exists(name):
                    os.remove(name)
        else:
            other = tmp_path / "other"
            shutil.copytree(summary, other, ignore=shutil.ignore_patterns("review.sqlite*"))
            with Store.open(str(other)) as store:
                store.load(read_summary(str(other)))
            os.replace(other / "review.sqlite", path)
        replaced = open(path, "rb").read() if how == "replaced" else None
        again = stored.json()["box"]
        for _ in range(3):   # each of them, on whichever connection takes it
            refused = api.post("/api/boxes/%d" % box["id"], json={"version": again["version"],
                                                                  "verdict": "rejected"})
            assert refused.status_code == 503, refused.text
            assert refused.json()["stored"] is False
            assert "removed or replaced while the review ran" in refused.json()["error"]
        status = server.kill(signal.SIGTERM)
    assert status == 3
    assert "removed or replaced while the review ran: the changes made after that were not stored" \
        in server.stderr()
    assert "every change is stored" not in server.stderr() and "Traceback" not in server.stderr()
    assert os.path.exists(path) is (how == "replaced")
    if replaced is not None:
        assert open(path, "rb").read() == replaced


def test_each_reviewer_is_who_their_token_says(summary, tmp_path):
    """Two reviewers added to a reviewers file: a change is named after the
    token that made it, whatever the body says; a body naming another is
    refused; undo takes back one's own changes only; no request gets in
    without a token, on loopback too."""
    reviewers = tmp_path / "reviewers"
    ann, bob = add_reviewer(summary, reviewers, "ann"), add_reviewer(summary, reviewers, "bob")
    assert stat.S_IMODE(os.stat(reviewers).st_mode) == 0o600
    kept = reviewers.read_text()
    assert ann not in kept and bob not in kept and len(kept.splitlines()) == 3   # a comment, then a line each
    again = run_review(summary, "--reviewers", reviewers, "--add-reviewer", "ann")
    assert again.returncode == 2 and "names ann already" in again.stderr and reviewers.read_text() == kept
    with ReviewServer(summary, "--reviewers", reviewers) as server:
        assert "/?token=<your token> (Ctrl-C stops)" in server.stdout() and ann not in server.stdout()
        with server.client(token=False) as nobody:
            assert nobody.get("/api/site").status_code == 403
        headers = {name: {"authorization": "Bearer " + token} for name, token in (("ann", ann), ("bob", bob))}
        with server.client(token=False, headers=headers["ann"]) as as_ann, \
                server.client(token=False, headers=headers["bob"]) as as_bob:
            assert as_ann.get("/api/site").json()["reviewer"] == "ann"
            assert as_bob.get("/api/site").json()["reviewer"] == "bob"
            box = first_box(as_ann)
            decided = as_ann.post("/api/boxes/%d" % box["id"], json={"version": box["version"],
                                                                     "verdict": "accepted"})
            assert decided.status_code == 200 and decided.json()["box"]["reviewer"] == "ann"
            forged = as_bob.post("/api/boxes/%d" % box["id"], json={
                "version": decided.json()["box"]["version"], "verdict": "rejected", "reviewer": "ann"})
            assert forged.status_code == 403 and "you review as bob" in forged.json()["error"]
            assert as_bob.post("/api/undo", json={}).json()["change"] is None   # nothing of bob's
            assert as_bob.post("/api/undo", json={"reviewer": "ann"}).status_code == 403
            assert first_box(as_ann)["verdict"] == "accepted"
            undone = as_ann.post("/api/undo", json={})
            assert undone.status_code == 200 and undone.json()["change"]["reviewer"] == "ann"
            assert first_box(as_bob)["verdict"] == "undecided"
        with server.client(token=False) as browser:   # a browser opens the address with its token
            opened = browser.get("/?token=" + bob, follow_redirects=False)
            assert opened.status_code == 303 and browser.cookies[COOKIE] == bob
            assert browser.get("/api/site").json()["reviewer"] == "bob"


def test_a_reviewer_added_is_named_escaped_as_the_signoff_names_them(summary, tmp_path):
    """A name holding direction overrides is printed with them as escapes
    (raw, the override would show the rest of the line, the token too,
    right to left); the file and the server keep the name as given."""
    reviewers, name = tmp_path / "reviewers", "eve \u202ebob\u2066"
    done = run_review(summary, "--reviewers", reviewers, "--add-reviewer", name)
    assert done.returncode == 0, done.stderr
    (line,) = done.stdout.splitlines()
    assert line.startswith("eve \\u202ebob\\u2066's token (give it to them") and "\u202e" not in line
    again = run_review(summary, "--reviewers", reviewers, "--add-reviewer", name)
    assert again.returncode == 2 and "names eve \\u202ebob\\u2066 already" in again.stderr
    assert "\u202e" not in again.stderr
    with ReviewServer(summary, "--reviewers", reviewers) as server, \
            server.client(token=False, headers={"authorization": "Bearer " + line.rsplit(" ", 1)[1]}) as api:
        assert api.get("/api/site").json()["reviewer"] == name


def test_a_reviewer_is_added_only_to_a_reviewers_file_and_through_a_link_to_it(summary, tmp_path):
    """--reviewers naming another file of the user's (mode 0600, as a key
    is): refused, the file as it was; naming a link to a reviewers file:
    the reviewer added to the file it names, the link kept."""
    key = tmp_path / "id_ed25519"
    key.write_text("-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmU=\n"
                   "-----END OPENSSH PRIVATE KEY-----\n")
    key.chmod(0o600)
    before = (key.read_bytes(), os.stat(key).st_ino)
    refused = run_review(summary, "--reviewers", key, "--add-reviewer", "ann")
    assert refused.returncode == 2 and refused.stdout == ""
    assert "line 1 of the reviewers file %s: it is not NAME, a tab and sha256:" % key in refused.stderr
    assert (key.read_bytes(), os.stat(key).st_ino) == before
    kept = tmp_path / "kept"
    kept.mkdir()
    ann = add_reviewer(summary, kept / "reviewers", "ann")
    os.symlink(kept / "reviewers", tmp_path / "reviewers")
    bob = add_reviewer(summary, tmp_path / "reviewers", "bob")
    assert os.readlink(tmp_path / "reviewers") == str(kept / "reviewers")
    names = [line.split("\t")[0] for line in (kept / "reviewers").read_text().splitlines()[1:]]
    assert names == ["ann", "bob"] and stat.S_IMODE(os.stat(kept / "reviewers").st_mode) == 0o600
    with ReviewServer(summary, "--reviewers", tmp_path / "reviewers") as server:
        for name, token in (("ann", ann), ("bob", bob)):
            with server.client(token=False, headers={"authorization": "Bearer " + token}) as api:
                assert api.get("/api/site").json()["reviewer"] == name
