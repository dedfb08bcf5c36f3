"""The truth a batch is judged against, read and matched to the summary's
photographs.

Truth comes as
- a COCO JSON file: images (file_name; width and height when given),
  annotations (bbox x, y, width, height in pixels; category_id; iscrowd),
  categories (id, name). An annotation with iscrowd set is a crowd: a region
  where detections count neither as right nor wrong (its overlap with a
  detection is their intersection over the detection's area);
- a Pascal VOC folder: one XML file per image (anywhere below the folder,
  usually in Annotations/) with filename, size and objects (name, difficult,
  bndbox xmin, ymin, xmax, ymax in the VOC devkit's 1-based pixel
  coordinates: the box's left is xmin - 1, its right xmax). A difficult
  object is ignored as the VOC evaluation ignores it: no miss when no one
  finds it, and a detection of it is neither right nor wrong;
- a YOLO folder: one .txt per image (in labels/ when there is such a
  folder, else anywhere below the folder), a line per object "class
  centre-x centre-y width height" normalised to the image's size, which is
  the size the summary gives the photograph (YOLO does not say it); the
  class names from classes.txt, obj.names or the `names` of data.yaml;
- another batch's Summary (the reviewed truth of a site): its detections
  are the truth.
Exactly what talvaro-inspect's own --export writes reads back to the boxes
the batch found.

Each truth entry names its image by a path relative to the truth (COCO's
file_name, the VOC file's folder with its filename, the YOLO file's place
without extension). With a root, it is matched to the photograph whose path
relative to that root it is; without one, to the photograph of the same file
name (a name that two photographs share is a TruthError that lists them).
What is left unmatched is listed in Unmatched, never dropped: truth entries
the summary lacks, photographs the truth lacks (or, when only the
photographs the truth covers are to be judged, left out as asked), labels
that are not the module's six, of truth boxes and of detections alike
(counted, left out), the summary's failed photographs (nothing to judge),
and entries whose image size is not the photograph's (their boxes are of
another image).

The samples come in the truth's order of its images, which decides the
order of equal scores: COCO's, its images by their ids; a VOC or YOLO
folder's files, by path; a summary's photographs in its order. Never the
order of the summary judged, which is only the order in which its batch was
given the photographs.
"""

from __future__ import annotations

import json
import math
import os
import posixpath
import re
import xml.etree.ElementTree as ElementTree
from collections import Counter, defaultdict
from collections.abc import Iterable, Iterator
from dataclasses import dataclass
from typing import Any

from talvaro_inspect.evaluation.model import CROWD, DIFFICULT, Prediction, Sample, TruthBox, TruthError, Unmatched
from talvaro_inspect.labels import LABELS
from talvaro_inspect.regular_file import open_regular
from talvaro_inspect.results.summary import FAILED, Photograph, Summary, common_folder

# Where a YOLO folder names its classes, in the order they are looked for.
YOLO_CLASS_FILES = ("classes.txt", "obj.names", "data.yaml", "data.yml")
# Text files of a YOLO folder that are no image's labels: lists of images
# that training tools read, and what talvaro-inspect's export adds.
YOLO_OTHER_FILES = frozenset({"classes.txt", "train.txt", "val.txt", "valid.txt", "test.txt",
                              "damaged.txt", "left-out.txt"})


@dataclass(frozen=True)
class TruthEntry:
    """One image of the truth: its name relative to the truth (without its
    extension when the format does not say it), its size when the format
    says it, and its boxes in pixels (labels as the truth writes them)."""

    name: str
    boxes: tuple[TruthBox, ...]
    size: tuple[float, float] | None = None
    has_extension: bool = True
    # YOLO's boxes, normalised to a size that the photograph gives.
    normalised: bool = False


# -- reading ----------------------------------------------------------------

def _read_text(path: str) -> str:
    try:
        with open_regular(path) as file:
            data: bytes = file.read()
    except OSError as exc:
        raise TruthError("%s cannot be read: %s" % (path, exc.strerror or exc)) from None
    try:
        return data.decode("utf-8-sig")
    except UnicodeDecodeError:
        raise TruthError("%s is not UTF-8 text" % path) from None


def _number(value: Any, what: str) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
        raise ValueError("%s is no number: %r" % (what, value))
    return float(value)


def _clean_name(name: str) -> str:
    """A truth's name of an image as a path with '/' between its parts
    (Windows tools write '\\')."""
    return posixpath.normpath(name.replace("\\", "/"))


def _coco_entries(path: str) -> list[TruthEntry]:
    try:
        document = json.loads(_read_text(path))
    except json.JSONDecodeError as exc:
        raise TruthError("%s is not JSON: %s" % (path, exc)) from None
    try:
        names = {category["id"]: str(category["name"]).strip() for category in document["categories"]}
        boxes: dict[Any, list[TruthBox]] = defaultdict(list)
        for annotation in document.get("annotations") or ():
            x, y, width, height = (_number(v, "a bbox value") for v in annotation["bbox"])
            category = annotation["category_id"]
            if category not in names:
                raise ValueError("annotation %r names category %r, which it does not list"
                                 % (annotation.get("id"), category))
            boxes[annotation["image_id"]].append(TruthBox(
                names[category], (x, y, x + width, y + height), CROWD if annotation.get("iscrowd") else None))
        entries = []
        for image in _by_id(document["images"]):
            size = ((_number(image["width"], "a width"), _number(image["height"], "a height"))
                    if image.get("width") and image.get("height") else None)
            entries.append(TruthEntry(_clean_name(str(image["file_name"])), tuple(boxes.pop(image["id"], ())), size))
    except (KeyError, TypeError, ValueError, AttributeError) as exc:
        raise TruthError("%s is not COCO annotations: %s" % (path, _reason(exc))) from None
    if boxes:
        raise TruthError("%s is not COCO annotations: annotations name image %r, which it does not list"
                         % (path, next(iter(boxes))))
    return entries


def _by_id(images: list[Any]) -> list[Any]:
    """COCO's images in COCO's order, that of their ids (numbers, or
    text); ValueError for ids of both kinds, which have no order."""
    ids = [image["id"] for image in images]
    numbers = [isinstance(i, (int, float)) and not isinstance(i, bool) for i in ids]
    if not (all(numbers) or all(isinstance(i, str) for i in ids)):
        raise ValueError("its image ids are not all numbers or all text, so they have no order")
    order = sorted(range(len(images)), key=ids.__getitem__)
    return [images[i] for i in order]


def _reason(exc: Exception) -> str:
    return "no %s" % exc if isinstance(exc, KeyError) else str(exc)


def _files(folder: str, suffix: str) -> Iterator[str]:
    """The files below `folder` whose names end in `suffix` (any case),
    relative to it, in a stable order; hidden files and folders are left
    out."""
    for parent, folders, names in os.walk(folder):
        folders[:] = sorted(f for f in folders if not f.startswith("."))
        for name in sorted(names):
            if name.lower().endswith(suffix) and not name.startswith("."):
                yield os.path.relpath(os.path.join(parent, name), folder)


def _below(folder: str, preferred: str) -> str:
    """The sub-folder `preferred` when there is one, else `folder`."""
    inner = os.path.join(folder, preferred)
    return inner if os.path.isdir(inner) else folder


def _xml_number(element: ElementTree.Element, tag: str) -> float:
    text = element.findtext(tag)
    if text is None:
        raise ValueError("no <%s>" % tag)
    return float(text.strip())


def _voc_entry(folder: str, relative: str) -> TruthEntry:
    path = os.path.join(folder, relative)
    try:
        root = ElementTree.fromstring(_read_text(path))
    except ElementTree.ParseError as exc:
        raise TruthError("%s is not XML: %s" % (path, exc)) from None
    try:
        if root.tag != "annotation":
            raise ValueError("its root is <%s>, not <annotation>" % root.tag)
        boxes = []
        for item in root.iter("object"):
            bndbox = item.find("bndbox")
            if bndbox is None:
                raise ValueError("an object without <bndbox>")
            xmin, ymin, xmax, ymax = (_xml_number(bndbox, tag) for tag in ("xmin", "ymin", "xmax", "ymax"))
            difficult = (item.findtext("difficult") or "0").strip() not in ("0", "")
            boxes.append(TruthBox((item.findtext("name") or "").strip(), (xmin - 1, ymin - 1, xmax, ymax),
                                  DIFFICULT if difficult else None))
        size_element = root.find("size")
        size = None
        if size_element is not None and size_element.findtext("width") and size_element.findtext("height"):
            size = (_xml_number(size_element, "width"), _xml_number(size_element, "height"))
            size = size if size[0] > 0 and size[1] > 0 else None
    except ValueError as exc:
        raise TruthError("%s is not a Pascal VOC annotation: %s" % (path, exc)) from None
    place = posixpath.dirname(_clean_name(relative))
    filename = (root.findtext("filename") or "").strip()
    if filename:
        return TruthEntry(_clean_name(posixpath.join(place, posixpath.basename(_clean_name(filename)))), tuple(boxes),
                      size)
    return TruthEntry(_clean_name(os.path.splitext(relative)[0]), tuple(boxes), size, has_extension=False)


def _voc_entries(folder: str) -> list[TruthEntry]:
    annotations = _below(folder, "Annotations")
    return [_voc_entry(annotations, relative) for relative in _files(annotations, ".xml")]


def _yaml_names(text: str, path: str) -> list[str]:
    """The `names` of a YOLO data.yaml, in any of the forms training tools
    write: a flow list (names: [a, b]), a block list (- a) or a mapping of
    class numbers (0: a)."""
    lines = text.splitlines()
    for number, line in enumerate(lines):
        found = re.match(r"names\s*:\s*(.*?)\s*$", line)
        if not found:
            continue
        rest = found.group(1)
        if rest.startswith("["):
            inner = rest.strip("[]")
            return [_yaml_scalar(item) for item in inner.split(",") if item.strip()]
        if rest and not rest.startswith("#"):
            break
        listed: list[str] = []
        numbered: dict[int, str] = {}
        for item in lines[number + 1:]:
            if not item.strip() or item.lstrip().startswith("#"):
                continue
            if not item[:1].isspace() and not item.startswith("-"):
                break
            entry = item.strip()
            if entry.startswith("-"):
                listed.append(_yaml_scalar(entry[1:]))
            elif re.match(r"\d+\s*:", entry):
                key, _, value = entry.partition(":")
                numbered[int(key)] = _yaml_scalar(value)
            else:
                break
        if numbered:
            if sorted(numbered) != list(range(len(numbered))):
                raise TruthError("%s numbers its names %s, not 0, 1, 2, ..." % (path, sorted(numbered)))
            return [numbered[i] for i in range(len(numbered))]
        return listed
    raise TruthError("%s has no list of class names (names:)" % path)


def _yaml_scalar(text: str) -> str:
    text = re.sub(r"\s+#.*$", "", text).strip()
    if len(text) >= 2 and text[0] == text[-1] and text[0] in "'\"":
        text = text[1:-1]
    return text


def _yolo_classes(folder: str) -> list[str]:
    for name in YOLO_CLASS_FILES:
        path = os.path.join(folder, name)
        if os.path.isfile(path):
            text = _read_text(path)
            if name.startswith("data."):
                return _yaml_names(text, path)
            return [line.strip() for line in text.splitlines() if line.strip()]
    raise TruthError("%s has no class names (%s)" % (folder, ", ".join(YOLO_CLASS_FILES)))


def _yolo_entry(folder: str, relative: str, classes: list[str]) -> TruthEntry:
    path = os.path.join(folder, relative)
    boxes = []
    for number, line in enumerate(_read_text(path).splitlines(), 1):
        fields = line.split()
        if not fields:
            continue
        try:
            if len(fields) != 5:
                raise ValueError("%d values, not 5 (class, centre x, centre y, width, height)" % len(fields))
            kind = int(fields[0])
            if not 0 <= kind < len(classes):
                raise ValueError("class %d, of %d classes" % (kind, len(classes)))
            x, y, width, height = (float(value) for value in fields[1:])
            if not all(math.isfinite(v) for v in (x, y, width, height)):
                raise ValueError("a value that is no number")
        except ValueError as exc:
            raise TruthError("%s, line %d, is no YOLO label: %s" % (path, number, exc)) from None
        boxes.append(TruthBox(classes[kind], (x - width / 2, y - height / 2, x + width / 2, y + height / 2)))
    return TruthEntry(_clean_name(os.path.splitext(relative)[0]), tuple(boxes), has_extension=False, normalised=True)


def _yolo_entries(folder: str) -> list[TruthEntry]:
    classes = _yolo_classes(folder)
    labels = _below(folder, "labels")
    return [_yolo_entry(labels, relative, classes) for relative in _files(labels, ".txt")
            if labels != folder or relative not in YOLO_OTHER_FILES]


def _truth_format(path: str) -> str:
    """coco, voc or yolo, by what the path holds."""
    if os.path.isfile(path):
        return "coco"
    if not os.path.isdir(path):
        raise TruthError("%s: no such file or folder" % path)
    if os.path.isfile(os.path.join(path, "annotations.json")):
        return "coco"
    if any(os.path.isfile(os.path.join(path, name)) for name in YOLO_CLASS_FILES):
        return "yolo"
    if os.path.isdir(os.path.join(path, "Annotations")) or next(_files(path, ".xml"), None) is not None:
        return "voc"
    raise TruthError("%s is no COCO file, Pascal VOC folder or YOLO folder" % path)


def read_entries(path: str) -> list[TruthEntry]:
    """The images of the truth at `path`: a COCO file (or a folder with
    annotations.json), a VOC folder or a YOLO folder."""
    kind = _truth_format(path)
    if kind == "coco":
        return _coco_entries(os.path.join(path, "annotations.json") if os.path.isdir(path) else path)
    return _voc_entries(path) if kind == "voc" else _yolo_entries(path)


# -- matching ---------------------------------------------------------------

def _key(name: str, root: str | None) -> str:
    """What a truth's name of an image is matched by: its file name, or its
    path relative to the root (that of an absolute name made relative)."""
    if root is None:
        return posixpath.basename(name)
    return _clean_name(os.path.relpath(name, root)) if posixpath.isabs(name) else name


def _photograph_name(photograph: Photograph, root: str | None) -> str:
    if root is None:
        return posixpath.basename(_clean_name(photograph.path))
    return _clean_name(os.path.relpath(photograph.path, root))


def _predictions(photograph: Photograph) -> tuple[Prediction, ...]:
    return tuple(Prediction(d.record.label, d.record.score, d.record.box) for d in photograph.detections)


def _in_pixels(entry: TruthEntry, width: int, height: int) -> tuple[TruthBox, ...]:
    if not entry.normalised:
        return entry.boxes
    return tuple(TruthBox(b.label, (b.box[0] * width, b.box[1] * height, b.box[2] * width, b.box[3] * height),
                          b.ignored) for b in entry.boxes)


def _same_size(entry: TruthEntry, photograph: Photograph) -> bool:
    if entry.normalised:
        return bool(photograph.width and photograph.height)
    if entry.size is None or not (photograph.width and photograph.height):
        return True
    return entry.size == (photograph.width, photograph.height)


def match(entries: Iterable[TruthEntry], summary: Summary, root: str | None = None,
          labelled_only: bool = False) -> tuple[list[Sample], Unmatched]:
    """The samples of the summary's photographs that the truth entries name
    (in the entries' order: the truth's), and what is left unmatched; with
    `labelled_only`, the photographs the truth lacks are left out as asked
    (Unmatched.unlabelled), failed ones too. TruthError when an entry names
    a file name that several photographs share, or two entries name one
    photograph."""
    by_name = root is None
    photographs: dict[tuple[str, bool], list[Photograph]] = defaultdict(list)
    for photograph in summary.photographs:
        name = _photograph_name(photograph, root)
        photographs[(name, True)].append(photograph)
        photographs[(os.path.splitext(name)[0], False)].append(photograph)
    matched: dict[str, TruthEntry] = {}
    only_in_truth = []
    for entry in entries:
        key = _key(entry.name, root)
        found = photographs.get((key, entry.has_extension), [])
        if not found:
            only_in_truth.append(entry.name)
            continue
        if len(found) > 1:
            raise TruthError("the truth's %s names %d photographs: %s%s" % (
                entry.name, len(found), ", ".join(p.path for p in found),
                "; give the folder the truth's names are relative to" if by_name else ""))
        photograph = found[0]
        if photograph.path in matched:
            raise TruthError("the truth names %s twice: %s and %s" % (
                photograph.path, matched[photograph.path].name, entry.name))
        matched[photograph.path] = entry
    not_evaluated, other_size, only_in_summary, unlabelled = [], [], [], []
    judged: dict[str, Photograph] = {}
    for photograph in summary.photographs:
        if photograph.path not in matched and labelled_only:
            unlabelled.append(photograph.path)
        elif photograph.status == FAILED:
            not_evaluated.append(photograph.path)
        elif photograph.path not in matched:
            only_in_summary.append(photograph.path)
        elif not _same_size(matched[photograph.path], photograph):
            other_size.append(photograph.path)
        else:
            judged[photograph.path] = photograph
    samples, unknown, unknown_detected = [], Counter[str](), Counter[str]()
    for path, entry in matched.items():
        if path not in judged:
            continue
        photograph = judged[path]
        boxes = _in_pixels(entry, photograph.width or 0, photograph.height or 0)
        unknown.update(b.label for b in boxes if b.label not in LABELS)
        predictions = _predictions(photograph)
        unknown_detected.update(p.label for p in predictions if p.label not in LABELS)
        if root is not None:
            name = _photograph_name(photograph, root)
        else:
            name = entry.name if entry.has_extension else entry.name + os.path.splitext(photograph.path)[1]
        samples.append(Sample(photograph.path, name, tuple(b for b in boxes if b.label in LABELS),
                              tuple(p for p in predictions if p.label in LABELS)))
    return samples, Unmatched(tuple(only_in_truth), tuple(only_in_summary), dict(sorted(unknown.items())),
                              tuple(not_evaluated), tuple(other_size), dict(sorted(unknown_detected.items())),
                              tuple(unlabelled))


def read_truth(path: str, summary: Summary, root: str | None = None,
               labelled_only: bool = False) -> tuple[list[Sample], Unmatched]:
    """The summary's photographs with the truth at `path` (a COCO file, a
    Pascal VOC folder or a YOLO folder), matched by path relative to `root`
    or else by file name (see match). TruthError when the truth cannot be
    read or matched."""
    return match(read_entries(path), summary, root, labelled_only)


def truth_from_summary(truth_summary: Summary, summary: Summary,
                       labelled_only: bool = False) -> tuple[list[Sample], Unmatched]:
    """The summary's photographs with the detections of `truth_summary`
    (the reviewed truth of the same photographs) as their truth, matched by
    path (shown relative to the folder that holds them all; see match). A
    photograph that failed in the truth has no truth."""
    root = common_folder([p.path for p in truth_summary.photographs + summary.photographs]) or os.sep
    entries = [TruthEntry(_photograph_name(p, root),
                          tuple(TruthBox(d.record.label, d.record.box) for d in p.detections),
                          (p.width, p.height) if p.width and p.height else None)
               for p in truth_summary.photographs if p.status != FAILED]
    return match(entries, summary, root, labelled_only)
