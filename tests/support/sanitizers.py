"""The sanitizer runs: the frame and real-binding suites run again with
AddressSanitizer's runtime preloaded into the interpreter, and a few things
a test measures or relies on are then the runtime's and not the module's."""

import os

import pytest

UNDER_ADDRESS_SANITIZER = "libasan" in os.environ.get("LD_PRELOAD", "")


def not_under_address_sanitizer(reason):
    """Skips a test in the sanitizer runs, for `reason`."""
    return pytest.mark.skipif(UNDER_ADDRESS_SANITIZER, reason=reason)
