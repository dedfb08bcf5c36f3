"""talvaro-review's HTTP API, on a real server process over the summary of
a real small batch (the painted site, the hand-made networks), keeping its
review in SQLite and in a real PostgreSQL server: what it lists and shows,
every change, the refusals (400, 404, 409), and the photographs served by
id only."""

import json
import os
import shutil

import cv2
import numpy as np
import pytest

from support.batch import EXPECTED, SITE, run_tool, write_picture
from support.review import ReviewServer, batch, inspect_site, summary  # noqa: F401  (fixtures)
from talvaro_inspect.labels import LABELS


@pytest.fixture()
def server(summary, database):
    """The server on the summary's copy, with SQLite and with PostgreSQL."""
    where = ["--database", database] if database else []
    with ReviewServer(summary, "--reviewer", "ann", *where) as started:
        yield started


@pytest.fixture()
def open_server(summary, database):
    """The server without a reviewer of its own: each change names its
    reviewer."""
    where = ["--database", database] if database else []
    with ReviewServer(summary, *where) as started:
        yield started


@pytest.fixture()
def api(server):
    with server.client() as client:
        yield client


def photographs(api, **filters):
    answer = api.get("/api/photographs", params=filters)
    assert answer.status_code == 200, answer.text
    return {p["name"]: p for p in answer.json()["photographs"]}


def view(api, name):
    """The photograph view of the photograph of that name."""
    answer = api.get("/api/photographs/%d" % photographs(api)[name]["id"])
    assert answer.status_code == 200, answer.text
    return answer.json()


def test_the_site_lists_its_photographs_with_their_counts(api):
    site = api.get("/api/site").json()
    assert site["labels"] == list(LABELS)
    assert site["colours"]["breaker"] == "#00ff00" and site["colours"]["mc"] == "#ff0000"
    assert site["reviewer"] == "ann" and site["reviewers"] == []
    boxes = sum(sum(c.values()) for c in EXPECTED.values())
    assert site["progress"] == {"photographs": 4, "done": 0, "in_progress": 0, "not_started": 4, "boxes": boxes,
                                "decided": 0, "failed": 0,
                                "text": "4 photographs, 0 of 4 signed off, 0 of %d boxes decided" % boxes}
    listed = photographs(api)
    assert set(listed) == set(SITE)
    for name, entry in listed.items():
        assert entry["counts"] == EXPECTED[name]
        assert entry["total"] == entry["undecided"] == sum(EXPECTED[name].values())
        assert entry["state"] == "not started" and entry["status"] == "inspected"
        assert entry["thumbnail"] == "/photographs/%d/thumbnail" % entry["id"]


def test_a_photograph_view_holds_its_boxes_and_its_neighbours(api, batch):
    order = list(photographs(api))
    shown = view(api, "switchboard.jpg")
    photograph = shown["photograph"]
    assert photograph["name"] == "switchboard.jpg" and photograph["image"] == "/photographs/%d/image" % \
        photograph["id"]
    assert (photograph["width"], photograph["height"]) == (416, 416)
    boxes = shown["boxes"]
    assert sorted(b["label"] for b in boxes) == sorted(label for label, n in EXPECTED["switchboard.jpg"].items()
                                                       for _ in range(n))
    assert all(b["verdict"] == "undecided" and b["origin"] == "predicted" and len(b["box"]) == 4 for b in boxes)
    index = order.index("switchboard.jpg")
    ids = {name: entry["id"] for name, entry in photographs(api).items()}
    assert shown["previous"] == (ids[order[index - 1]] if index else None)
    assert shown["next"] == (ids[order[index + 1]] if index + 1 < len(order) else None)
    # the photograph's own file, not the annotated image
    image = api.get(photograph["image"])
    assert image.status_code == 200 and image.headers["content-type"] == "image/jpeg"
    with open(os.path.join(batch[0], "switchboard.jpg"), "rb") as original:
        assert image.content == original.read()
    thumbnail = api.get("/photographs/%d/thumbnail" % photograph["id"])
    assert thumbnail.status_code == 200 and thumbnail.headers["content-type"] == "image/jpeg"
    small = cv2.imdecode(np.frombuffer(thumbnail.content, np.uint8), cv2.IMREAD_COLOR)
    assert small.shape[:2] == (240, 240)


def test_each_decision_is_stored_with_its_reviewer_and_history(api):
    shown = view(api, "room 2/panel.jpg")
    first, second, third = shown["boxes"]
    accepted = api.post("/api/boxes/%d" % first["id"], json={"version": first["version"], "verdict": "accepted"})
    assert accepted.status_code == 200, accepted.text
    assert accepted.json()["box"]["verdict"] == "accepted" and accepted.json()["box"]["reviewer"] == "ann"
    assert accepted.json()["box"]["version"] > first["version"]
    assert accepted.json()["progress"]["decided"] == 1
    rejected = api.post("/api/boxes/%d" % second["id"], json={"version": second["version"], "verdict": "rejected",
                                                              "reviewer": "ann"})
    assert rejected.json()["box"]["verdict"] == "rejected" and rejected.json()["box"]["reviewer"] == "ann"
    moved = [third["box"][0] + 2, third["box"][1] + 1, third["box"][2] + 3, third["box"][3] + 4]
    corrected = api.post("/api/boxes/%d" % third["id"], json={"version": third["version"], "verdict": "corrected",
                                                              "label": "fan", "box": moved})
    assert corrected.status_code == 200, corrected.text
    assert (corrected.json()["box"]["reviewed_label"], corrected.json()["box"]["reviewed_box"]) == ("fan", moved)
    again = view(api, "room 2/panel.jpg")
    assert [b["verdict"] for b in again["boxes"]] == ["accepted", "rejected", "corrected"]
    assert again["photograph"]["state"] == "in progress" and again["photograph"]["undecided"] == 0
    history = api.get("/api/boxes/%d/history" % third["id"]).json()["changes"]
    assert history and history[-1]["reviewer"] == "ann" and history[-1]["box_id"] == third["id"]
    assert photographs(api, reviewer="ann").keys() == {"room 2/panel.jpg"}
    assert photographs(api, reviewer="bob") == {}
    assert api.get("/api/site").json()["reviewers"] == ["ann"]


def test_a_change_on_a_stale_version_is_refused_with_who_changed_it(open_server):
    """Two reviewers see the same box; the second to decide gets 409, the
    box as the first left it, and who changed it when; nothing of the
    second is stored."""
    with open_server.client() as ann, open_server.client() as bob:
        box = view(ann, "yard.png")["boxes"][0]
        assert view(bob, "yard.png")["boxes"][0] == box
        first = ann.post("/api/boxes/%d" % box["id"], json={"version": box["version"], "verdict": "accepted",
                                                            "reviewer": "ann"})
        assert first.status_code == 200
        second = bob.post("/api/boxes/%d" % box["id"], json={"version": box["version"], "verdict": "rejected",
                                                             "reviewer": "bob"})
        assert second.status_code == 409
        refused = second.json()
        assert refused["box"]["verdict"] == "accepted" and refused["box"]["reviewer"] == "ann"
        assert refused["error"].startswith("changed by ann at ") and refused["box"]["changed"] in refused["error"]
        assert view(bob, "yard.png")["boxes"][0]["verdict"] == "accepted"
        # on the version it now sees, bob's change goes through
        third = bob.post("/api/boxes/%d" % box["id"], json={"version": refused["box"]["version"],
                                                            "verdict": "rejected", "reviewer": "bob"})
        assert third.status_code == 200 and third.json()["box"]["verdict"] == "rejected"


@pytest.mark.parametrize("drawn, kept", [
    ([-20.5, 10, 30, 40], [0, 10, 30, 40]),
    ([400, 400.5, 500.25, 900], [400, 400.5, 416, 416]),
    ([-1e300, -5, 10 ** 300, 1e9], [0, 0, 416, 416]),
])
def test_a_box_partly_outside_the_photograph_is_kept_within_it(api, drawn, kept):
    """Drawn or moved past the photograph's edges (416 x 416): what lies
    inside is stored."""
    wall = view(api, "wall.jpg")["photograph"]
    added = api.post("/api/photographs/%d/boxes" % wall["id"], json={"label": "fan", "box": drawn})
    assert added.status_code == 201, added.text
    assert added.json()["box"]["box"] == kept
    box = view(api, "yard.png")["boxes"][0]
    moved = api.post("/api/boxes/%d" % box["id"], json={"version": box["version"], "verdict": "corrected",
                                                        "box": drawn})
    assert moved.status_code == 200, moved.text
    assert moved.json()["box"]["reviewed_box"] == kept
    assert view(api, "yard.png")["boxes"][0]["reviewed_box"] == kept


def test_a_box_wholly_outside_the_photograph_is_refused_and_nothing_stored(api):
    wall = view(api, "wall.jpg")["photograph"]
    for outside in ([416, 0, 500, 40], [0, -40, 30, 0], [-10, -10, -1, -1]):
        refused = api.post("/api/photographs/%d/boxes" % wall["id"], json={"label": "fan", "box": outside})
        assert refused.status_code == 400 and "outside the photograph" in refused.json()["error"], outside
    assert view(api, "wall.jpg")["boxes"] == []
    assert api.get("/api/site").json()["progress"]["in_progress"] == 0


def test_a_missing_box_is_added_the_rest_accepted_and_the_photograph_done(api):
    shown = view(api, "wall.jpg")
    assert shown["boxes"] == []
    added = api.post("/api/photographs/%d/boxes" % shown["photograph"]["id"],
                     json={"label": "junction", "box": [10, 20, 60, 90]})
    assert added.status_code == 201, added.text
    assert added.json()["box"]["origin"] == "added" and added.json()["box"]["label"] == "junction"
    switchboard = view(api, "switchboard.jpg")
    all_accepted = api.post("/api/photographs/%d/accept-all" % switchboard["photograph"]["id"], json={})
    assert all_accepted.status_code == 200
    assert len(all_accepted.json()["boxes"]) == len(switchboard["boxes"])
    assert {b["verdict"] for b in view(api, "switchboard.jpg")["boxes"]} == {"accepted"}
    photograph = switchboard["photograph"]
    done = api.post("/api/photographs/%d/done" % photograph["id"], json={"version": photograph["version"],
                                                                        "done": True})
    assert done.status_code == 200, done.text
    assert done.json()["photograph"]["state"] == "done" and done.json()["photograph"]["done_by"] == "ann"
    assert "switchboard.jpg" not in photographs(api, needs_review="1")
    stale = api.post("/api/photographs/%d/done" % photograph["id"], json={"version": photograph["version"],
                                                                         "done": False})
    assert stale.status_code == 409 and stale.json()["photograph"]["state"] == "done"
    assert "changed by ann" in stale.json()["error"]


def test_undo_takes_back_the_reviewers_last_change(api):
    shown = view(api, "yard.png")
    box = shown["boxes"][1]
    api.post("/api/boxes/%d" % box["id"], json={"version": box["version"], "verdict": "rejected"})
    undone = api.post("/api/undo", json={})
    assert undone.status_code == 200, undone.text
    assert undone.json()["photograph"] == shown["photograph"]["id"]
    assert undone.json()["change"]["box_id"] == box["id"]
    assert view(api, "yard.png")["boxes"][1]["verdict"] == "undecided"
    # nothing more of ann's to undo
    assert api.post("/api/undo", json={}).json() == {
        "change": None, "photograph": None, "progress": undone.json()["progress"]}


def test_a_change_naming_another_reviewer_than_the_servers_is_refused(api):
    """The server reviews as ann (--reviewer): a body may name ann, never
    anyone else, for any change."""
    box = view(api, "yard.png")["boxes"][0]
    photograph = view(api, "yard.png")["photograph"]
    for path, body in (("/api/boxes/%d" % box["id"], {"version": box["version"], "verdict": "rejected"}),
                       ("/api/photographs/%d/boxes" % photograph["id"], {"label": "fan", "box": [1, 2, 3, 4]}),
                       ("/api/photographs/%d/accept-all" % photograph["id"], {}),
                       ("/api/photographs/%d/done" % photograph["id"], {"version": photograph["version"]}),
                       ("/api/undo", {})):
        refused = api.post(path, json=dict(body, reviewer="bob"))
        assert refused.status_code == 403 and "you review as ann" in refused.json()["error"], path
    assert view(api, "yard.png")["boxes"][0] == box
    named = api.post("/api/boxes/%d" % box["id"], json={"version": box["version"], "verdict": "rejected",
                                                        "reviewer": " ann "})
    assert named.status_code == 200 and named.json()["box"]["reviewer"] == "ann"


def test_a_change_without_a_reviewer_asks_for_one(summary):
    with ReviewServer(summary) as server, server.client() as api:
        assert api.get("/api/site").json()["reviewer"] is None
        box = view(api, "yard.png")["boxes"][0]
        answer = api.post("/api/boxes/%d" % box["id"], json={"version": box["version"], "verdict": "accepted"})
        assert answer.status_code == 400 and answer.json()["error"] == "who is reviewing? give your name"
        blank = api.post("/api/boxes/%d" % box["id"], json={"version": box["version"], "verdict": "accepted",
                                                            "reviewer": "  "})
        assert blank.status_code == 400
        named = api.post("/api/boxes/%d" % box["id"], json={"version": box["version"], "verdict": "accepted",
                                                            "reviewer": "dana"})
        assert named.status_code == 200 and named.json()["box"]["reviewer"] == "dana"


@pytest.mark.parametrize("body, words", [
    (b"not json", "not JSON"),
    (b"[1, 2]", "JSON object"),
    (json.dumps({"verdict": "accepted"}).encode(), "version"),
    (json.dumps({"version": "1", "verdict": "accepted"}).encode(), "version"),
    (json.dumps({"version": True, "verdict": "accepted"}).encode(), "version"),
    (json.dumps({"version": 1, "verdict": "undecided"}).encode(), "verdict"),
    (json.dumps({"version": 1, "verdict": "corrected"}).encode(), "correction"),
    (json.dumps({"version": 1, "verdict": "corrected", "label": "cable"}).encode(), "label"),
    (json.dumps({"version": 1, "verdict": "corrected", "box": [1, 2, 3]}).encode(), "box"),
    (json.dumps({"version": 1, "verdict": "corrected", "box": [5, 5, 1, 9]}).encode(), "left"),
    (b'{"version": 1, "verdict": "corrected", "box": [1, 2, NaN, 4]}', "box"),
    (json.dumps({"version": 1, "verdict": "accepted", "label": "fan"}).encode(), "only a correction"),
    (json.dumps({"version": 1, "verdict": "accepted", "reviewer": 7}).encode(), "reviewer"),
    (json.dumps({"version": 1, "verdict": "accepted", "reviewer": "ann\u0000"}).encode(), "control characters"),
    (json.dumps({"version": 2 ** 64, "verdict": "accepted"}).encode(), "version"),
    (json.dumps({"version": 1, "verdict": "corrected", "box": ["1", "2", "3", "4"]}).encode(), "four numbers"),
    (json.dumps({"version": 1, "verdict": "corrected", "box": [1, 2, 10 ** 400, 4]}).encode(), "finite"),
    (b'{"version": 1, "verdict": "corrected", "box": [1, 2, 1e400, 4]}', "finite"),
    # wholly outside the photograph (416 x 416), on each side
    (json.dumps({"version": 1, "verdict": "corrected", "box": [-50, 10, -1, 40]}).encode(), "outside"),
    (json.dumps({"version": 1, "verdict": "corrected", "box": [10, 416, 40, 500]}).encode(), "outside"),
    (b"[" * 30000 + b"]" * 30000, "nested"),
    (b'{"version": 1, "verdict": "accepted", "x": ' + b"[" * 30000 + b"]" * 30000 + b"}", "nested"),
])
def test_a_decision_that_is_not_one_is_refused(api, body, words):
    box = view(api, "yard.png")["boxes"][0]
    answer = api.post("/api/boxes/%d" % box["id"], content=body, headers={"content-type": "application/json"})
    assert answer.status_code == 400 and words in answer.json()["error"]
    assert view(api, "yard.png")["boxes"][0] == box


@pytest.mark.parametrize("method, path, body", [
    ("GET", "/api/photographs/999999", None),
    ("GET", "/api/boxes/999999/history", None),
    ("POST", "/api/boxes/999999", {"version": 1, "verdict": "accepted"}),
    ("POST", "/api/photographs/999999/boxes", {"label": "fan", "box": [1, 2, 3, 4]}),
    ("POST", "/api/photographs/999999/done", {"version": 1, "done": True}),
    ("GET", "/photographs/999999/image", None),
    ("GET", "/photographs/999999/thumbnail", None),
    ("GET", "/api/nothing", None),
    # ids past what a database holds (2 ** 63 - 1)
    ("GET", "/api/photographs/%d" % 2 ** 63, None),
    ("GET", "/api/photographs/%d" % 10 ** 30, None),
    ("GET", "/api/boxes/%d/history" % 2 ** 64, None),
    ("POST", "/api/boxes/%d" % 2 ** 63, {"version": 1, "verdict": "accepted"}),
    ("POST", "/api/photographs/%d/boxes" % 2 ** 63, {"label": "fan", "box": [1, 2, 3, 4]}),
    ("POST", "/api/photographs/%d/accept-all" % 2 ** 63, {}),
    ("POST", "/api/photographs/%d/done" % 2 ** 63, {"version": 1, "done": True}),
    ("GET", "/photographs/%d/image" % 2 ** 63, None),
    ("GET", "/photographs/%d/thumbnail" % 2 ** 63, None),
    # more digits than Python turns into a number (4300)
    pytest.param("GET", "/api/photographs/" + "9" * 5000, None, id="a photograph of 5000 digits"),
    pytest.param("POST", "/api/boxes/" + "9" * 5000, {"version": 1, "verdict": "accepted"}, id="a box of 5000 digits"),
    pytest.param("GET", "/photographs/%s/image" % ("1" * 5000), None, id="an image of 5000 digits"),
])
def test_an_unknown_id_is_404(api, method, path, body):
    answer = api.request(method, path, json=body)
    assert answer.status_code == 404 and answer.json()["error"]


@pytest.mark.parametrize("query", ["needs_review=yes", "failed=2", "score_below=low", "score_below=nan",
                                   "score_below=1e400", "label=cable", "reviewer=ann%00", "reviewer=%1b[31m"])
def test_a_filter_that_is_none_is_refused(api, query):
    answer = api.get("/api/photographs?" + query)
    assert answer.status_code == 400 and answer.json()["error"]


def test_the_filters_choose_photographs(api):
    assert photographs(api, label="fan").keys() == {"yard.png"}
    assert photographs(api, label="breaker").keys() == {"switchboard.jpg", "room 2/panel.jpg"}
    assert photographs(api, failed="1") == {}
    # a photograph without boxes still needs review until it is marked done
    assert photographs(api, needs_review="1").keys() == set(SITE)


@pytest.mark.parametrize("path", [
    "/photographs/../../etc/passwd", "/photographs/..%2F..%2Fetc%2Fpasswd/image", "/photographs/%2Fetc%2Fpasswd/image",
    "/photographs//etc/passwd/image", "/photographs/1/../../../etc/passwd", "/static/../app.py",
    "/static/..%2Fapp.py", "/static/review.py", "/photographs/-1/image", "/photographs/1.0/image",
])
def test_no_path_in_a_request_reaches_a_file(api, path):
    answer = api.get(path)
    assert answer.status_code == 404
    assert b"root:" not in answer.content and b"import" not in answer.content


def test_a_photograph_that_leads_out_of_the_site_is_not_served(networks, tmp_path):
    """Photographs replaced, after the batch, by a link to a file outside
    the site, one to a folder beside it whose name begins with the site's,
    and by a FIFO: 404, for the image and its thumbnail; the others are
    still served."""
    site, summary = inspect_site(networks, tmp_path)
    outside = tmp_path / "secret.jpg"
    shutil.copy(os.path.join(site, "yard.png"), outside)
    os.remove(os.path.join(site, "switchboard.jpg"))
    os.symlink(outside, os.path.join(site, "switchboard.jpg"))
    os.remove(os.path.join(site, "wall.jpg"))
    os.mkfifo(os.path.join(site, "wall.jpg"))
    # a folder beside the site whose name starts with the site's
    sibling = tmp_path / "site-private"
    sibling.mkdir()
    shutil.copy(outside, sibling / "secret.jpg")
    os.remove(os.path.join(site, "room 2", "panel.jpg"))
    os.symlink(sibling / "secret.jpg", os.path.join(site, "room 2", "panel.jpg"))
    inside = os.path.join(site, "room 2", "inside.jpg")
    shutil.copy(os.path.join(site, "yard.png"), inside)
    os.remove(os.path.join(site, "yard.png"))
    os.symlink(inside, os.path.join(site, "yard.png"))  # a link that stays inside is followed
    with ReviewServer(summary) as server, server.client() as api:
        ids = {name: entry["id"] for name, entry in photographs(api).items()}
        for name in ("switchboard.jpg", "wall.jpg", "room 2/panel.jpg"):
            for what in ("image", "thumbnail"):
                answer = api.get("/photographs/%d/%s" % (ids[name], what))
                assert answer.status_code == 404, (name, what)
        assert api.get("/photographs/%d/image" % ids["yard.png"]).content == outside.read_bytes()


def test_a_photograph_is_served_as_an_image_never_as_a_page(networks, tmp_path):
    """Files of the site named as pages and scripts (given to the batch by
    name, where they fail: a polyglot of a JPEG and HTML would run as a page
    of the server's own origin, the API in reach): served as bytes to save
    (application/octet-stream), the photographs as their image types."""
    site = tmp_path / "site"
    write_picture(site / "wall.jpg", "wall")
    write_picture(site / "yard.png", "yard")
    named = ["a.html", "b.svg", "c.xhtml", "d.js"]
    for name in named:
        shutil.copy(site / "wall.jpg", site / name)
    done = run_tool("--networks", networks, "--summary", tmp_path / "summary",
                    *[site / name for name in ["wall.jpg", "yard.png", *named]])
    assert done.returncode == 1, done.stderr
    with ReviewServer(tmp_path / "summary") as server, server.client() as api:
        types = {name: api.get("/photographs/%d/image" % entry["id"]).headers["content-type"]
                 for name, entry in photographs(api).items()}
    assert types == {"wall.jpg": "image/jpeg", "yard.png": "image/png",
                     **{name: "application/octet-stream" for name in named}}


def png_of_black(path, width, height):
    """A PNG of width x height black pixels, written a row at a time (small
    on disk, large decoded)."""
    import struct
    import zlib

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    packer = zlib.compressobj(1)
    row = bytes(1 + 3 * width)
    data = b"".join(packer.compress(row) for _ in range(height)) + packer.flush()
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
                  + chunk(b"IDAT", data) + chunk(b"IEND", b""))


def test_thumbnails_are_decoded_small_or_not_at_all(networks, tmp_path):
    """After the batch, one photograph becomes a large JPEG, which gets its
    thumbnail (decoded at an eighth of its size), and one a PNG that would
    take 243 MB decoded, which gets none (the photograph itself is still
    served, a piece at a time)."""
    site, summary = inspect_site(networks, tmp_path)
    large = np.zeros((4000, 6000, 3), np.uint8)
    large[:, 3000:] = (0, 0, 255)
    assert cv2.imwrite(os.path.join(tmp_path, "large.jpg"), large)
    os.replace(os.path.join(tmp_path, "large.jpg"), os.path.join(site, "yard.png"))
    png_of_black(os.path.join(site, "wall.jpg"), 9000, 9000)
    with ReviewServer(summary) as server, server.client() as api:
        ids = {name: entry["id"] for name, entry in photographs(api).items()}
        made = api.get("/photographs/%d/thumbnail" % ids["yard.png"])
        assert made.status_code == 200 and made.headers["content-type"] == "image/jpeg"
        small = cv2.imdecode(np.frombuffer(made.content, np.uint8), cv2.IMREAD_COLOR)
        assert small.shape == (213, 320, 3)
        assert tuple(small[100, 40]) == (0, 0, 0) and abs(int(small[100, 280][2]) - 255) < 8
        none = api.get("/photographs/%d/thumbnail" % ids["wall.jpg"])
        assert none.status_code == 404 and none.json()["error"]
        assert api.get("/photographs/%d/image" % ids["wall.jpg"]).content == open(os.path.join(site, "wall.jpg"),
                                                                                   "rb").read()
        assert api.get("/api/site").status_code == 200


def test_a_name_is_data_in_every_answer(networks, tmp_path):
    """A photograph named like markup comes back as the very text, in JSON."""
    name = "<script>alert(1)</script>.jpg"
    site, summary = inspect_site(networks, tmp_path, {name: "yard", "wall.jpg": "wall"})
    with ReviewServer(summary) as server, server.client() as api:
        answer = api.get("/api/photographs")
        assert answer.headers["content-type"] == "application/json; charset=utf-8"
        assert name in [p["name"] for p in answer.json()["photographs"]]


def test_the_page_and_its_files_are_served_with_their_types(api):
    page = api.get("/")
    assert page.status_code == 200 and page.headers["content-type"].startswith("text/html")
    assert "script-src" not in page.headers["content-security-policy"]  # scripts: 'self' only, by default-src
    assert "default-src 'self'" in page.headers["content-security-policy"]
    assert '<script type="module" src="/static/review.js">' in page.text
    script = api.get("/static/review.js")
    assert script.status_code == 200 and script.headers["content-type"].startswith("text/javascript")
    assert api.get("/static/review.css").headers["content-type"].startswith("text/css")


HTML, SCRIPT, STYLE, JSON, CSV, JPEG = ("text/html; charset=utf-8", "text/javascript; charset=utf-8",
                                        "text/css; charset=utf-8", "application/json; charset=utf-8",
                                        "text/csv; charset=utf-8", "image/jpeg")


def test_every_answer_names_its_type_and_one_charset(summary):
    """Each kind of answer, as the real server sends it, the refusals too:
    the type whole, with charset=utf-8 once for text (Starlette adds its
    own to a text type that names one already)."""
    from talvaro_inspect.review.app import STATIC_FILES

    with ReviewServer(summary, "--reviewer", "ann") as server, server.client() as api:
        first = photographs(api)["switchboard.jpg"]["id"]
        asked = [("GET", "/", None, HTML), ("GET", "/signoff.html", None, HTML), ("GET", "/signoff.csv", None, CSV),
                 ("GET", "/api/site", None, JSON), ("GET", "/api/photographs/%d" % first, None, JSON),
                 ("GET", "/photographs/%d/image" % first, None, JPEG),
                 ("GET", "/photographs/%d/thumbnail" % first, None, JPEG),
                 ("GET", "/static/none.js", None, JSON), ("GET", "/api/photographs/99999", None, JSON),
                 ("DELETE", "/api/site", None, JSON), ("POST", "/api/undo", b"[", JSON),
                 ("POST", "/api/undo", b'{"reviewer": "bob"}', JSON)]
        asked += [("GET", "/static/" + name, None, kind) for name, kind in STATIC_FILES.items()]
        for method, path, body, kind in asked:
            answer = api.request(method, path, content=body)
            assert answer.headers.get_list("content-type") == [kind], (method, path, answer.headers)
        assert {kind for _, _, _, kind in asked} >= {HTML, SCRIPT, STYLE}


def test_the_page_exports_the_reviewed_truth_into_the_summary_folder(api, summary):
    shown = view(api, "yard.png")
    api.post("/api/photographs/%d/accept-all" % shown["photograph"]["id"], json={})
    api.post("/api/photographs/%d/done" % shown["photograph"]["id"],
             json={"version": shown["photograph"]["version"], "done": True})
    assert api.post("/api/export", json={"formats": ["tiff"]}).status_code == 400
    assert api.post("/api/export", json={"formats": "coco"}).status_code == 400
    answer = api.post("/api/export", json={"formats": ["coco", "yolo"]})
    assert answer.status_code == 200, answer.text
    folder = str(summary / "reviewed")
    assert answer.json()["folder"] == folder
    assert set(answer.json()["written"]) >= {os.path.join(folder, "coco"), os.path.join(folder, "yolo")}
    with open(os.path.join(folder, "coco", "annotations.json")) as coco:
        exported = json.load(coco)
    assert [os.path.basename(image["file_name"]) for image in exported["images"]] == ["yard.png"]
    assert len(exported["annotations"]) == sum(EXPECTED["yard.png"].values())


def test_the_signoff_report_is_served_as_html_without_scripts_and_as_csv(api):
    page = api.get("/signoff.html")
    assert page.status_code == 200 and page.headers["content-type"].startswith("text/html")
    assert "default-src 'none'" in page.headers["content-security-policy"]
    assert "yard.png" in page.text
    table = api.get("/signoff.csv")
    assert table.status_code == 200 and table.headers["content-type"].startswith("text/csv")
    assert "yard.png" in table.text


def test_of_many_reviewers_deciding_one_box_at_once_one_wins_and_the_others_are_told(open_server):
    """Eight clients send a decision on the same version of one box at
    the same moment, through the server's several connections: one is
    stored, seven get 409 with the winner's box; its history holds one
    decision."""
    import threading

    server = open_server
    with server.client() as api:
        box = view(api, "switchboard.jpg")["boxes"][0]
    names = ["reviewer%d" % i for i in range(8)]
    answers = {}
    ready = threading.Barrier(len(names))

    def decide(name):
        with server.client() as client:
            ready.wait(timeout=60)
            answers[name] = client.post("/api/boxes/%d" % box["id"], json={
                "version": box["version"], "verdict": "accepted" if name.endswith(("0", "2", "4", "6")) else "rejected",
                "reviewer": name})
    threads = [threading.Thread(target=decide, args=(name,)) for name in names]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)
    statuses = sorted(answer.status_code for answer in answers.values())
    assert statuses == [200] + [409] * 7
    winner = next(name for name, answer in answers.items() if answer.status_code == 200)
    stored = answers[winner].json()["box"]
    assert all(answer.json()["box"] == stored for answer in answers.values() if answer.status_code == 409)
    with server.client() as api:
        assert view(api, "switchboard.jpg")["boxes"][0] == stored
        assert [c["reviewer"] for c in api.get("/api/boxes/%d/history" % box["id"]).json()["changes"]] == [winner]
