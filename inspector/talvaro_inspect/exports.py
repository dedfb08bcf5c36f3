"""--export coco,yolo,voc: the batch's detections as datasets that
annotation and training tools load.

Each format is a folder of its own in the summary folder (or the output
folder), made whole beside it and renamed into place, so that a reader finds
the earlier export whole, none, or this one whole:

    coco/annotations.json      COCO: images, annotations (bbox x, y, width,
                               height; category_id; score), categories in
                               the module's label order
    coco/images/NAME           symbolic links to the photographs
    yolo/classes.txt           YOLO: the class names, one a line
    yolo/labels/NAME.txt       class, centre x, centre y, width, height,
                               normalised to the image's size
    yolo/images/NAME           symbolic links to the photographs
    voc/Annotations/NAME.xml   Pascal VOC, one file per image (boxes in the
                               VOC devkit's 1-based pixel coordinates)
    voc/JPEGImages/NAME        symbolic links to the photographs

NAME is the photograph's path below the folder that holds every result
(the output folder, or the photographs' common folder). Boxes are in the
pixels of the image the module inspected: OpenCV turns a photograph upright
by its EXIF orientation before the detectors see it, as annotation tools do
when they show it. Photographs inspected in spite of damage say so (COCO's
image field "damaged", VOC's element <damaged>, YOLO's damaged.txt).
"""

from __future__ import annotations

import datetime
import json
import os
import shutil
import xml.etree.ElementTree as ElementTree

from talvaro_inspect import __version__
from talvaro_inspect.atomic_file import hidden_name, remove_folder, replace_folder
from talvaro_inspect.summary import FAILED, Photograph, Summary, common_folder
from talvaro_inspect.wording import printable, utf8_safe

FORMATS = ("coco", "yolo", "voc")
MARKER = ".talvaro-export"  # in every export folder: one this tool may replace


class ExportError(Exception):
    pass


def parse_formats(text: str) -> list[str]:
    """The formats of a comma-separated list, each once; ValueError names
    one that is not known."""
    formats = [word.strip().lower() for word in text.split(",") if word.strip()]
    unknown = [word for word in formats if word not in FORMATS]
    if unknown or not formats:
        raise ValueError("unknown export format %s (known: %s)" % (", ".join(unknown) or "''", ", ".join(FORMATS)))
    return list(dict.fromkeys(formats))


def _photographs(summary: Summary) -> list[tuple[Photograph, str]]:
    """The photographs with detections to export and their NAMEs."""
    done = [p for p in summary.photographs if p.status != FAILED and p.width and p.height]
    base = common_folder([p.given for p in done]) or os.sep
    return [(p, os.path.relpath(p.given, base)) for p in done]


def _write(path: str, data: bytes) -> None:
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(data)
        out.flush()
        os.fsync(out.fileno())


def _link(photograph: str, path: str) -> None:
    os.makedirs(os.path.dirname(path), exist_ok=True)
    os.symlink(photograph, path)


def _stem(name: str) -> str:
    return os.path.splitext(name)[0]


def coco(summary: Summary, folder: str) -> None:
    labels = summary.labels
    category = {label: index for index, label in enumerate(labels, 1)}
    images, annotations = [], []
    for image_id, (p, name) in enumerate(_photographs(summary), 1):
        image = {"id": image_id, "file_name": name, "width": p.width, "height": p.height, "path": p.path}
        image.update({key: value for key, value in (("damaged", p.damaged), ("video", p.video), ("time", p.time))
                      if value is not None})
        images.append(image)
        _link(p.path, os.path.join(folder, "images", name))
        for detection in p.detections:
            left, top, right, bottom = detection.record.box
            annotations.append({"id": len(annotations) + 1, "image_id": image_id,
                                "category_id": category[detection.record.label],
                                "bbox": [left, top, right - left, bottom - top],
                                "area": (right - left) * (bottom - top), "iscrowd": 0,
                                "score": detection.record.score})
    started = summary.provenance.started if summary.provenance else datetime.datetime.now().isoformat()
    document = {"info": {"year": int(started[:4]), "version": __version__, "contributor": "talvaro-inspect",
                         "description": "detections of talvaro-inspect %s" % __version__, "url": "",
                         "date_created": started},
                "licenses": [], "images": images, "annotations": annotations,
                "categories": [{"id": category[label], "name": label, "supercategory": "installation"}
                               for label in labels]}
    _write(os.path.join(folder, "annotations.json"),
           (json.dumps(document, indent=1, ensure_ascii=True) + "\n").encode("ascii"))


def _clipped(value, low, high):
    return min(max(value, low), high)


def yolo(summary: Summary, folder: str) -> None:
    labels = summary.labels
    _write(os.path.join(folder, "classes.txt"), "".join(label + "\n" for label in labels).encode("utf-8"))
    damaged = []
    for p, name in _photographs(summary):
        _link(p.path, os.path.join(folder, "images", name))
        lines = []
        for detection in p.detections:
            left, top, right, bottom = detection.record.box
            left, right = (_clipped(v, 0, p.width) for v in (left, right))
            top, bottom = (_clipped(v, 0, p.height) for v in (top, bottom))
            lines.append("%d %.6f %.6f %.6f %.6f\n" % (
                labels.index(detection.record.label), (left + right) / 2 / p.width, (top + bottom) / 2 / p.height,
                (right - left) / p.width, (bottom - top) / p.height))
        _write(os.path.join(folder, "labels", _stem(name) + ".txt"), "".join(lines).encode("ascii"))
        if p.damaged:
            damaged.append("%s\t%s\n" % (utf8_safe(name), p.damaged))
    if damaged:
        _write(os.path.join(folder, "damaged.txt"), "".join(damaged).encode("utf-8"))


def _element(parent, tag, text=None):
    element = ElementTree.SubElement(parent, tag)
    if text is not None:
        element.text = printable(str(text))  # XML 1.0 holds no control characters
    return element


def voc_annotation(p: Photograph, name: str) -> ElementTree.Element:
    """The Pascal VOC annotation of one photograph."""
    root = ElementTree.Element("annotation")
    _element(root, "folder", "JPEGImages")
    _element(root, "filename", os.path.basename(name))
    _element(root, "path", p.path)
    source = _element(root, "source")
    _element(source, "database", "talvaro-inspect")
    size = _element(root, "size")
    for tag, value in (("width", p.width), ("height", p.height), ("depth", 3)):
        _element(size, tag, value)
    _element(root, "segmented", 0)
    if p.damaged:
        _element(root, "damaged", p.damaged)
    for detection in p.detections:
        left, top, right, bottom = detection.record.box
        item = _element(root, "object")
        _element(item, "name", detection.record.label)
        _element(item, "pose", "Unspecified")
        _element(item, "truncated", 0)
        _element(item, "difficult", 0)
        box = _element(item, "bndbox")
        for tag, value in (("xmin", left + 1), ("ymin", top + 1), ("xmax", right), ("ymax", bottom)):
            _element(box, tag, value)
    return root


def voc(summary: Summary, folder: str) -> None:
    for p, name in _photographs(summary):
        _link(p.path, os.path.join(folder, "JPEGImages", name))
        tree = ElementTree.ElementTree(voc_annotation(p, name))
        ElementTree.indent(tree)
        _write(os.path.join(folder, "Annotations", _stem(name) + ".xml"),
               ElementTree.tostring(tree.getroot(), encoding="utf-8", xml_declaration=True) + b"\n")


WRITERS = {"coco": coco, "yolo": yolo, "voc": voc}


def _owned(folder: str) -> bool:
    return os.path.isfile(os.path.join(folder, MARKER))


def exports_replaceable(formats: list[str], root: str) -> list[str]:
    """The export folders of an earlier run in `root`, each one this tool
    made; ExportError when a folder of that name was not. Nothing is
    changed."""
    found = []
    for name in formats:
        target = os.path.join(root, name)
        if not os.path.lexists(target):
            continue
        if not (os.path.isdir(target) and not os.path.islink(target) and _owned(target)):
            raise ExportError("%s exists and was not made by talvaro-inspect" % target)
        found.append(target)
    return found


def prepare_exports(formats: list[str], root: str) -> None:
    """Before a batch: the export folders of an earlier run in `root` are
    removed, so that until this run writes its own none there looks like
    this run's. ExportError when such a folder was not made by this tool,
    OSError when `root` cannot be made."""
    os.makedirs(root, exist_ok=True)
    for target in exports_replaceable(formats, root):
        remove_folder(target)


def write_exports(summary: Summary, formats: list[str], root: str) -> list[str]:
    """The exports of `formats` into `root`, each folder replaced whole;
    returns their folders. ExportError when a folder of that name exists
    and is not an export."""
    written = []
    for name in formats:
        target = os.path.join(root, name)
        built = hidden_name(target)
        os.makedirs(built)
        try:
            _write(os.path.join(built, MARKER), b"")
            WRITERS[name](summary, built)
            replace_folder(built, target, _owned)
        except FileExistsError as exc:
            raise ExportError("%s: %s" % (target, exc.strerror)) from exc
        finally:
            if os.path.isdir(built):
                shutil.rmtree(built, ignore_errors=True)
        written.append(target)
    return written
