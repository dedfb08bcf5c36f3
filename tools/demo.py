"""The main job, end to end: builds the module, writes the demonstration
networks, inspects the bundled sample photograph and shows the results.

    tools/demo [IMAGE ...]

Without arguments it inspects demo/sample/site7.jpg (copied into
build/demo/, so the repository stays clean); with arguments, those images,
in place.
"""

import os
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)

import make_networks  # noqa: E402
import testrun  # noqa: E402

SAMPLE = os.path.join(ROOT, "demo", "sample", "site7.jpg")


def main(images):
    build_dir = testrun.build("debian", testrun.DEBIAN_PYTHON)
    work = os.path.join(testrun.BUILD, "demo")
    networks = os.path.join(work, "networks")
    make_networks.write_networks(networks)
    if not images:
        os.makedirs(work, exist_ok=True)
        images = [shutil.copy(SAMPLE, os.path.join(work, os.path.basename(SAMPLE)))]

    sys.path.insert(0, build_dir)
    here = os.getcwd()
    os.chdir(networks)  # the module reads its networks from the current directory
    try:
        import Talvaro
    finally:
        os.chdir(here)
    print("Talvaro imported from %s" % os.path.relpath(Talvaro.__file__))
    print("networks: %s" % os.path.relpath(networks))

    for image in images:
        image = os.path.abspath(image)
        Talvaro.webcam_detect(image)
        stem, extension = os.path.splitext(image)
        annotated, log = stem + "_ai" + extension, stem + "_ai.txt"
        shown = lambda path: os.path.relpath(path) if path.startswith(os.getcwd() + os.sep) else path  # noqa: E731
        print()
        print("inspected       %s" % shown(image))
        print("annotated image %s" % shown(annotated))
        print("detection log   %s" % shown(log))
        with open(log) as f:
            records = f.read().splitlines()
        print("%d detections:" % len(records))
        for record in records:
            word, score, corners = record.split("\t")
            print("  %-12s score %-11s box (left, top, right, bottom) = (%s)" % (word, score, corners))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
