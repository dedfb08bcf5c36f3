"""The review's store on real batches of talvaro-inspect (the hand-made
networks): a site's summary loaded, then later batches into the same
summary folder loaded on top of the review."""

import dataclasses

import pytest

from support.batch import EXPECTED, SITE, run_tool, write_picture
from talvaro_inspect.results.summary_reader import read_summary
from talvaro_inspect.review.model import State, Verdict
from talvaro_inspect.review.store import Store


def inspect(networks, site, folder, *options):
    done = run_tool("--networks", networks, "-r", *options, "--summary", folder, site)
    assert done.returncode == 0, done.stderr
    return read_summary(str(folder))


@pytest.mark.parametrize("rerun", ["skip-done", "other networks"])
def test_later_batches_into_the_summary_folder_keep_the_review(networks, other_networks, site, database, rerun):
    folder = site.parent / "summary"
    first = inspect(networks, site, folder)
    store = Store.open(str(folder), database)
    try:
        assert store.load(first).added == len(SITE)
        assert store.site_folder() == str(site)
        listed = {p.name: p for p in store.photographs()}
        assert {name: p.counts for name, p in listed.items()} == EXPECTED
        for p in first.photographs:
            shown = store.boxes(listed[p.path[len(str(site)) + 1:]].id)
            assert [(b.label, b.score_text, b.box) for b in shown] == [
                (d.record.label, d.record.score_text, d.record.box) for d in p.detections]
        busway = next(b for b in store.boxes(listed["switchboard.jpg"].id) if b.label == "busway")
        accepted = store.decide(busway.id, busway.version, Verdict.ACCEPTED, "ann")
        wall = store.mark_done(listed["wall.jpg"].id, listed["wall.jpg"].version, "ann")

        write_picture(site / "later.jpg", "yard")
        if rerun == "skip-done":
            report = store.load(inspect(networks, site, folder, "--skip-done"))
            # skipped now: only their status changes
            assert (report.added, report.updated, report.reloaded) == (1, len(SITE), 0)
            assert store.box(busway.id) == accepted
            assert store.photograph(wall.id) == dataclasses.replace(wall, status="skipped")
        else:
            # every photograph inspected again, by networks that score busways otherwise
            report = store.load(inspect(other_networks, site, folder))
            assert (report.added, report.reloaded) == (1, len(SITE))
            assert store.box(busway.id).earlier and store.box(busway.id).verdict is Verdict.ACCEPTED
            switchboard = store.boxes(listed["switchboard.jpg"].id)
            new_busway = [b for b in switchboard if b.label == "busway" and not b.earlier]
            assert len(new_busway) == 1 and new_busway[0].verdict is Verdict.UNDECIDED
            assert new_busway[0].score_text != busway.score_text
            assert store.photograph(wall.id).state is State.NOT_STARTED
        assert {p.name: p.counts for p in store.photographs()} == dict(EXPECTED, **{"later.jpg": EXPECTED["yard.png"]})
    finally:
        store.close()
