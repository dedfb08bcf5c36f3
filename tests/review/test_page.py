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

from support.batch import SITE, run_tool, tool_env, write_picture
from support.browser import ActionChains, Browser, By, Keys, ScrollOrigin, Select
from support.review import ReviewServer, add_reviewer, inspect_site, summary  # noqa: F401  (a fixture)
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

    def forget_message(self):
        """Hides what the message line says now: what it says next is new."""
        self.driver.execute_script("document.getElementById('message').hidden = true")

    def wait_for_message(self, words):
        """The message line once it says `words`."""
        self.browser.wait_for_script(
            "const m = document.getElementById('message'); return !m.hidden && m.textContent.includes(arguments[0])",
            words, message="the page never said %r; it says %r" % (words, self.browser.find("#message").text))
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
        assert browser.find("#progress-text").text == "%d photographs, 0 of %d signed off, 0 of %d boxes decided" % (
            len(listed), len(listed), sum(p["total"] for p in listed.values()))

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

        # A accepts, and the next undecided box is selected; the photograph is in progress
        assert browser.find("#photograph-state").text == "not started"
        browser.press("a")
        page.wait_for_box(first["id"], "accepted")
        page.wait_for_selected(second["id"])
        browser.wait_for_script("return document.getElementById('photograph-state').textContent === 'in progress'")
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
        page.wait_for_message("Undone")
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
        # the last undecided box the photograph stays, for E
        browser.press_with_shift(Keys.TAB)
        page.wait_for_selected(fourth["id"])
        page.drag_right_edge(fourth["id"], 40)
        page.wait_for_box(fourth["id"], "corrected")
        page.wait_for_message("E marks it done")
        assert page.shown_id() == switchboard
        moved = api.boxes(switchboard)[fourth["id"]]
        assert moved["verdict"] == "corrected" and moved["reviewed_label"] is None
        (l0, t0, r0, b0), (l1, t1, r1, b1) = fourth["box"], moved["reviewed_box"]
        assert (l1, t1, b1) == pytest.approx((l0, t0, b0), abs=0.5)
        assert (r1 - r0) * scale == pytest.approx(40, abs=2)

        # Shift+A accepts every undecided box of the photograph shown, which stays
        yard = listed["yard.png"]["id"]
        page.show(yard)
        browser.press_with_shift("a")
        browser.wait_for_script("return [...document.querySelectorAll('#boxes-layer g.box')]"
                                ".every(g => g.dataset.verdict === 'accepted')")
        page.wait_for_message("E marks it done")
        assert page.shown_id() == yard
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
        assert stored_progress["done"] == 1
        browser.wait_for_script("return document.getElementById('progress-text').textContent === arguments[0]",
                                stored_progress["text"])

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
        page.wait_for_message("written into")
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
        ann.wait_for_message("give your name")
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
        assert "changed by ann" in bob.wait_for_message("Not changed")
        bob.wait_for_box(first["id"], "accepted")
        stored = api.boxes(switchboard)[first["id"]]
        assert (stored["verdict"], stored["reviewer"]) == ("accepted", "ann")

        # the same for the photograph: ann marks it done (boxes undecided: she
        # says so twice), bob's E on the old state is refused
        ann.driver.switch_to.window(windows["ann"])
        ann.show(switchboard)
        browser.press("e")
        browser.wait_for_script("return document.getElementById('confirm-done').open")
        browser.press("e")
        browser.wait_for_script("return location.hash !== '#/photographs/%d'" % switchboard)
        ann.driver.switch_to.window(windows["bob"])
        assert "done" not in browser.find("#photograph-state").text
        bob.forget_message()
        browser.press("e")
        browser.wait_for_script("return document.getElementById('confirm-done').open")
        browser.press(Keys.ENTER)
        assert "changed by ann" in bob.wait_for_message("Not changed")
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


def test_the_list_and_the_photograph_as_a_reviewer_sees_them(browser, seen, tmp_path):
    """Thumbnails in the list; each box drawn in its label's colour; zoom
    and pan. The
    screenshots go into TALVARO_REVIEW_SCREENSHOTS when that is set (the
    README's images)."""
    import cv2
    from talvaro_inspect.labels import LABEL_COLOURS

    with ReviewServer(seen, "--reviewer", "ann") as server, Api(server) as api:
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
            " [Number(g.dataset.id), g.classList.contains('earlier'), g.dataset.captionText])")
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


# -- a page that tells the truth --------------------------------------------

FAILED_PHOTOGRAPH = "broken.jpg"
# Names that a page showing them as they are would let hide, reorder or
# forge what is around them: a direction override, an escape sequence, a
# bell; shown escaped, as the sign-off report shows them.
ODD_NAMES = ("\u202egpj.exe.jpg", "esc \x1b[31mred\x07.jpg")
ODD_LABEL = "fan\u202e\x1b"
ODD_REVIEWER = "ann \u202eeve\u2066"
# A reviewer's name of 30 characters, with no room to break it.
LONG_NAME = "Bartholomew-Maximilian-Ostrows"
# Scores as a real detector's log writes them, one for each box in turn.
LOG_SCORES = ("0.8721565", "0.95123458", "0.7", "0.90000004", "0.41509998")
# A row of five breakers side by side: captions above each would overlap.
ROW_OF_BREAKERS = "row.jpg"


def write_row_of_breakers(path):
    import cv2
    from talvaro_dev import painting

    image = painting.canvas()
    for column in range(3, 8):
        painting.cell(image, "breaker", 6, column)
    assert cv2.imwrite(str(path), image)


def inspect_told_site(networks, folder, pictures, row_of_breakers=False):
    """The summary folder of a site of `pictures` (name below the site ->
    picture), a photograph that failed, and (row_of_breakers) a row of
    breakers; the scores of its log written as a real detector writes
    them, and the fan of ODD_NAMES[0] (if any) given the label ODD_LABEL,
    none of the networks'."""
    site, summary_dir = folder / "site", folder / "summary"
    for relative, name in pictures.items():
        write_picture(site / relative, name)
    if row_of_breakers:
        write_row_of_breakers(site / ROW_OF_BREAKERS)
    (site / FAILED_PHOTOGRAPH).write_bytes(b"not a photograph")
    done = run_tool("--networks", networks, "-r", "--summary", summary_dir, site)
    assert done.returncode == 1 and "1 failed" in done.stdout, done.stdout + done.stderr
    path = summary_dir / "summary.json"
    values = json.loads(path.read_text())
    scores = iter(LOG_SCORES * 100)
    for photograph in values["photographs"]:
        for detection in photograph.get("detections") or ():
            detection["score_text"] = next(scores)
            detection["score"] = float(detection["score_text"])
            if os.path.basename(photograph["path"]) == ODD_NAMES[0] and detection["label"] == "fan":
                detection["label"] = ODD_LABEL
    path.write_text(json.dumps(values))
    return summary_dir


@pytest.fixture(scope="module")
def told_batch(networks, tmp_path_factory):
    """A site with a photograph that failed, a row of breakers, names that
    must be shown escaped, a label of the log that is none of the
    networks', the log's scores as a real detector writes them."""
    return inspect_told_site(networks, tmp_path_factory.mktemp("told"),
                             dict(SITE, **{odd: "yard" for odd in ODD_NAMES}), row_of_breakers=True)


@pytest.fixture()
def told(told_batch, tmp_path):
    copy = tmp_path / "summary"
    shutil.copytree(told_batch, copy)
    return copy


@pytest.fixture()
def seen(networks, tmp_path):
    """The painted site, a photograph that failed, the log's scores as a
    real detector writes them: what the README's screenshots show."""
    return inspect_told_site(networks, tmp_path, SITE)


def inside(inner, outer, slack=0.5):
    return (inner["left"] >= outer["left"] - slack and inner["right"] <= outer["right"] + slack
            and inner["top"] >= outer["top"] - slack and inner["bottom"] <= outer["bottom"] + slack)


def apart(a, b):
    return a["right"] <= b["left"] or b["right"] <= a["left"] or a["bottom"] <= b["top"] or b["bottom"] <= a["top"]


def box_rows(page):
    """The rows of the list of boxes: their id, the rectangles of the row,
    of its label and score and of its verdict, and their texts."""
    return page.driver.execute_script(
        "const rect = (e) => e.getBoundingClientRect().toJSON();"
        "return [...document.querySelectorAll('#boxes > li')].map(li => ({id: Number(li.dataset.id),"
        " row: rect(li), what: rect(li.querySelector('.what')), verdict: rect(li.querySelector('.verdict')),"
        " whatText: li.querySelector('.what').textContent.trim(),"
        " verdictText: li.querySelector('.verdict').textContent}))")


def test_each_verdict_stays_in_the_row_of_its_box(browser, told):
    """A reviewer's name of 30 characters and the log's long scores: every
    row of the list holds its box's label, score and verdict, and no row
    runs into the next."""
    with ReviewServer(told, "--reviewer", LONG_NAME) as server, Api(server) as api:
        assert len(LONG_NAME) == 30
        panel = api.photographs()["room 2/panel.jpg"]["id"]
        boxes = api.shown(panel)["boxes"]
        page = Page(browser, server)
        page.open()
        page.show(panel)
        page.wait_for_selected(boxes[0]["id"])
        browser.press("a")
        page.wait_for_box(boxes[0]["id"], "accepted")
        browser.press("r")
        page.wait_for_box(boxes[1]["id"], "rejected")
        page.settle()
        rows = box_rows(page)
        assert [row["id"] for row in rows] == [box["id"] for box in boxes]
        for row, box, verdict in zip(rows, boxes, ("accepted by " + LONG_NAME, "rejected by " + LONG_NAME,
                                                   "undecided")):
            assert (row["whatText"], row["verdictText"]) == (box["label"] + " " + box["score_text"], verdict)
            assert inside(row["verdict"], row["row"]), row
            assert inside(row["what"], row["row"]), row
            assert apart(row["what"], row["verdict"]), row
        for above, below in zip(rows, rows[1:]):
            assert above["row"]["bottom"] <= below["row"]["top"] + 0.5, (above, below)


def captions(page):
    """The captions drawn over the photograph: the id of their box, whether
    it is the one of the box under the mouse, their rectangle on the screen
    and their text."""
    return page.driver.execute_script(
        "return [...document.querySelectorAll('#boxes-layer text')].map(t => {"
        " const owner = t.closest('[data-id]');"
        " return {id: Number(owner.dataset.id), hovered: Boolean(t.closest('.hovered')),"
        "  rect: t.getBoundingClientRect().toJSON(), text: t.textContent}; })")


def score_of(caption, box):
    """The score a caption gives its box, checked to be the one it gives
    after the label."""
    assert caption["text"].startswith(box["label"] + " "), caption
    return caption["text"][len(box["label"]) + 1:].split(" ")[0]


def test_captions_never_cover_each_other_and_c_shows_or_hides_them(browser, told):
    with ReviewServer(told, "--reviewer", "ann") as server, Api(server) as api:
        row = api.photographs()[ROW_OF_BREAKERS]["id"]
        boxes = {box["id"]: box for box in api.shown(row)["boxes"]}
        assert len(boxes) == 5 and {box["label"] for box in boxes.values()} == {"breaker"}
        page = Page(browser, server)
        page.open()
        page.show(row)
        page.settle()
        drawn = captions(page)
        for index, one in enumerate(drawn):
            for other in drawn[index + 1:]:
                assert apart(one["rect"], other["rect"]), (one, other)
        for caption in drawn:
            assert score_of(caption, boxes[caption["id"]]) == boxes[caption["id"]]["score_text"]
        # the selected box's caption is drawn; those left out are said to be,
        # and each shows, over everything, while the mouse is over its box
        selected = page.selected()
        assert selected in {caption["id"] for caption in drawn}
        left_out = set(boxes) - {caption["id"] for caption in drawn}
        assert left_out, "five captions side by side all fitted: the case shows nothing"
        assert browser.find("#captions-note").text.startswith("%d caption" % len(left_out))
        for box_id in left_out:
            outline, _ = page.screen_rect(box_id)
            ActionChains(page.driver).move_to_element(outline).perform()
            browser.wait_for_script("return [...document.querySelectorAll('#boxes-layer g.caption.hovered')]"
                                    ".some(c => c.dataset.id === arguments[0])", str(box_id))
            [hovered] = [caption for caption in captions(page) if caption["hovered"]]
            assert hovered["id"] == box_id and score_of(hovered, boxes[box_id]) == boxes[box_id]["score_text"]
            assert page.driver.execute_script(
                "const c = document.querySelector('#boxes-layer g.caption.hovered');"
                "return c === c.parentNode.lastElementChild")  # on top
        ActionChains(page.driver).move_to_element(browser.find("#photograph-name")).perform()
        browser.wait_for_script("return !document.querySelector('#boxes-layer g.caption.hovered')")

        # C hides every caption but the selected box's, and shows them again
        browser.press("c")
        assert [caption["id"] for caption in captions(page)] == [selected]
        browser.press("c")
        assert captions(page) == drawn


def test_scores_are_shown_as_the_log_gives_them_everywhere(browser, told):
    with ReviewServer(told, "--reviewer", "ann") as server, Api(server) as api:
        switchboard = api.photographs()["switchboard.jpg"]["id"]
        boxes = {box["id"]: box for box in api.shown(switchboard)["boxes"]}
        assert {box["score_text"] for box in boxes.values()} <= set(LOG_SCORES)
        page = Page(browser, server)
        page.open()
        page.show(switchboard)
        page.settle()
        browser.press("c")  # the selected box's caption only: each in turn
        for _ in boxes:
            browser.press(Keys.TAB)
            [caption] = captions(page)
            assert caption["id"] == page.selected()
            assert score_of(caption, boxes[caption["id"]]) == boxes[caption["id"]]["score_text"]
        assert {row["id"]: row["whatText"] for row in box_rows(page)} == {
            box_id: box["label"] + " " + box["score_text"] for box_id, box in boxes.items()}


def test_names_are_shown_visibly_escaped_as_the_signoff_shows_them(browser, told):
    """Photograph names with a direction override and control characters,
    a label of the log that is none of the networks', a reviewer's name
    with direction marks: the page shows each as the sign-off report does,
    every character that is not printable as an escape."""
    from talvaro_inspect.wording import printable

    with ReviewServer(told, "--reviewer", ODD_REVIEWER) as server, Api(server) as api:
        listed = api.photographs()
        odd = listed[ODD_NAMES[0]]["id"]
        assert ODD_LABEL in listed[ODD_NAMES[0]]["counts"]
        page = Page(browser, server)
        page.open()
        page.show_list()
        names = page.listed_names()
        for name in ODD_NAMES:
            assert printable(name) in names and printable(name) != name
        counts = page.driver.execute_script(
            "return document.querySelector('#photographs li.photograph[data-id=\"' + arguments[0] + '\"] .counts')"
            ".textContent", str(odd))
        assert printable(ODD_LABEL) + " 1" in counts
        assert browser.find("#reviewer-fixed").text == printable(ODD_REVIEWER)

        page.show(odd)
        assert browser.find("#photograph-name").text == printable(ODD_NAMES[0])
        assert page.driver.title.startswith(printable(ODD_NAMES[0]))
        box = next(b for b in api.shown(odd)["boxes"] if b["label"] == ODD_LABEL)
        while page.selected() != box["id"]:
            browser.press(Keys.TAB)
        browser.press("a")
        page.wait_for_box(box["id"], "accepted")
        page.settle()
        [row] = [row for row in box_rows(page) if row["id"] == box["id"]]
        assert row["whatText"] == printable(ODD_LABEL) + " " + box["score_text"]
        assert row["verdictText"] == "accepted by " + printable(ODD_REVIEWER)
        [caption] = [c for c in captions(page) if c["id"] == box["id"]]
        assert caption["text"].startswith(printable(ODD_LABEL) + " ")
        browser.press_with_shift("a")
        page.wait_for_message("E marks it done")
        browser.press("e")
        page.wait_for_message("Marked %s done" % printable(ODD_NAMES[0]))
        page.show(odd)
        assert browser.find("#photograph-state").text == "done (%s)" % printable(ODD_REVIEWER)
        for text in (browser.find("body").text, page.driver.title):
            assert not any(character in text for character in "\u202e\u2066\x1b\x07"), text


def test_the_page_escapes_every_character_as_the_signoff_does(browser, summary):
    """The page's escapes, character by character, against the sign-off's
    (talvaro_inspect.wording.printable): every character below U+3000 and a
    few past it that Python's Unicode knows (a newer Unicode in the browser
    may know characters that Python's does not)."""
    import unicodedata

    from talvaro_inspect.wording import printable

    characters = [chr(code) for code in list(range(0x3000)) + [0xfeff, 0xfff9, 0xe000, 0xdcff, 0xd800, 0x1f600,
                                                                0xe0001, 0x10fffd]
                  if unicodedata.category(chr(code)) != "Cn"]
    with ReviewServer(summary, "--reviewer", "ann") as server:
        page = Page(browser, server)
        page.open()
        shown = page.driver.execute_async_script(
            "const [codes, done] = arguments;"
            "import('/static/escapes.js').then(({shown}) => done(codes.map(c => shown(String.fromCodePoint(c)))),"
            " (error) => done(String(error)))",
            [ord(c) for c in characters])
    wrong = [(hex(ord(c)), page_form, printable(c)) for c, page_form in zip(characters, shown)
             if page_form != printable(c)]
    assert not wrong, wrong[:20]


def test_the_command_line_and_the_page_count_the_same_photographs(browser, told, database):
    """Every photograph of the site counted once, the failed ones among
    them and said apart, in the same words on the command line and in the
    page's header; the list lists as many."""
    with server_of(told, database, "--reviewer", "ann") as server, Api(server) as api:
        listed = api.photographs()
        failed = [name for name, p in listed.items() if p["status"] == "failed"]
        assert failed == [FAILED_PHOTOGRAPH]
        boxes = sum(p["total"] for p in listed.values())
        said = "%d photographs (1 failed), 0 of %d signed off, 0 of %d boxes decided" % (
            len(listed), len(listed) - 1, boxes)
        assert server.stdout().startswith("Reviewing %s: open " % said)
        page = Page(browser, server)
        page.open()
        page.show_list()
        assert browser.find("#progress-text").text == said
        assert browser.find("#list-count").text == "%d listed" % len(listed)
        assert len(browser.find_all("#list-view li.photograph")) == len(listed)
        browser.find("#filter-needs-review").click()
        browser.wait_for_script("return document.getElementById('list-count').textContent === arguments[0]",
                                "%d of %d listed" % (len(listed) - 1, len(listed)))


def test_a_failed_photograph_stands_apart_and_says_why_it_has_nothing_to_review(browser, told):
    with ReviewServer(told, "--reviewer", "ann") as server, Api(server) as api:
        listed = api.photographs()
        failed = listed[FAILED_PHOTOGRAPH]
        page = Page(browser, server)
        page.open()
        page.show_list()
        # below the others, under a heading of its own, with its reason
        assert FAILED_PHOTOGRAPH not in [e.text for e in browser.find_all("#photographs li.photograph .name")]
        [item] = browser.find_all("#failed-section li.photograph")
        assert item.find_element(By.CSS_SELECTOR, ".name").text == FAILED_PHOTOGRAPH
        assert failed["failure"] in item.text and "nothing to review" in item.text
        assert "Failed in the batch (1)" in browser.find("#failed-section h2").text
        assert page.driver.execute_script(
            "const last = [...document.querySelectorAll('#photographs li.photograph')].pop();"
            "return last.getBoundingClientRect().bottom <= arguments[0].getBoundingClientRect().top", item)

        # it opens with its reason on the stage, and no button to mark it done
        item.find_element(By.CSS_SELECTOR, "a").click()
        page.wait_for_photograph(failed["id"])
        panel = browser.find("#failed-panel")
        assert panel.is_displayed() and failed["failure"] in panel.text and "nothing to review" in panel.text
        assert not browser.find("#done-button").is_displayed() and not browser.find("#image").is_displayed()

        # the keys that review say why they do nothing here, and change nothing
        before = api.shown(failed["id"])
        for keys in (("a",), ("r",), (Keys.DELETE,), ("1",), ("n",), (Keys.TAB,), ("e",)):
            page.forget_message()
            browser.press(*keys)
            said = page.wait_for_message("nothing to review")
            assert FAILED_PHOTOGRAPH in said and failed["failure"] in said and "Right and Left" in said
        page.forget_message()
        browser.press_with_shift("a")
        page.wait_for_message("nothing to review")
        assert not browser.find("#confirm-done").is_displayed()
        page.settle()
        assert api.shown(failed["id"]) == before
        # Right and Left still go on
        browser.press(Keys.ARROW_RIGHT if before["previous"] is None else Keys.ARROW_LEFT)
        page.wait_for_photograph(before["next"] if before["previous"] is None else before["previous"])
        assert not browser.find("#failed-panel").is_displayed()


def test_e_marks_the_photograph_shown_done_and_the_bar_counts_what_is_signed_off(browser, summary, database):
    """After the last decision, and after Shift+A, the page stays on the
    photograph and says that E marks it done; E does, then goes on. E with
    boxes undecided asks first; marked done so, the photograph is not
    counted as signed off."""
    with server_of(summary, database, "--reviewer", "ann") as server, Api(server) as api:
        listed = api.photographs()
        switchboard, yard, panel = (listed[name]["id"] for name in ("switchboard.jpg", "yard.png", "room 2/panel.jpg"))
        page = Page(browser, server)
        page.open()

        def bar():
            page.settle()
            return (browser.find("#progress-text").text.split(", ")[1],
                    page.driver.execute_script("return document.getElementById('progress').getAttribute('aria-valuenow')"))

        def state(photograph_id):
            shown = api.shown(photograph_id)["photograph"]
            return shown["state"], shown["done_by"]

        to_review = len(listed)
        share = lambda signed: str(round(100 * signed / to_review))  # noqa: E731

        # every box decided, one key at a time: the photograph stays, unmarked
        page.show(switchboard)
        boxes = api.shown(switchboard)["boxes"]
        for box in boxes:
            page.wait_for_selected(box["id"])
            browser.press("a")
            page.wait_for_box(box["id"], "accepted")
        said = page.wait_for_message("E marks it done")
        assert "Every box of this photograph is decided" in said
        assert page.shown_id() == switchboard and state(switchboard) == ("in progress", None)
        assert bar() == ("0 of %d signed off" % to_review, "0")
        # E marks it done, then the next photograph that needs review
        needing = api.shown(switchboard)["next_needing_review"]
        browser.press("e")
        page.wait_for_photograph(needing)
        assert state(switchboard) == ("done", "ann")
        page.wait_for_message("Marked switchboard.jpg done: signed off")
        assert bar() == ("1 of %d signed off" % to_review, share(1))

        # Shift+A: every box accepted, the photograph stays, for E
        page.show(yard)
        browser.press_with_shift("a")
        browser.wait_for_script("return [...document.querySelectorAll('#boxes-layer g.box')]"
                                ".every(g => g.dataset.verdict === 'accepted')")
        page.wait_for_message("E marks it done")
        assert page.shown_id() == yard and state(yard) == ("in progress", None)
        browser.press("e")
        browser.wait_for_script("return location.hash !== '#/photographs/%d'" % yard)
        assert state(yard) == ("done", "ann")
        assert bar() == ("2 of %d signed off" % to_review, share(2))

        # E with boxes undecided asks first: Esc keeps the photograph as it was
        page.show(panel)
        first = api.shown(panel)["boxes"][0]
        page.wait_for_selected(first["id"])
        browser.press("a")
        page.wait_for_box(first["id"], "accepted")
        browser.press("e")
        browser.wait_for_script("return document.getElementById('confirm-done').open")
        assert browser.find("#confirm-done-text").text.startswith("2 boxes are still undecided")
        browser.press(Keys.ESCAPE)
        browser.wait_for_script("return !document.getElementById('confirm-done').open")
        page.wait_for_message("Not marked done")
        page.settle()
        assert page.shown_id() == panel and state(panel) == ("in progress", None)
        # E again, then E (or Enter) in the question: marked done, not signed off
        browser.press("e")
        browser.wait_for_script("return document.getElementById('confirm-done').open")
        browser.press("e")
        browser.wait_for_script("return location.hash !== '#/photographs/%d'" % panel)
        assert state(panel) == ("done", "ann")
        page.wait_for_message("with 2 boxes undecided")
        assert bar() == ("2 of %d signed off" % to_review, share(2))
        assert api.client.get("/api/site").json()["progress"]["done"] == 2


# Put first on talvaro-review's PYTHONPATH: the networks' labels three more
# (see its sitecustomize.py).
MORE_LABELS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support", "more_labels")


def test_the_labels_their_colours_and_their_keys_are_the_servers(browser, summary):
    """A server whose networks have nine labels: keys 1 to 9 relabel to
    them in its order, N and a key draws one, each drawn in its colour, and
    the list of keys and the filters name them all."""
    env = tool_env(PYTHONPATH=os.pathsep.join([MORE_LABELS, tool_env()["PYTHONPATH"]]))
    with ReviewServer(summary, "--reviewer", "ann", env=env) as server, Api(server) as api:
        site = api.client.get("/api/site").json()
        labels, colours = site["labels"], site["colours"]
        assert labels == list(LABELS) + ["cable", "meter", "isolator"]
        switchboard = api.photographs()["switchboard.jpg"]["id"]
        page = Page(browser, server)
        page.open()
        page.show_list()
        assert [o.get_attribute("value") for o in browser.find_all("#filter-label option")] == [""] + labels
        page.show(switchboard)

        browser.press("?")
        browser.wait_for_script("return document.getElementById('help').open")
        keys = browser.find("#help").text
        assert "1 \u2013 9" in keys
        assert ", ".join("%d %s" % (number, label) for number, label in enumerate(labels, 1)) in keys
        browser.press("?")
        browser.wait_for_script("return !document.getElementById('help').open")

        for number, box in zip((7, 8, 9, 1), api.shown(switchboard)["boxes"]):
            label = labels[number - 1]
            page.wait_for_selected(box["id"])
            browser.press(str(number))
            page.wait_for_box(box["id"], "corrected" if label != box["label"] else "accepted", label)
            outline, _ = page.screen_rect(box["id"])
            assert outline.get_attribute("stroke") == colours[label]
            assert api.boxes(switchboard)[box["id"]]["reviewed_label"] == (label if label != box["label"] else None)

        browser.press("n", "9")
        assert "drawing a isolator box" in browser.find("#mode").text and "1\u20139" in browser.find("#mode").text
        page.drag_on_stage((-100, 100), (60, 40))
        browser.wait_for_script("return document.querySelector('#boxes-layer g.box[data-origin=\"added\"]')")
        [added] = [b for b in api.shown(switchboard)["boxes"] if b["origin"] == "added"]
        assert added["label"] == "isolator"


def test_each_reviewer_reviews_as_their_own_token_says(browser, summary):
    """A server with a reviewers file, each reviewer in a browser of their
    own that opened the address with their token: the token becomes a
    cookie the page cannot read and leaves the address, the page names the
    reviewer (escaped), every change is named after them, a change made on
    the other's is refused with who made it, and Z takes back only one's
    own."""
    reviewers, bob = summary.parent / "reviewers", "bob \u202eeve"
    tokens = {"ann": add_reviewer(summary, reviewers, "ann"), bob: add_reviewer(summary, reviewers, bob)}
    with ReviewServer(summary, "--reviewers", reviewers) as server, Browser() as second, Api(server) as api:
        api.client.headers["authorization"] = "Bearer " + tokens["ann"]
        switchboard = api.photographs()["switchboard.jpg"]["id"]
        first = api.shown(switchboard)["boxes"][0]["id"]
        pages = {}
        for name, opened in (("ann", browser), (bob, second)):
            page = pages[name] = Page(opened, server)
            page.open(server.url + "/?token=" + tokens[name])
            assert page.driver.current_url == server.url + "/"
            (cookie,) = page.driver.get_cookies()
            assert (cookie["value"], cookie["httpOnly"], cookie["sameSite"]) == (tokens[name], True, "Strict")
            assert page.driver.execute_script("return document.cookie") == ""
            assert opened.find("#reviewer-fixed").text == name.replace("\u202e", "\\u202e")
            assert not opened.find("#reviewer-name").is_displayed()
            page.show(switchboard)
            page.wait_for_selected(first)

        browser.press("a")
        pages["ann"].wait_for_box(first, "accepted")
        assert api.boxes(switchboard)[first]["reviewer"] == "ann"

        # bob's page still shows the box undecided: his rejection is refused, saying who changed it
        second.press("r")
        said = pages[bob].wait_for_message("Not changed")
        assert said.startswith("Not changed: changed by ann at ") and "since you saw it" in said
        pages[bob].wait_for_box(first, "accepted")
        pages[bob].forget_message()
        second.press("z")
        pages[bob].wait_for_message("Nothing of yours to undo")
        assert api.boxes(switchboard)[first]["verdict"] == "accepted"

        # on what is stored now his rejection is his, shown escaped on ann's page
        pages[bob].wait_for_selected(first)
        second.press("r")
        pages[bob].wait_for_box(first, "rejected")
        assert api.boxes(switchboard)[first]["reviewer"] == bob
        browser.driver.refresh()
        pages["ann"].wait_for_photograph(switchboard)
        pages["ann"].wait_for_box(first, "rejected")
        row = browser.find('#boxes > li[data-id="%d"] .verdict' % first).text
        assert row == "rejected by bob \\u202eeve"

        # Z takes back bob's change, never ann's
        pages[bob].forget_message()
        second.press("z")
        pages[bob].wait_for_message("Undone: your last change")
        pages[bob].wait_for_box(first, "accepted")
        changes = api.client.get("/api/boxes/%d/history" % first).json()["changes"]
        assert [(c["reviewer"], c["action"]) for c in changes] == [("ann", "accept"), (bob, "reject"), (bob, "undo")]


def test_a_change_the_database_cannot_store_is_said_not_stored(browser, summary):
    """The PostgreSQL server stopped under a running talvaro-review (a
    server of the test's own): the reviewer's decision is answered 503, the
    page says that it was not stored and why, and shows the box and the bar
    as they are stored."""
    from talvaro_dev import postgres

    why = postgres.unavailable()
    if why:
        pytest.skip(why)
    with postgres.PostgresServer(postgres.FAST) as database:
        url = database.create_database("review_stopped")
        with server_of(summary, url, "--reviewer", "ann") as server, Api(server) as api:
            switchboard = api.photographs()["switchboard.jpg"]["id"]
            first = api.shown(switchboard)["boxes"][0]
            page = Page(browser, server)
            page.open(server.opened + "#/photographs/%d" % switchboard)
            page.wait_for_photograph(switchboard)
            page.wait_for_selected(first["id"])
            bar = browser.find("#progress-text").text
            database.stop()
            browser.press("a")
            said = page.wait_for_message("not stored")
            assert said.startswith("the change was not stored: the review's database %s cannot be reached: " % url)
            assert browser.find("#message").get_attribute("class") == "error"
            page.settle()
            assert page.boxes()[first["id"]] == ("undecided", first["label"])
            assert browser.find("#progress-text").text == bar
