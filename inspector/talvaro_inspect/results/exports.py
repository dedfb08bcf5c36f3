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
    */left-out.txt             the photographs an export leaves out: a
                               line each, its path, a tab and why

NAME is the photograph's path below the folder that holds every result
(the output folder, or the photographs' common folder). Boxes are in the
pixels of the image the module inspected: OpenCV turns a photograph upright
by its EXIF orientation before the detectors see it, as annotation tools do
when they show it. Photographs inspected in spite of damage say so (COCO's
image field "damaged", VOC's element <damaged>, YOLO's damaged.txt).

Every name is written exactly (COCO's JSON escapes any character; VOC's XML
holds a carriage return as a character reference). A photograph whose name
a format cannot hold (XML 1.0 holds no control character but tab, line
feed and carriage return, and no undecodable byte of a name; a line of
YOLO's damaged.txt holds no line break or tab, nor an undecodable byte),
or whose size is not known, is left out of that export, and left-out.txt
in its folder says which and why.
"""

from __future__ import annotations

import contextlib
import datetime
import fcntl
import json
import os
import shutil
import xml.etree.ElementTree as ElementTree
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass, field
from typing import Any

from talvaro_inspect import __version__
from talvaro_inspect.atomic_file import hidden_name, remove_folder, replace_folder
from talvaro_inspect.collecting.left_out import EXPORT_MARKER
from talvaro_inspect.errors import ExportError
from talvaro_inspect.results.summary import FAILED, Photograph, Summary, common_folder
from talvaro_inspect.wording import printable

FORMATS = ("coco", "yolo", "voc")
LEFT_OUT = "left-out.txt"   # in an export folder: the photographs it leaves out, and why
DAMAGED_LIST = "damaged.txt"
UNSIZED = "the size of its annotated image cannot be read"


@dataclass(frozen=True)
class LeftOut:
    """A photograph an export leaves out, and why."""

    path: str
    reason: str


@dataclass
class Export:
    """An export written: its folder, and the photographs it leaves out."""

    folder: str
    left_out: list[LeftOut] = field(default_factory=list)


def parse_formats(text: str) -> list[str]:
    """The formats of a comma-separated list, each once; ValueError names
    one that is not known."""
    formats = [word.strip().lower() for word in text.split(",") if word.strip()]
    unknown = [word for word in formats if word not in FORMATS]
    if unknown or not formats:
        raise ValueError("unknown export format %s (known: %s)" % (", ".join(unknown) or "''", ", ".join(FORMATS)))
    return list(dict.fromkeys(formats))


@dataclass(frozen=True)
class _Image:
    """A photograph an export holds: its NAME, and the size of the image
    the module inspected."""

    photograph: Photograph
    name: str
    width: int
    height: int


def _photographs(summary: Summary, base: str | None) -> tuple[list[_Image], list[LeftOut]]:
    """The photographs with detections to export, named below `base` (None:
    their common folder), and those that cannot be exported: their size is
    not known."""
    done = [p for p in summary.photographs if p.status != FAILED]
    base = base or common_folder([p.given or p.path for p in done]) or os.sep
    sized = [_Image(p, os.path.relpath(p.given or p.path, base), p.width, p.height) for p in done
             if p.width and p.height]
    return sized, [LeftOut(p.path, UNSIZED) for p in done if not (p.width and p.height)]


def _refusal(text: str, allowed: Callable[[str], bool], whose: str, what: str) -> str | None:
    """Why `text` (the photograph's name or path, `whose`) cannot be written
    into `what`: the first of its characters that `allowed` refuses; None
    when it holds none."""
    refused = next((c for c in text if not allowed(c)), None)
    return None if refused is None else "its %s holds %s, which %s cannot hold" % (whose, printable(refused), what)


def _is_lone_surrogate(character: str) -> bool:
    """An undecodable byte of a name, as os.fsdecode spells it."""
    return 0xD800 <= ord(character) <= 0xDFFF


def _xml_character(character: str) -> bool:
    """A character an XML 1.0 document holds (its production Char)."""
    code = ord(character)
    return character in "\t\n\r" or 0x20 <= code <= 0xD7FF or 0xE000 <= code <= 0xFFFD or code >= 0x10000


def _line_character(character: str) -> bool:
    """A character a field of a tab-separated UTF-8 line holds: no tab, none
    at which a reader splits lines (str.splitlines: LF, CR, VT, FF, NEL,
    U+2028, ...), no undecodable byte."""
    return character != "\t" and len(("." + character + ".").splitlines()) == 1 and not _is_lone_surrogate(character)


def write_file(path: str, data: bytes) -> None:
    """`data` into the new file `path` of an export folder being built,
    on disk when this returns."""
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


def coco(summary: Summary, folder: str, base: str | None = None) -> list[LeftOut]:
    labels = summary.labels
    category = {label: index for index, label in enumerate(labels, 1)}
    images: list[dict[str, Any]] = []
    annotations: list[dict[str, Any]] = []
    photographs, left_out = _photographs(summary, base)
    for image_id, exported in enumerate(photographs, 1):
        p, name = exported.photograph, exported.name
        image = {"id": image_id, "file_name": name, "width": exported.width, "height": exported.height,
                 "path": p.path}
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
    write_file(os.path.join(folder, "annotations.json"),
           (json.dumps(document, indent=1, ensure_ascii=True) + "\n").encode("ascii"))
    return left_out


def _clipped(value: float, low: float, high: float) -> float:
    return min(max(value, low), high)


def yolo(summary: Summary, folder: str, base: str | None = None) -> list[LeftOut]:
    labels = summary.labels
    write_file(os.path.join(folder, "classes.txt"), "".join(label + "\n" for label in labels).encode("utf-8"))
    damaged = []
    photographs, left_out = _photographs(summary, base)
    for exported in photographs:
        p, name, width, height = exported.photograph, exported.name, exported.width, exported.height
        # a damaged photograph is exported with its line in damaged.txt or not at all
        refused = p.damaged and _refusal(name, _line_character, "name", "a line of " + DAMAGED_LIST)
        if refused:
            left_out.append(LeftOut(p.path, refused))
            continue
        _link(p.path, os.path.join(folder, "images", name))
        lines = []
        for detection in p.detections:
            left, top, right, bottom = detection.record.box
            left, right = (_clipped(v, 0, width) for v in (left, right))
            top, bottom = (_clipped(v, 0, height) for v in (top, bottom))
            lines.append("%d %.6f %.6f %.6f %.6f\n" % (
                labels.index(detection.record.label), (left + right) / 2 / width, (top + bottom) / 2 / height,
                (right - left) / width, (bottom - top) / height))
        write_file(os.path.join(folder, "labels", _stem(name) + ".txt"), "".join(lines).encode("ascii"))
        if p.damaged:
            damaged.append("%s\t%s\n" % (name, printable(p.damaged)))
    if damaged:
        write_file(os.path.join(folder, DAMAGED_LIST), "".join(damaged).encode("utf-8"))
    return left_out


def _element(parent: ElementTree.Element, tag: str, text: object = None, exact: bool = False) -> ElementTree.Element:
    """A child element; its text `exact` (a name voc_refusal let through),
    else with what is not printable escaped (XML 1.0 holds no control
    characters)."""
    element = ElementTree.SubElement(parent, tag)
    if text is not None:
        element.text = str(text) if exact else printable(str(text))
    return element


def voc_refusal(p: Photograph, name: str) -> str | None:
    """Why the VOC annotation cannot name the photograph exactly (its file
    name or path holds a character XML 1.0 cannot hold); None when it can."""
    return (_refusal(os.path.basename(name), _xml_character, "name", "XML 1.0")
            or _refusal(p.path, _xml_character, "path", "XML 1.0"))


def voc_annotation(exported: _Image) -> ElementTree.Element:
    """The Pascal VOC annotation of one photograph (whose name and path
    voc_refusal lets through)."""
    p, name = exported.photograph, exported.name
    root = ElementTree.Element("annotation")
    _element(root, "folder", "JPEGImages")
    _element(root, "filename", os.path.basename(name), exact=True)
    _element(root, "path", p.path, exact=True)
    source = _element(root, "source")
    _element(source, "database", "talvaro-inspect")
    size = _element(root, "size")
    for tag, value in (("width", exported.width), ("height", exported.height), ("depth", 3)):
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
        for tag, corner in (("xmin", left + 1), ("ymin", top + 1), ("xmax", right), ("ymax", bottom)):
            _element(box, tag, corner)
    return root


def voc_document(exported: _Image) -> bytes:
    """The annotation file: UTF-8 XML, each carriage return of a name as the
    reference &#13;, which a parser's line-end handling leaves as it is
    (ElementTree writes it raw, and only element text can hold one)."""
    tree = ElementTree.ElementTree(voc_annotation(exported))
    ElementTree.indent(tree)
    document: bytes = ElementTree.tostring(tree.getroot(), encoding="utf-8", xml_declaration=True) + b"\n"
    return document.replace(b"\r", b"&#13;")


def voc(summary: Summary, folder: str, base: str | None = None) -> list[LeftOut]:
    photographs, left_out = _photographs(summary, base)
    for exported in photographs:
        p, name = exported.photograph, exported.name
        refused = voc_refusal(p, name)
        if refused:
            left_out.append(LeftOut(p.path, refused))
            continue
        _link(p.path, os.path.join(folder, "JPEGImages", name))
        write_file(os.path.join(folder, "Annotations", _stem(name) + ".xml"), voc_document(exported))
    return left_out


WRITERS = {"coco": coco, "yolo": yolo, "voc": voc}


def _owned(folder: str) -> bool:
    return os.path.isfile(os.path.join(folder, EXPORT_MARKER))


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


def left_out_text(left_out: list[LeftOut]) -> str:
    """left-out.txt: a line per photograph, its path (what is not printable
    escaped) and a tab, then why."""
    return "".join("%s\t%s\n" % (printable(item.path), item.reason) for item in left_out)


def write_exports(summary: Summary, formats: list[str], root: str, left_out: Sequence[LeftOut] = (),
                  base: str | None = None) -> list[Export]:
    """The exports of `formats` into `root`, each folder replaced whole,
    every photograph named by its path below `base` (None: below the
    common folder of those exported); returns them, each with what it
    leaves out (first `left_out`, the photographs the summary does not
    hold for a reason of the caller's). ExportError when a folder of that
    name exists and is not an export."""
    written = []
    for name in formats:
        left: list[LeftOut] = []

        def fill(built: str) -> None:
            left.extend([*left_out, *WRITERS[name](summary, built, base)])
            if left:
                write_file(os.path.join(built, LEFT_OUT), left_out_text(left).encode("utf-8"))

        target = os.path.join(root, name)
        write_export_folder(target, fill)
        written.append(Export(target, left))
    return written


@contextlib.contextmanager
def turn(root: str) -> Iterator[None]:
    """The folder `root` (made when it is not there) held for the block by
    this export alone: exports into one folder take turns, whichever
    process makes them, each waiting for the one before to end (a lock on
    the folder itself, which the kernel lets go when its holder ends,
    however it ends). Two exports at once would each find the other's
    folders half moved and take them for folders the tool did not make."""
    os.makedirs(root, exist_ok=True)
    descriptor = os.open(root, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        fcntl.flock(descriptor, fcntl.LOCK_EX)
        yield
    finally:
        os.close(descriptor)


def write_export_folder(target: str, fill: Callable[[str], None]) -> None:
    """The export folder `target`, made whole at a hidden name beside it
    (its marker file, then what `fill(folder)` writes into it) and renamed
    into place; an earlier one is replaced only when the tool made it (its
    marker), else ExportError. A failure leaves nothing hidden behind."""
    built = hidden_name(target)
    os.makedirs(built)
    try:
        write_file(os.path.join(built, EXPORT_MARKER), b"")
        fill(built)
        replace_folder(built, target, _owned)
    except FileExistsError as exc:
        raise ExportError("%s: %s" % (target, exc.strerror)) from exc
    finally:
        if os.path.isdir(built):
            shutil.rmtree(built, ignore_errors=True)
