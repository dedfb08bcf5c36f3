"""Readers of the export formats, written from their published structure
(none of them is the tool's): COCO's data format for object detection,
YOLO's label files, and a DTD of Pascal VOC's annotation files (the VOC
devkit's elements but <source>'s own <annotation>, which a DTD cannot tell
from the root; LabelImg's <path>; and the tool's <damaged>)."""

import io
import json
import os

from lxml import etree

VOC_DTD = """
<!ELEMENT annotation (folder, filename, path?, source, owner?, size, segmented, damaged?, object*)>
<!ELEMENT folder (#PCDATA)>
<!ELEMENT filename (#PCDATA)>
<!ELEMENT path (#PCDATA)>
<!ELEMENT source (database, image?, flickrid?)>
<!ELEMENT database (#PCDATA)>
<!ELEMENT image (#PCDATA)>
<!ELEMENT flickrid (#PCDATA)>
<!ELEMENT owner (flickrid?, name?)>
<!ELEMENT size (width, height, depth)>
<!ELEMENT width (#PCDATA)>
<!ELEMENT height (#PCDATA)>
<!ELEMENT depth (#PCDATA)>
<!ELEMENT segmented (#PCDATA)>
<!ELEMENT damaged (#PCDATA)>
<!ELEMENT object (name, pose, truncated, difficult, occluded?, bndbox, part*)>
<!ELEMENT name (#PCDATA)>
<!ELEMENT pose (#PCDATA)>
<!ELEMENT truncated (#PCDATA)>
<!ELEMENT difficult (#PCDATA)>
<!ELEMENT occluded (#PCDATA)>
<!ELEMENT part (name, bndbox)>
<!ELEMENT bndbox (xmin, ymin, xmax, ymax)>
<!ELEMENT xmin (#PCDATA)>
<!ELEMENT ymin (#PCDATA)>
<!ELEMENT xmax (#PCDATA)>
<!ELEMENT ymax (#PCDATA)>
"""


def read_coco(folder):
    """{file_name: (image entry, [(category name, bbox, score)])} of a COCO
    export, after checking it against COCO's data format: info, images,
    annotations and categories with their fields, unique ids, references
    that resolve, boxes of four numbers with their area, and every image
    file at images/file_name."""
    with open(os.path.join(folder, "annotations.json")) as data:
        document = json.load(data)
    assert {"info", "images", "annotations", "categories", "licenses"} <= set(document)
    assert {"year", "version", "description", "contributor", "url", "date_created"} <= set(document["info"])
    categories = {c["id"]: c["name"] for c in document["categories"]}
    assert len(categories) == len(document["categories"])
    assert all({"id", "name", "supercategory"} <= set(c) for c in document["categories"])
    images = {image["id"]: image for image in document["images"]}
    assert len(images) == len(document["images"])
    found = {image["file_name"]: (image, []) for image in document["images"]}
    ids = set()
    for a in document["annotations"]:
        assert {"id", "image_id", "category_id", "bbox", "area", "iscrowd"} <= set(a)
        assert a["id"] not in ids and a["iscrowd"] in (0, 1)
        ids.add(a["id"])
        x, y, width, height = a["bbox"]
        assert width >= 0 and height >= 0 and a["area"] == width * height
        found[images[a["image_id"]]["file_name"]][1].append((categories[a["category_id"]], a["bbox"], a["score"]))
    for image in document["images"]:
        assert {"id", "width", "height", "file_name"} <= set(image)
        assert os.path.isfile(os.path.join(folder, "images", image["file_name"]))
    return found


def read_yolo(folder):
    """{image name: [(class name, centre x, centre y, width, height)]} of a
    YOLO export: a class name a line in classes.txt; for each image below
    images/ a file below labels/ of the same name with .txt, one line
    "class x y w h" a box, the class an index into the names and the four
    numbers between 0 and 1."""
    with open(os.path.join(folder, "classes.txt")) as names:
        classes = names.read().splitlines()
    found = {}
    for directory, _, files in os.walk(os.path.join(folder, "images")):
        for name in files:
            image = os.path.relpath(os.path.join(directory, name), os.path.join(folder, "images"))
            with open(os.path.join(folder, "labels", os.path.splitext(image)[0] + ".txt")) as labels:
                boxes = []
                for line in labels.read().splitlines():
                    fields = line.split(" ")
                    assert len(fields) == 5, line
                    numbers = [float(f) for f in fields[1:]]
                    assert all(0 <= n <= 1 for n in numbers), line
                    boxes.append((classes[int(fields[0])], *numbers))
            found[image] = boxes
    return found


def read_voc(folder):
    """{image name: (width, height, damaged, [(name, xmin, ymin, xmax, ymax)])}
    of a VOC export: each file below Annotations/ valid against VOC_DTD,
    its image at JPEGImages/, its boxes 1-based within the image."""
    dtd = etree.DTD(io.StringIO(VOC_DTD))
    found = {}
    annotations = os.path.join(folder, "Annotations")
    for directory, _, files in os.walk(annotations):
        for name in files:
            tree = etree.parse(os.path.join(directory, name))
            assert dtd.validate(tree), dtd.error_log.filter_from_errors()
            root = tree.getroot()
            image = os.path.join(os.path.relpath(directory, annotations), root.findtext("filename"))
            image = os.path.normpath(image)
            assert os.path.isfile(os.path.join(folder, "JPEGImages", image))
            width, height = int(root.findtext("size/width")), int(root.findtext("size/height"))
            boxes = []
            for item in root.iter("object"):
                box = [int(item.findtext("bndbox/" + tag)) for tag in ("xmin", "ymin", "xmax", "ymax")]
                assert 1 <= box[0] <= box[2] <= width and 1 <= box[1] <= box[3] <= height, box
                boxes.append((item.findtext("name"), *box))
            found[image] = (width, height, root.findtext("damaged"), boxes)
    return found
