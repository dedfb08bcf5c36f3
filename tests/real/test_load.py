"""The module under load on the real binding: memory stays flat over
thousands of inspections, and threads inspecting at once each get their own
correct results."""

import os
import threading

import numpy as np

import cv2
from talvaro_dev import demo_networks, painting

from support.sanitizers import not_under_address_sanitizer
from support.threads import run_threads

PAGE = os.sysconf("SC_PAGE_SIZE")
MIB = 1 << 20


def resident():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def painted_site():
    """A small photograph in which every stage finds something: a breaker
    with a junction inside, and a busway."""
    image = painting.canvas()
    painting.junction_in_breaker(image, 3, 3, 5, 6)
    painting.cell(image, "busway", 9, 6)
    return image


def expected_log(image):
    left, top, width, height = painting.breaker_box(image, 3, 3)
    junction = demo_networks.expected_box("junction", 6, 5, width, height)
    busway = demo_networks.expected_box("busway", 9, 6)
    return ("breaker\t0.87\t%d,%d,%d,%d\n" % (left, top, left + width, top + height)
            + "junction\t0.75\t%d,%d,%d,%d\n" % (left + junction[0], top + junction[1],
                                                 left + junction[0] + junction[2], top + junction[1] + junction[3])
            + "busway\t0.95\t%d,%d,%d,%d\n" % (busway[0], busway[1], busway[0] + busway[2], busway[1] + busway[3]))


@not_under_address_sanitizer("AddressSanitizer keeps freed memory in quarantine, so the resident size grows")
def test_memory_stays_flat_over_two_thousand_inspections(talvaro, tmp_path, figures):
    image = painted_site()
    path = str(tmp_path / "site.png")
    assert cv2.imwrite(path, image)
    for _ in range(100):
        talvaro.webcam_detect(path)
    after_first = resident()
    for _ in range(1900):
        talvaro.webcam_detect(path)
    growth = resident() - after_first
    assert (tmp_path / "site_ai.txt").read_text() == expected_log(image)
    figures.append("memory.growth_after_2000_inspections %.3f MiB" % (growth / MIB))
    assert growth < 2 * MIB


def test_threads_inspecting_at_once_each_get_their_own_results(talvaro, tmp_path):
    # Four photographs, each with its breaker in another cell.
    scenes = []
    for t, cell in enumerate([(2, 2), (2, 8), (8, 2), (8, 8)]):
        image = painting.canvas()
        painting.cell(image, "breaker", *cell)
        painting.cell(image, "fan", 11, t)
        path = str(tmp_path / ("site%d.png" % t))
        assert cv2.imwrite(path, image)
        box = painting.breaker_box(image, *cell)
        fan = demo_networks.expected_box("fan", 11, t)
        scenes.append((path, image, "breaker\t0.87\t%d,%d,%d,%d\n" % (box[0], box[1], box[0] + box[2], box[1] + box[3]),
                       ["fan\t0.97\t%d,%d,%d,%d\n" % (fan[0], fan[1], fan[0] + fan[2], fan[1] + fan[3])]))
    failures = []

    def work(path, image, log, fan_records):
        try:
            for _ in range(25):
                talvaro.webcam_detect(path)
                with open(path[:-4] + "_ai.txt") as f:
                    assert f.read() == log
                drawn = image.copy()
                assert talvaro.fan_model(image, drawn) == fan_records
                assert not np.array_equal(drawn, image)
        except BaseException as error:
            failures.append((path, error))

    run_threads([threading.Thread(target=work, args=scene) for scene in scenes])
    assert failures == []
