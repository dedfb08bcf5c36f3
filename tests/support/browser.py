"""Headless Chromium driven through Selenium (Debian's python3-selenium and
chromium-driver), for the review page: a fresh profile for every browser,
nothing fetched from the network, waits that allow a busy machine."""

import contextlib
import os
import shutil
import tempfile

import pytest
from selenium import webdriver
from selenium.common.exceptions import NoAlertPresentException, TimeoutException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.actions.wheel_input import ScrollOrigin
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.select import Select
from selenium.webdriver.support.ui import WebDriverWait

CHROMEDRIVER = "/usr/bin/chromedriver"
# Seconds to wait for the page to show something: generous, for CI on two
# busy cores; a wait catches a page that never gets there, never a slow one.
WAIT_SECONDS = 30
WINDOW = (1280, 900)

__all__ = ["Browser", "browser", "By", "Keys", "ActionChains", "ScrollOrigin", "Select", "WAIT_SECONDS"]


def chromium():
    """The Chromium on PATH."""
    for name in ("chromium", "chromium-browser", "google-chrome"):
        found = shutil.which(name)
        if found:
            return found
    return None


def options(profile):
    chosen = webdriver.ChromeOptions()
    binary = chromium()
    if binary:
        chosen.binary_location = binary
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--disable-dev-shm-usage", "--hide-scrollbars", "--force-device-scale-factor=1",
                 "--user-data-dir=" + profile,
                 "--window-size=%d,%d" % WINDOW):
        chosen.add_argument(flag)
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        chosen.add_argument("--no-sandbox")  # Chromium's sandbox refuses to run as root
    chosen.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return chosen


class Browser:
    """One headless Chromium: `driver` is Selenium's WebDriver."""

    def __init__(self):
        if chromium() is None or not os.access(CHROMEDRIVER, os.X_OK):
            pytest.skip("no Chromium and chromedriver on this machine (tools/setup-machine --tests)")
        self.profile = tempfile.mkdtemp(prefix="review-browser-")
        try:
            self.driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options(self.profile))
        except BaseException:
            shutil.rmtree(self.profile, ignore_errors=True)
            raise
        self.driver.set_page_load_timeout(WAIT_SECONDS)
        self.driver.set_script_timeout(WAIT_SECONDS)

    def wait(self, condition, message="", seconds=WAIT_SECONDS):
        """What `condition(driver)` gives once it is true."""
        return WebDriverWait(self.driver, seconds, poll_frequency=0.05).until(condition, message)

    def wait_for_script(self, script, *args, message=None):
        """What the JavaScript `script` (a function body) returns once it is
        truthy."""
        try:
            return self.wait(lambda driver: driver.execute_script(script, *args))
        except TimeoutException:
            raise AssertionError((message or "the page never got there: " + script)
                                 + "\nbrowser log: %s" % self.log()) from None

    def find(self, selector):
        return self.driver.find_element(By.CSS_SELECTOR, selector)

    def find_all(self, selector):
        return self.driver.find_elements(By.CSS_SELECTOR, selector)

    def press(self, *keys):
        """Key presses as a user makes them, to whatever has the focus."""
        chain = ActionChains(self.driver)
        for key in keys:
            chain.send_keys(key)
        chain.perform()

    def press_with_shift(self, key):
        ActionChains(self.driver).key_down(Keys.SHIFT).send_keys(key).key_up(Keys.SHIFT).perform()

    def alert_text(self):
        """The text of an alert the page opened, or None."""
        try:
            return self.driver.switch_to.alert.text
        except NoAlertPresentException:
            return None

    def log(self):
        """The browser console's messages since last asked."""
        with contextlib.suppress(Exception):
            return [entry["message"] for entry in self.driver.get_log("browser")]
        return []

    def close(self):
        with contextlib.suppress(Exception):
            self.driver.quit()
        shutil.rmtree(self.profile, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


@pytest.fixture()
def browser():
    """A headless Chromium of its own profile, closed after the test."""
    with Browser() as opened:
        yield opened
