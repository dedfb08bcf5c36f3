"""Videos for the tests, written with OpenCV's VideoWriter: painted scenes
at known times."""

import cv2  # Debian's binding (the batch suite runs with /usr/bin/python3)

from support.batch import picture

RATE = 5  # frames per second
# what the video shows from each second on, for a second
SCENES = ["wall", "switchboard", "yard", "panel"]
# how each container is written
CODECS = {"walk.avi": "MJPG", "walk.mp4": "mp4v"}


def write_video(path, codec, scenes=SCENES, rate=RATE):
    """`rate` frames of each scene, `rate` frames a second."""
    writer = cv2.VideoWriter(str(path), cv2.VideoWriter_fourcc(*codec), rate, (416, 416))
    assert writer.isOpened(), "this OpenCV cannot write %s with %s" % (path, codec)
    for scene in scenes:
        image = picture(scene)
        for _ in range(rate):
            writer.write(image)
    writer.release()
    return path

