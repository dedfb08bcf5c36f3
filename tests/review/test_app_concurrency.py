"""talvaro-review answering reviewers at once, on a real server process
over a real small batch: every change answers with the progress it left,
and on PostgreSQL the views and lists are answered by another worker
while a change waits for the database."""

import threading

from support.postgres import wait_until_one_waits_for_a_lock
from support.review import STOP_SECONDS, ReviewServer, batch, summary  # noqa: F401  (fixtures)


def first_with_boxes(api):
    listed = api.get("/api/photographs").json()["photographs"]
    return next(p for p in listed if p["total"] >= 2)


def test_each_change_answers_with_the_progress_it_left(summary, database):
    where = ["--database", database] if database else []
    with ReviewServer(summary, "--reviewer", "ann", *where) as server, server.client() as api:
        listed = first_with_boxes(api)
        shown = api.get("/api/photographs/%d" % listed["id"]).json()
        start = shown["progress"]
        first, second = shown["boxes"][:2]

        def answered(answer, status=200):
            assert answer.status_code == status, answer.text
            progress = answer.json()["progress"]
            # what the view shows after the change, read on its own
            assert api.get("/api/photographs/%d" % listed["id"]).json()["progress"] == progress
            assert api.get("/api/site").json()["progress"] == progress
            return progress

        accepted = answered(api.post("/api/boxes/%d" % first["id"],
                                     json={"version": first["version"], "verdict": "accepted"}))
        assert (accepted["decided"], accepted["in_progress"]) == (start["decided"] + 1, start["in_progress"] + 1)
        added = answered(api.post("/api/photographs/%d/boxes" % listed["id"],
                                  json={"label": "fan", "box": [1, 2, 30, 40]}), 201)
        assert (added["boxes"], added["decided"]) == (start["boxes"] + 1, start["decided"] + 2)
        everything = answered(api.post("/api/photographs/%d/accept-all" % listed["id"], json={}))
        # the photograph's other undecided boxes: all but the one accepted first
        assert everything["decided"] == added["decided"] + listed["undecided"] - 1
        version = api.get("/api/photographs/%d" % listed["id"]).json()["photograph"]["version"]
        done = answered(api.post("/api/photographs/%d/done" % listed["id"], json={"version": version}))
        assert (done["done"], done["in_progress"]) == (start["done"] + 1, start["in_progress"])
        undone = answered(api.post("/api/undo", json={}))
        assert (undone["done"], undone["in_progress"]) == (start["done"], start["in_progress"] + 1)


def test_reads_are_answered_while_a_change_waits_for_postgresql(summary, postgres_url):
    """Another connection holds a photograph (a change of its own in
    flight): a reviewer's change of it waits, holding up its worker, and
    meanwhile the other worker takes the new connections and answers the
    others' views, lists and progress."""
    import psycopg

    with ReviewServer(summary, "--reviewer", "ann", "--workers", "2", "--database", postgres_url) as server:
        with server.client() as api:
            listed = first_with_boxes(api)
            box = api.get("/api/photographs/%d" % listed["id"]).json()["boxes"][0]
        answers = []
        with psycopg.connect(postgres_url) as other, server.client() as changer:
            other.execute("SELECT id FROM photographs WHERE id = %s FOR UPDATE", (listed["id"],))
            change = threading.Thread(target=lambda: answers.append(changer.post(
                "/api/boxes/%d" % box["id"], json={"version": box["version"], "verdict": "rejected"})))
            change.start()
            wait_until_one_waits_for_a_lock(other, change, "the change")
            with server.client() as api:   # a new connection: the worker that waits cannot take it
                for path in ("/api/photographs/%d" % listed["id"], "/api/photographs", "/api/site",
                             "/api/photographs?needs_review=1"):
                    assert api.get(path).status_code == 200, path
                viewed = api.get("/api/photographs/%d" % listed["id"]).json()
            assert viewed["boxes"][0]["verdict"] == "undecided"   # the change is not stored yet
            assert change.is_alive() and not answers
            other.commit()
            change.join(STOP_SECONDS)
        assert answers and answers[0].status_code == 200, answers
        assert answers[0].json()["box"]["verdict"] == "rejected"
        with server.client() as api:
            assert answers[0].json()["progress"] == api.get("/api/site").json()["progress"]


def test_a_change_that_meets_a_postgresql_gone_is_503_and_not_stored(summary, postgres_url):
    """The database server ends the review's connections (as a restart
    does): the change that meets one is answered 503, saying it was not
    stored, and is not; the next one connects again and is stored."""
    import psycopg

    with ReviewServer(summary, "--reviewer", "ann", "--workers", "1", "--database", postgres_url) as server, \
            server.client() as api:
        listed = first_with_boxes(api)
        box = api.get("/api/photographs/%d" % listed["id"]).json()["boxes"][0]
        with psycopg.connect(postgres_url, autocommit=True) as admin:
            admin.execute("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = current_database() "
                          "AND pid <> pg_backend_pid()")
        refused = api.post("/api/boxes/%d" % box["id"], json={"version": box["version"], "verdict": "rejected"})
        assert refused.status_code == 503, refused.text
        assert refused.json()["stored"] is False
        assert refused.json()["error"].startswith("the change was not stored: the review's database ")
        assert "cannot be reached" in refused.json()["error"]
        assert api.get("/api/boxes/%d/history" % box["id"]).json()["changes"] == []
        stored = api.post("/api/boxes/%d" % box["id"], json={"version": box["version"], "verdict": "accepted"})
        assert stored.status_code == 200, stored.text
        assert [c["action"] for c in api.get("/api/boxes/%d/history" % box["id"]).json()["changes"]] == ["accept"]
