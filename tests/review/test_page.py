"""The review page in headless Chromium, driven by keyboard and mouse as a
reviewer drives it, against talvaro-review on a site inspected by the tool:
every change shows on the page and is in the store when made, a server
killed with SIGKILL shows after a restart exactly what was stored, a
change made on what another window changed since is refused and the page
says why, and names from the site are text, never markup; the list with its
thumbnails, videos and filters; boxes in their labels' colours, zoom and
pan. The review itself on SQLite and on PostgreSQL."""

import json
import os
import re
import shutil
import signal
import urllib.parse

import pytest

from support.batch import SITE, run_tool, write_picture
from support.browser import ActionChains, Keys, ScrollOrigin, Select
from support.review import ReviewServer, inspect_site, summary  # noqa: F401  (a fixture)
from support.videos import SCENES, write_video
from talvaro_inspect.labels import LABELS
from talvaro_inspect.review.app import STATIC

MARKUP_NAMES = ("<script>alert(1)</script>.jpg", "<img src=x onerror=document.body.dataset.owned=1>.jpg")
PICTURES = dict(SITE, **{name: "wall" for name in MARKUP_NAMES})
# Where the screenshots of the README go when this is set (an existing folder).
SCREENSHOTS = os.environ.get("TALVARO_REVIEW_SCREENSHOTS")


@pytest.fixture(scope="module")
def batch(networks, tmp_path_factory):
    return inspect_site(networks, tmp_path_factory.mktemp("batch"), PICTURES)


def server_of(summary, database, *args):
    return ReviewServer(summary, *args, *(("--database", database) if database else ()))


class Page:
    """The review page in one browser window, with what it shows read from
    its elements (the data-* attributes the page keeps on them)."""

    def __init__(self, browser, server):
        self.browser, self.server, self.driver = browser, server, browser.driver

    def open(self, address=None):
        self.driver.get(address or self.server.opened)
        self.browser.wait_for_script("return document.body.dataset.ready === '1'")

    def show_list(self):
        self.driver.execute_script("location.hash = '#/'")
        self.settle()
        self.browser.wait_for_script("return !document.getElementById('list-view').hidden"
                                     " && document.querySelectorAll('#photographs li.photograph').length > 0")

    def settle(self):
        """Waits for the page to have no request on its way."""
        self.browser.wait_for_script("return document.body.dataset.pending === '0'")

    def listed_names(self):
        return [e.text for e in self.browser.find_all("#photographs li.photograph .name")]

    def show(self, photograph_id):
        self.driver.execute_script("location.hash = arguments[0]", "#/photographs/%d" % photograph_id)
        self.wait_for_photograph(photograph_id)

    def wait_for_photograph(self, photograph_id):
        self.browser.wait_for_script(
            "const view = document.getElementById('photograph-view');"
            "return !view.hidden && view.dataset.id === arguments[0]"
            " && document.getElementById('image').complete", str(photograph_id),
            message="the page never showed photograph %d" % photograph_id)

    def shown_id(self):
        return int(self.browser.find("#photograph-view").get_attribute("data-id"))

    def boxes(self):
        """{box id: (verdict, label)} as drawn over the photograph."""
        return {int(k): tuple(v) for k, v in self.driver.execute_script(
            "return [...document.querySelectorAll('#boxes-layer g.box')]"
            ".map(g => [g.dataset.id, [g.dataset.verdict, g.dataset.label]])")}

    def selected(self):
        return self.driver.execute_script(
            "const g = document.querySelector('#boxes-layer g.box.selected'); return g && Number(g.dataset.id)")

    def wait_for_box(self, box_id, verdict, label=None):
        self.browser.wait_for_script(
            "const g = document.querySelector('#boxes-layer g.box[data-id=\"' + arguments[0] + '\"]');"
            "return g && g.dataset.verdict === arguments[1]"
            " && (arguments[2] === null || g.dataset.label === arguments[2])",
            str(box_id), verdict, label, message="box %d never showed as %s %s" % (box_id, verdict, label or ""))

    def wait_for_selected(self, box_id):
        self.browser.wait_for_script(
            "const g = document.querySelector('#boxes-layer g.box.selected');"
            "return g && g.dataset.id === arguments[0]",
            str(box_id), message="box %d was never selected" % box_id)

    def message(self):
        self.browser.wait_for_script("return !document.getElementById('message').hidden")
        return self.browser.find("#message").text

    def screen_rect(self, box_id):
        """The selected box's outline on the screen: left, top, width, height."""
        outline = self.browser.find('#boxes-layer g.box[data-id="%d"] rect.outline' % box_id)
        return outline, self.driver.execute_script("return arguments[0].getBoundingClientRect().toJSON()", outline)

    def drag_right_edge(self, box_id, by):
        outline, rect = self.screen_rect(box_id)
        # Selenium's offsets are from the element's centre
        (ActionChains(self.driver).move_to_element_with_offset(outline, int(rect["width"] / 2), 0)
         .click_and_hold().move_by_offset(by // 2, 0).move_by_offset(by - by // 2, 0).release().perform())

    def drag_on_stage(self, start, by):
        """A drag over the photograph from `start` (screen pixels from the
        stage's centre)."""
        stage = self.browser.find("#stage")
        (ActionChains(self.driver).move_to_element_with_offset(stage, *start).click_and_hold()
         .move_by_offset(by[0] // 2, by[1] // 2).move_by_offset(by[0] - by[0] // 2, by[1] - by[1] // 2)
         .release().perform())

    def image_rect(self):
        return self.driver.execute_script("return document.getElementById('image').getBoundingClientRect().toJSON()")

    def photograph_point(self, element, dx, dy):
        """The point of the photograph (in its pixels) shown at (dx, dy)
        from the centre of `element`."""
        rect = self.driver.execute_script("return arguments[0].getBoundingClientRect().toJSON()", element)
        image, scale = self.image_rect(), self.scale()
        return ((rect["left"] + rect["width"] / 2 + dx - image["left"]) / scale,
                (rect["top"] + rect["height"] / 2 + dy - image["top"]) / scale)

    def scale(self):
        """Screen pixels per pixel of the photograph."""
        return self.driver.execute_script(
            "return document.getElementById('image').getBoundingClientRect().width"
            " / document.getElementById('boxes-layer').viewBox.baseVal.width")


class Api:
    def __init__(self, server):
        self.client = server.client()

    def photographs(self):
        return {p["name"]: p for p in self.client.get("/api/photographs").json()["photographs"]}

    def shown(self, photograph_id):
        return self.client.get("/api/photographs/%d" % photograph_id).json()

    def boxes(self, photograph_id):
        return {b["id"]: b for b in self.shown(photograph_id)["boxes"]}

    def close(self):
        self.client.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def other_label(label):
    return next(other for other in LABELS if other != label)


def key_of(label):
    return str(LABELS.index(label) + 1)


def test_a_review_by_keyboard_and_mouse_is_stored_and_outlives_a_kill(browser, summary, database, tmp_path):
    server = server_of(summary, database, "--reviewer", "ann")
    api = Api(server)
    try:
        page = Page(browser, server)
        page.open()
        page.show_list()
        listed = api.photographs()
        assert sorted(page.listed_names()) == sorted(listed)
        progress = browser.find("#progress-text").text
        assert progress.startswith("0 of %d photographs done" % len(listed))

        switchboard = listed["switchboard.jpg"]["id"]
        first, second, third, fourth = api.shown(switchboard)["boxes"]
        browser.find('#photographs li.photograph[data-id="%d"] a' % switchboard).click()
        page.wait_for_photograph(switchboard)
        assert page.boxes() == {b["id"]: ("undecided", b["label"]) for b in (first, second, third, fourth)}
        page.wait_for_selected(first["id"])

        # Right and Left: the next and the previous photograph of the list
        neighbours = api.shown(switchboard)
        assert None not in (neighbours["previous"], neighbours["next"])
        for key, there in ((Keys.ARROW_RIGHT, neighbours["next"]), (Keys.ARROW_LEFT, switchboard),
                           (Keys.ARROW_LEFT, neighbours["previous"]), (Keys.ARROW_RIGHT, switchboard)):
            browser.press(key)
            page.wait_for_photograph(there)
        page.wait_for_selected(first["id"])

        # A accepts, and the next undecided box is selected
        browser.press("a")
        page.wait_for_box(first["id"], "accepted")
        page.wait_for_selected(second["id"])
        assert api.boxes(switchboard)[first["id"]]["verdict"] == "accepted"
        assert api.boxes(switchboard)[first["id"]]["reviewer"] == "ann"

        # R rejects; a digit relabels: a correction of the label
        browser.press("r")
        page.wait_for_box(second["id"], "rejected")
        page.wait_for_selected(third["id"])
        relabelled = other_label(third["label"])
        browser.press(key_of(relabelled))
        page.wait_for_box(third["id"], "corrected", relabelled)
        stored = api.boxes(switchboard)
        assert stored[second["id"]]["verdict"] == "rejected"
        assert (stored[third["id"]]["verdict"], stored[third["id"]]["reviewed_label"]) == ("corrected", relabelled)
        assert stored[third["id"]]["label"] == third["label"]

        # Z takes the relabelling back, on the page and in the store
        browser.press("z")
        page.wait_for_box(third["id"], "undecided", third["label"])
        assert "Undone" in page.message()
        assert api.boxes(switchboard)[third["id"]]["verdict"] == "undecided"
        assert api.boxes(switchboard)[third["id"]]["reviewed_label"] is None
        page.wait_for_selected(third["id"])

        # Tab and Shift+Tab walk the boxes
        browser.press(Keys.TAB)
        page.wait_for_selected(fourth["id"])
        browser.press_with_shift(Keys.TAB)
        browser.press_with_shift(Keys.TAB)
        page.wait_for_selected(second["id"])
        browser.press(Keys.TAB)
        page.wait_for_selected(third["id"])
        browser.press(key_of(relabelled))
        page.wait_for_box(third["id"], "corrected", relabelled)
        page.wait_for_selected(fourth["id"])

        # N, a digit for the label, then a drag draws a missing box where the drag went
        scale = page.scale()
        browser.press("n", key_of("transformer"))
        page.drag_on_stage((-100, 100), (60, 40))
        browser.wait_for_script("return document.querySelectorAll('#boxes-layer g.box').length === 5")
        added = [b for b in api.shown(switchboard)["boxes"] if b["origin"] == "added"]
        assert len(added) == 1 and added[0]["label"] == "transformer"
        left, top, right, bottom = added[0]["box"]
        assert (right - left) * scale == pytest.approx(60, abs=2)
        assert (bottom - top) * scale == pytest.approx(40, abs=2)
        page.wait_for_selected(added[0]["id"])

        # dragging the right edge of the selected box corrects its box; after
        # the last undecided box, the next photograph that needs review
        browser.press_with_shift(Keys.TAB)
        page.wait_for_selected(fourth["id"])
        needing = api.shown(switchboard)["next_needing_review"]
        page.drag_right_edge(fourth["id"], 40)
        page.wait_for_photograph(needing)
        moved = api.boxes(switchboard)[fourth["id"]]
        assert moved["verdict"] == "corrected" and moved["reviewed_label"] is None
        (l0, t0, r0, b0), (l1, t1, r1, b1) = fourth["box"], moved["reviewed_box"]
        assert (l1, t1, b1) == pytest.approx((l0, t0, b0), abs=0.5)
        assert (r1 - r0) * scale == pytest.approx(40, abs=2)

        # Shift+A accepts every undecided box of the photograph shown
        yard = listed["yard.png"]["id"]
        page.show(yard)
        browser.press_with_shift("a")
        browser.wait_for_script("return location.hash !== '#/photographs/%d'" % yard)
        assert {(b["verdict"], b["reviewer"]) for b in api.shown(yard)["boxes"]} == {("accepted", "ann")}

        # E marks the photograph done
        page.show(switchboard)
        browser.press("e")
        browser.wait_for_script("return location.hash !== '#/photographs/%d'" % switchboard)
        assert api.shown(switchboard)["photograph"]["state"] == "done"
        assert api.shown(switchboard)["photograph"]["done_by"] == "ann"

        # the progress bar says what the store says
        page.show_list()
        stored_progress = api.shown(switchboard)["progress"]
        browser.wait_for_script("return document.getElementById('progress-text').textContent.startsWith(arguments[0])",
                                "%(done)d of %(photographs)d photographs done, %(decided)d of %(boxes)d boxes decided"
                                % stored_progress)

        before = {p: api.shown(p)["boxes"] for p in (switchboard, yard)}
        states = {name: p["state"] for name, p in api.photographs().items()}
        api.close()

        # killed at once, started again: the page shows what was stored
        server.kill()
        server.restart()
        api = Api(server)
        page.show(switchboard)
        page.driver.refresh()
        page.wait_for_photograph(switchboard)
        assert {p: api.shown(p)["boxes"] for p in (switchboard, yard)} == before
        assert page.boxes() == {b["id"]: (b["verdict"], b["reviewed_label"] or b["label"]) for b in before[switchboard]}
        assert "done" in browser.find("#photograph-state").text
        page.show_list()
        shown_states = dict(page.driver.execute_script(
            "return [...document.querySelectorAll('#photographs li.photograph')]"
            ".map(li => [li.querySelector('.name').textContent, li.dataset.state])"))
        assert shown_states == states

        # the export from the page: the reviewed truth, without the rejected box
        browser.find("#export-button").click()
        assert "written into" in page.message()
        with open(os.path.join(str(summary), "reviewed", "coco", "annotations.json")) as file:
            coco = json.load(file)
        image = next(i["id"] for i in coco["images"] if i["file_name"].endswith("switchboard.jpg"))
        categories = {c["id"]: c["name"] for c in coco["categories"]}
        truth = sorted(categories[a["category_id"]] for a in coco["annotations"] if a["image_id"] == image)
        assert truth == sorted([first["label"], relabelled, fourth["label"], "transformer"])
    finally:
        api.close()
        server.close()


def test_a_change_made_on_what_another_window_changed_since_is_refused(browser, summary, database):
    server = server_of(summary, database)
    api = Api(server)
    try:
        switchboard = api.photographs()["switchboard.jpg"]["id"]
        first = api.shown(switchboard)["boxes"][0]
        address = server.opened + "#/photographs/%d" % switchboard
        ann = Page(browser, server)
        ann.open(address)
        ann.wait_for_photograph(switchboard)
        ann.wait_for_selected(first["id"])

        # the server has no reviewer: a change waits for a name, which the page keeps
        assert browser.find("#reviewer-name").is_displayed()
        browser.press("a")
        assert "give your name" in ann.message()
        assert api.boxes(switchboard)[first["id"]]["verdict"] == "undecided"
        browser.find("#reviewer-name").send_keys("ann", Keys.ENTER)
        ann.driver.refresh()
        ann.wait_for_photograph(switchboard)
        assert browser.find("#reviewer-name").get_attribute("value") == "ann"
        windows = {"ann": ann.driver.current_window_handle}

        # a second window shows the same box, undecided, for bob
        ann.driver.switch_to.new_window("window")
        windows["bob"] = ann.driver.current_window_handle
        bob = Page(browser, server)
        bob.open(address)
        bob.wait_for_photograph(switchboard)
        name = browser.find("#reviewer-name")
        name.clear()
        name.send_keys("bob", Keys.ENTER)
        bob.wait_for_box(first["id"], "undecided")

        ann.driver.switch_to.window(windows["ann"])
        browser.press("a")
        ann.wait_for_box(first["id"], "accepted")

        # bob's rejection was made on what ann changed since: refused, said, and shown as stored
        ann.driver.switch_to.window(windows["bob"])
        bob.wait_for_selected(first["id"])
        browser.press(Keys.DELETE)
        said = bob.message()
        assert "Not changed" in said and "changed by ann" in said
        bob.wait_for_box(first["id"], "accepted")
        stored = api.boxes(switchboard)[first["id"]]
        assert (stored["verdict"], stored["reviewer"]) == ("accepted", "ann")

        # the same for the photograph: ann marks it done, bob's E on the old state is refused
        ann.driver.switch_to.window(windows["ann"])
        ann.show(switchboard)
        browser.press("e")
        browser.wait_for_script("return location.hash !== '#/photographs/%d'" % switchboard)
        ann.driver.switch_to.window(windows["bob"])
        assert "done" not in browser.find("#photograph-state").text
        browser.press("e")
        said = bob.message()
        assert "Not changed" in said and "changed by ann" in said
        browser.wait_for_script("return document.getElementById('photograph-state').textContent.includes('done')")
        assert api.shown(switchboard)["photograph"]["done_by"] == "ann"
    finally:
        api.close()
        server.close()


def test_names_from_the_site_are_text_never_markup(browser, summary):
    with ReviewServer(summary, "--reviewer", "ann") as server:
        page = Page(browser, server)
        page.open()
        page.show_list()
        listed = page.listed_names()
        for name in MARKUP_NAMES:
            assert name in listed
        items = "#photographs li.photograph"
        assert not browser.find_all("#photographs script, #photographs img:not(.thumbnail)")
        with Api(server) as api:
            ids = {name: api.photographs()[name]["id"] for name in MARKUP_NAMES}
        for name, photograph_id in ids.items():
            page.show(photograph_id)
            assert browser.find("#photograph-name").text == name
            assert not browser.find_all("#photograph-bar script, #photograph-bar img")
            assert page.driver.title.startswith(name)
        assert browser.alert_text() is None
        assert page.driver.execute_script("return document.body.dataset.owned") is None

        # ? shows the keys, and hides them again
        browser.press("?")
        browser.wait_for_script("return document.getElementById('help').open")
        assert "Shift+A" in browser.find("#help").text
        browser.press("?")
        browser.wait_for_script("return !document.getElementById('help').open")
        assert len(browser.find_all(items)) == len(PICTURES)


def colour_near(image, x, y, bgr, reach=2, tolerance=40):
    """Whether a pixel within `reach` of (x, y) of the screenshot has the
    colour `bgr`."""
    x, y = int(round(x)), int(round(y))
    patch = image[max(y - reach, 0):y + reach + 1, max(x - reach, 0):x + reach + 1].astype(int)
    return bool((abs(patch - bgr).max(axis=2) <= tolerance).any())


def test_the_list_and_the_photograph_as_a_reviewer_sees_them(browser, summary, tmp_path):
    """Thumbnails in the list; each box drawn in its label's colour; zoom
    and pan. The
    screenshots go into TALVARO_REVIEW_SCREENSHOTS when that is set (the
    README's images)."""
    import cv2
    from talvaro_inspect.labels import LABEL_COLOURS

    with ReviewServer(summary, "--reviewer", "ann") as server, Api(server) as api:
        switchboard = api.photographs()["switchboard.jpg"]["id"]
        first, second, third, _ = api.shown(switchboard)["boxes"]
        for box, change in ((first, {"verdict": "accepted"}), (second, {"verdict": "rejected"}),
                            (third, {"verdict": "corrected", "label": other_label(third["label"])})):
            assert api.client.post("/api/boxes/%d" % box["id"], json=dict(change, version=box["version"])).is_success
        assert api.client.post("/api/photographs/%d/boxes" % switchboard,
                               json={"label": "fan", "box": [300, 40, 380, 110]}).is_success
        page = Page(browser, server)
        page.open()
        page.show_list()
        browser.wait_for_script("return [...document.querySelectorAll('#photographs img.thumbnail')]"
                                ".every(img => img.complete && img.naturalWidth > 0)",
                                message="a thumbnail of the list did not load")
        shots = {"list": tmp_path / "review-list.png", "photograph": tmp_path / "review-photograph.png"}
        page.driver.save_screenshot(str(shots["list"]))

        page.show(switchboard)
        page.settle()
        page.driver.save_screenshot(str(shots["photograph"]))
        shown_boxes = api.shown(switchboard)["boxes"]
        image = cv2.imread(str(shots["photograph"]))
        assert image is not None
        for box in api.shown(switchboard)["boxes"]:
            if box["verdict"] == "rejected" or box["id"] == page.selected():
                continue  # drawn faint, or with the selection's halo
            _, rect = page.screen_rect(box["id"])
            label = box["reviewed_label"] or box["label"]
            middle = rect["top"] + rect["height"] / 2
            assert colour_near(image, rect["left"], middle, LABEL_COLOURS[label]) or \
                colour_near(image, rect["right"], middle, LABEL_COLOURS[label]), (label, rect)

        # + and - zoom about the middle, 0 fits again; the wheel zooms about the
        # point under the mouse, which stays where it was
        fitted = page.scale()
        browser.press("+")
        assert page.scale() == pytest.approx(fitted * 1.25, rel=1e-3)
        browser.press("-", "-")
        assert page.scale() == pytest.approx(fitted / 1.25, rel=1e-3)
        browser.press("0")
        assert page.scale() == pytest.approx(fitted, rel=1e-3)
        stage = browser.find("#stage")
        before, width = page.photograph_point(stage, 100, 50), page.image_rect()["width"]
        ActionChains(page.driver).scroll_from_origin(ScrollOrigin.from_element(stage, 100, 50), 0, -120).perform()
        browser.wait_for_script("return document.getElementById('image').getBoundingClientRect().width"
                                " > arguments[0] * 1.1", width)
        assert page.scale() > fitted
        assert page.photograph_point(stage, 100, 50) == pytest.approx(before, abs=1)

        # a drag on empty space pans by as much as the mouse moved
        start = page.image_rect()
        page.drag_on_stage((-(stage.size["width"] // 2) + 5, 0), (60, 30))
        moved = page.image_rect()
        assert (moved["left"] - start["left"], moved["top"] - start["top"]) == pytest.approx((60, 30), abs=1)

        # Space held, a drag over the selected box's edge pans too
        selected = page.selected()
        outline, rect = page.screen_rect(selected)
        start = page.image_rect()
        (ActionChains(page.driver).key_down(Keys.SPACE).move_to_element_with_offset(outline, int(rect["width"] / 2), 0)
         .click_and_hold().move_by_offset(20, 10).move_by_offset(20, 10).release().key_up(Keys.SPACE).perform())
        moved = page.image_rect()
        assert (moved["left"] - start["left"], moved["top"] - start["top"]) == pytest.approx((40, 20), abs=1)
        assert page.selected() == selected
        page.settle()
        assert api.shown(switchboard)["boxes"] == shown_boxes  # nothing changed by zooming and panning

        if SCREENSHOTS:
            for name, shot in shots.items():
                shutil.copyfile(shot, os.path.join(SCREENSHOTS, shot.name))


@pytest.fixture()
def walk(networks, tmp_path):
    """The summary of a site of a photograph and a video walk-through
    (a frame a second)."""
    site, summary = tmp_path / "walk", tmp_path / "summary"
    write_picture(site / "switchboard.jpg", "switchboard")
    write_video(site / "walk.avi", "MJPG")
    done = run_tool("--networks", networks, "--summary", summary, site)
    assert done.returncode == 0, done.stderr
    return summary


def test_frames_are_listed_under_their_video_and_the_filters_narrow_the_list(browser, walk):
    with ReviewServer(walk, "--reviewer", "ann") as server, Api(server) as api:
        listed = api.client.get("/api/photographs").json()["photographs"]
        frames = [p for p in listed if p["video"]]
        assert len(frames) == len(SCENES)
        page = Page(browser, server)
        page.open()
        page.show_list()
        groups = page.driver.execute_script(
            "return [...document.querySelectorAll('#photographs > li.video')].map(li =>"
            " [li.querySelector('h3').textContent,"
            "  [...li.querySelectorAll('li.photograph')].map(p => Number(p.dataset.id))])")
        assert groups == [["walk.avi", [p["id"] for p in frames]]]
        alone = page.driver.execute_script(
            "return [...document.querySelectorAll('#photographs > li.photograph')].map(p => Number(p.dataset.id))")
        assert alone == [p["id"] for p in listed if not p["video"]]

        def shown():
            page.settle()
            return {int(i) for i in page.driver.execute_script(
                "return [...document.querySelectorAll('#photographs li.photograph')].map(p => p.dataset.id)")}

        # a photograph done (nothing undecided) no longer needs review
        done = next(p for p in listed if not p["total"])
        assert api.client.post("/api/photographs/%d/done" % done["id"],
                               json={"version": api.shown(done["id"])["photograph"]["version"]}).is_success
        browser.find("#filter-needs-review").click()
        browser.wait_for_script("return !document.querySelector('#photographs li.photograph[data-id=\"%d\"]')"
                                % done["id"])
        assert shown() == {p["id"] for p in listed} - {done["id"]}
        browser.find("#filter-needs-review").click()

        # a label: the photographs with a box of it
        Select(browser.find("#filter-label")).select_by_value("transformer")
        with_label = {p["id"] for p in listed if p["counts"].get("transformer")}
        assert with_label and with_label != {p["id"] for p in listed}
        browser.wait_for_script("return document.querySelectorAll('#photographs li.photograph').length"
                                " === arguments[0]", len(with_label))
        assert shown() == with_label
        Select(browser.find("#filter-label")).select_by_value("")

        # a reviewer: the photographs that reviewer changed
        browser.find("#filter-reviewer").send_keys("ann")
        browser.wait_for_script("return document.querySelectorAll('#photographs li.photograph').length === 1")
        assert shown() == {done["id"]}


def test_boxes_decided_on_the_earlier_predictions_are_marked(browser, walk, other_networks):
    """The site inspected again by other networks: what the reviewer had
    decided stays, drawn as made on the earlier predictions."""
    server = ReviewServer(walk, "--reviewer", "ann")
    try:
        with Api(server) as api:
            switchboard = api.photographs()["switchboard.jpg"]["id"]
            box = api.shown(switchboard)["boxes"][0]
            assert api.client.post("/api/boxes/%d" % box["id"],
                                   json={"version": box["version"], "verdict": "accepted"}).is_success
        server.kill(signal.SIGTERM)
        again = run_tool("--networks", other_networks, "--summary", walk, walk.parent / "walk")
        assert again.returncode == 0, again.stderr
        server.restart()
        with Api(server) as api:
            boxes = api.shown(switchboard)["boxes"]
        earlier = {b["id"] for b in boxes if b["earlier"]}
        assert box["id"] in earlier and len(earlier) < len(boxes)
        page = Page(browser, server)
        page.open()
        page.show(switchboard)
        marked = page.driver.execute_script(
            "return [...document.querySelectorAll('#boxes-layer g.box')].map(g =>"
            " [Number(g.dataset.id), g.classList.contains('earlier'), g.querySelector('text').textContent])")
        assert {i for i, is_earlier, _ in marked if is_earlier} == earlier
        assert all(text.endswith("earlier") == (i in earlier) for i, _, text in marked)
    finally:
        server.close()


# The specifier of a module's static import (or export ... from), or of a
# bare import.
IMPORTED = re.compile(r"""^\s*(?:(?:import|export)\b[^;"'()]*?\bfrom|import)\s*["']([^"']+)["']""", re.M)


def test_the_page_is_plain_modules_that_the_server_serves_as_javascript(summary):
    """The page's script is ES modules by concern, each importing the
    others beside it on the server, and nothing from elsewhere; every one
    of them is served as JavaScript and is part of the page."""
    with ReviewServer(summary) as server, server.client() as api:
        page = api.get("/")
        entries = re.findall(r'<script\b[^>]*\bsrc="([^"]+)"', page.text)
        assert entries == ["/static/review.js"] and '<script type="module"' in page.text
        reached, waiting = set(), list(entries)
        while waiting:
            url = waiting.pop()
            if url in reached:
                continue
            reached.add(url)
            answer = api.get(url)
            assert answer.status_code == 200, url
            assert answer.headers["content-type"].split(";")[0] == "text/javascript", url
            assert "import(" not in answer.text, url  # no module loaded later, from wherever
            for specifier in IMPORTED.findall(answer.text):
                assert re.fullmatch(r"\./[a-z]+\.js", specifier), (url, specifier)
                waiting.append(urllib.parse.urljoin(url, specifier))
        assert reached == {"/static/" + name for name in os.listdir(STATIC) if name.endswith(".js")}
        assert len(reached) > 5
