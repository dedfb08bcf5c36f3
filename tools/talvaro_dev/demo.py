"""The main job, end to end: builds the module, writes the demonstration
networks, inspects the bundled sample photograph and shows the results.

    tools/demo [IMAGE ...]

Without arguments it inspects demo/sample/site7.jpg (copied into
build/demo/, so the repository stays clean); with arguments, those images,
in place.
"""

import argparse
import os
import shutil
import sys

from talvaro_dev import ROOT, demo_networks
from talvaro_dev.build import BUILD, DEBIAN_PYTHON, build
from talvaro_inspect.module import import_from, result_names
from talvaro_inspect.results.detections import read_records

SAMPLE = os.path.join(ROOT, "demo", "sample", "site7.jpg")


def shown(path):
    """A path below the current directory relative to it, others as they are."""
    return os.path.relpath(path) if path.startswith(os.getcwd() + os.sep) else path


def parse_arguments(argv):
    parser = argparse.ArgumentParser(prog="tools/demo", description=__doc__.split("\n\n")[0])
    parser.add_argument("images", nargs="*", metavar="IMAGE",
                        help="images to inspect in place (default: a copy of demo/sample/site7.jpg in build/demo)")
    return parser.parse_args(argv)


def main(argv):
    images = parse_arguments(argv).images
    build_dir = build("debian", DEBIAN_PYTHON)
    work = os.path.join(BUILD, "demo")
    networks = os.path.join(work, "networks")
    demo_networks.write_networks(networks)
    if not images:
        os.makedirs(work, exist_ok=True)
        images = [shutil.copy(SAMPLE, os.path.join(work, os.path.basename(SAMPLE)))]

    sys.path.insert(0, build_dir)
    talvaro = import_from(networks)
    print("Talvaro imported from %s" % os.path.relpath(talvaro.__file__))
    print("networks: %s" % os.path.relpath(networks))

    for image in images:
        image = os.path.abspath(image)
        talvaro.webcam_detect(image)
        annotated, log = result_names(image)
        print()
        print("inspected       %s" % shown(image))
        print("annotated image %s" % shown(annotated))
        print("detection log   %s" % shown(log))
        records = read_records(log)
        print("%d detections:" % len(records))
        for record in records:
            print("  %-12s score %-11s box (left, top, right, bottom) = (%s)"
                  % (record.label, record.score_text, ",".join(map(str, record.box))))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
