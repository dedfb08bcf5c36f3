"""The sign-off report of a review, as CSV and as a page: the counts per
photograph and label, who reviewed and when, what is signed off, and names
that stay text. A real batch reviewed through the store (support.reviewed)."""

import csv
import html.parser
import io

import pytest

from support.reviewed import BROKEN_SHOWN, MARKUP_NAME, review
from talvaro_inspect.review.model import Verdict
from talvaro_inspect.review.signoff import signoff_csv, signoff_html
from talvaro_inspect.review.truth import SIGNOFF, write_reviewed_exports

COUNTS = ("predicted", "accepted", "rejected", "corrected", "undecided", "added", "truth")


@pytest.fixture()
def reviewed(networks, site, tmp_path, database):
    done = review(networks, site, tmp_path / "summary", database)
    yield done
    done.store.close()


def rows_of(text):
    """{(name, label): row} of the photographs' rows, and the site's row."""
    rows = list(csv.DictReader(io.StringIO(text, newline="")))
    assert rows[-1]["status"] == "site"
    return {(row["name"], row["label"]): row for row in rows[:-1]}, rows[-1]


def counts(row):
    return tuple(int(row[name]) for name in COUNTS)


def test_the_report_counts_every_box_of_each_photograph_by_label(reviewed):
    rows, site = rows_of(signoff_csv(reviewed.store))
    #                                                predicted accepted rejected corrected undecided added truth
    assert {label: counts(row) for (name, label), row in rows.items() if name == "switchboard.jpg"} == {
        "breaker": (1, 1, 0, 0, 0, 0, 1), "mc": (1, 0, 1, 0, 0, 0, 0), "junction": (1, 0, 0, 1, 0, 0, 1),
        "busway": (1, 0, 0, 1, 0, 0, 0), "transformer": (0, 0, 0, 0, 0, 1, 1), "fan": (0, 0, 0, 0, 0, 0, 1)}
    assert {label: counts(row) for (name, label), row in rows.items() if name == "room 2/panel.jpg"} == {
        "breaker": (2, 2, 0, 0, 0, 0, 2), "junction": (1, 0, 0, 0, 1, 0, 0)}
    switchboard = rows["switchboard.jpg", "breaker"]
    assert (switchboard["reviewers"], switchboard["done by"], switchboard["signed off"]) == ("ann; bob", "bob", "yes")
    assert switchboard["first change"] <= switchboard["last change"] and switchboard["done at"]
    assert {key: (row["state"], row["signed off"], row["why not"]) for key, row in rows.items()
            if key[0] != "switchboard.jpg" and key[1] in ("", "busway", "breaker")} == {
        ("yard.png", "busway"): ("in progress", "no", "not marked done by a reviewer"),
        ("room 2/panel.jpg", "breaker"): ("done", "no", "marked done with 1 box undecided"),
        ("wall.jpg", ""): ("done", "yes", ""), (MARKUP_NAME, ""): ("done", "yes", ""),
        (BROKEN_SHOWN, ""): ("not started", "", "failed: not inspected, nothing to review")}
    assert (site["signed off"], site["why not"]) == ("no", "2 of 5 photographs not signed off")


def test_the_site_is_signed_off_once_every_photograph_that_did_not_fail_is(reviewed):
    store = reviewed.store
    (junction,) = reviewed.boxes("room 2/panel.jpg", "junction")
    store.decide(junction.id, junction.version, Verdict.ACCEPTED, "cy")
    _, site = rows_of(signoff_csv(store))
    assert (site["signed off"], site["why not"]) == ("no", "1 of 5 photographs not signed off")
    yard = reviewed.photograph("yard.png")
    store.mark_done(yard.id, yard.version, "cy")
    rows, site = rows_of(signoff_csv(store))
    assert (site["signed off"], site["why not"]) == ("yes", "")
    assert rows["yard.png", "fan"]["reviewers"] == "ann; cy"
    assert "Site signed off: <span class=\"yes\">yes</span>" in signoff_html(store)


class Page(html.parser.HTMLParser):
    """The elements and the text of a page."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.tags = set()
        self.text = []

    def handle_starttag(self, tag, attrs):
        self.tags.add(tag)
        self.attributes = getattr(self, "attributes", set()) | {name for name, _ in attrs}

    def handle_data(self, data):
        self.text.append(data)


def test_the_page_needs_nothing_else_and_every_name_on_it_is_text(reviewed):
    page = Page()
    page.feed(signoff_html(reviewed.store))
    page.close()
    assert page.tags <= {"html", "head", "meta", "title", "style", "body", "h1", "p", "span", "br", "table",
                         "thead", "tbody", "tr", "th", "td"}
    assert not {name for name in page.attributes if name.startswith("on") or name in ("src", "href")}
    text = "".join(page.text)
    assert MARKUP_NAME in text and BROKEN_SHOWN in text
    assert "Site signed off: no. 3 of 5 photographs signed off; 1 failed (not inspected); 10 of 11 boxes decided." in text


def test_an_export_holds_the_report_as_it_was_when_the_export_was_made(reviewed, tmp_path):
    write_reviewed_exports(reviewed.store, ["yolo"], str(tmp_path / "out"))
    folder = tmp_path / "out" / SIGNOFF
    rows, site = rows_of((folder / "signoff.csv").read_text())
    assert site["signed off"] == "no" and rows["switchboard.jpg", "fan"]["truth"] == "1"
    assert rows[BROKEN_SHOWN, ""]["photograph"].endswith(BROKEN_SHOWN)
    assert MARKUP_NAME not in (folder / "signoff.html").read_text()
