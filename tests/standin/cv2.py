"""A recording stand-in for OpenCV's binding, in plain Python.

Every call the module makes into it lands in `journal` as a `Call`: the
callable's name, the positional arguments and the keyword arguments as
(name, value) pairs in the order they were passed. Tests tell it what each
detector returns (`detections`), what `imread` gives (`images`), what
`imwrite` answers (`imwrite_result`) and where to raise (`failures`). It
notes every detection that one thread starts while another thread's is
still running (`overlaps`).

No numpy: it runs on every CPython the module builds for.
"""

import collections
import os
import threading

Call = collections.namedtuple("Call", "name args kwargs")

journal = []
# kind ("breaker", "junction", ...) -> list of results for successive detect
# calls, or one result for every call. A result is what detect returns.
detections = {}
# file name -> Image, for imread; unknown names give None as the binding does.
images = {}
imwrite_result = True
# False: calls are not journaled (for loops of many thousands of calls).
recording = True
# callable name -> exception instance (or a function of the Call that raises
# or returns a replacement result), consulted on every call of that name.
failures = {}
# (thread, other thread) for each detection that `thread` started while a
# detection of `other thread` was running.
overlaps = []
_detecting = []  # the threads inside a detection now, one entry per detection

DNN_BACKEND_CUDA = 5
DNN_TARGET_CUDA = 6
IMREAD_UNCHANGED = -1
FONT_HERSHEY_SIMPLEX = 0


class error(Exception):
    """What the binding raises for its own failures."""


def reset():
    journal.clear()
    detections.clear()
    images.clear()
    failures.clear()
    overlaps.clear()
    global imwrite_result, recording
    imwrite_result = True
    recording = True


def _record(name, args, kwargs):
    failure = failures.get(name)
    if not recording and failure is None:
        return None
    call = Call(name, args, tuple(kwargs.items()))
    if recording:
        journal.append(call)
    if failure is None:
        return None
    if isinstance(failure, BaseException):
        raise failure
    return failure(call)


def calls(*names):
    """The journal's entries, only those of the given names if any."""
    return [c for c in journal if not names or c.name in names]


def nothing():
    """A detector result with no detection."""
    return ((), (), ())


def found(*items):
    """A detector result from (class id, score, (left, top, width, height)) items."""
    return (tuple(i[0] for i in items), tuple(i[1] for i in items), tuple(tuple(i[2]) for i in items))


class Image:
    """An image: only its shape, its origin and the drawings made on it."""

    def __init__(self, rows, columns, name="image", parent=None, rows_range=None, columns_range=None):
        self.shape = (rows, columns, 3)
        self.name = name
        self.parent = parent
        self.rows_range = rows_range
        self.columns_range = columns_range

    def copy(self, *args, **kwargs):
        replaced = _record("Image.copy", (self,) + args, kwargs)
        if replaced is not None:
            return replaced
        return Image(self.shape[0], self.shape[1], name=self.name + ".copy")

    def __getitem__(self, key):
        replaced = _record("Image.__getitem__", (self, key), {})
        if replaced is not None:
            return replaced
        rows, columns = key
        r = range(*rows.indices(self.shape[0]))
        c = range(*columns.indices(self.shape[1]))
        return Image(len(r), len(c), name=self.name + "[crop]", parent=self, rows_range=r, columns_range=c)

    def __repr__(self):
        return "<Image %s %dx%d>" % (self.name, self.shape[0], self.shape[1])


class Net:
    def __init__(self, cfg, weights):
        self.cfg = cfg
        self.weights = weights
        base = os.path.basename(weights)
        self.kind = base[len("yolov4-"):].split("_")[0] if base.startswith("yolov4-") else base

    def setPreferableBackend(self, *args, **kwargs):
        return _record("Net.setPreferableBackend", (self,) + args, kwargs)

    def setPreferableTarget(self, *args, **kwargs):
        return _record("Net.setPreferableTarget", (self,) + args, kwargs)

    def __repr__(self):
        return "<Net %s>" % self.kind


class _Dnn:
    """The binding's dnn submodule."""

    DNN_BACKEND_CUDA = DNN_BACKEND_CUDA
    DNN_TARGET_CUDA = DNN_TARGET_CUDA

    @staticmethod
    def readNetFromDarknet(*args, **kwargs):
        replaced = _record("dnn.readNetFromDarknet", args, kwargs)
        if replaced is not None:
            return replaced
        cfg, weights = args
        for path in (cfg, weights):
            if not os.path.isfile(path):
                raise error("Can't open \"%s\"" % path)
        return Net(cfg, weights)


dnn = _Dnn()


class DetectionModel:
    def __init__(self, net):
        self.net = net

    def setInputParams(self, *args, **kwargs):
        return _record("DetectionModel.setInputParams", (self,) + args, kwargs)

    def detect(self, *args, **kwargs):
        me = threading.current_thread().name
        overlaps.extend((me, other) for other in set(_detecting) if other != me)
        _detecting.append(me)
        try:
            replaced = _record("DetectionModel.detect", (self,) + args, kwargs)
            if replaced is not None:
                return replaced
            result = detections.get(getattr(self.net, "kind", None), nothing())
            if isinstance(result, list):
                return result.pop(0) if result else nothing()
            return result
        finally:
            _detecting.remove(me)

    def __repr__(self):
        return "<DetectionModel %r>" % (self.net,)


def dnn_DetectionModel(*args, **kwargs):
    replaced = _record("dnn_DetectionModel", args, kwargs)
    if replaced is not None:
        return replaced
    return DetectionModel(*args)


def imread(*args, **kwargs):
    replaced = _record("imread", args, kwargs)
    if replaced is not None:
        return replaced
    # by the name given, else by the file a link of that name leads to,
    # else (the batch gives the module a link to the bytes it read of a
    # photograph, in a memory file) by the file that holds those bytes
    found = images.get(args[0])
    if found is None and type(args[0]) is str and os.path.islink(args[0]):
        found = images.get(os.path.realpath(args[0]))
    if found is None and type(args[0]) is str and os.path.isfile(args[0]):
        found = next((image for name, image in images.items() if _same_bytes(name, args[0])), None)
    return found


def _same_bytes(name, path):
    if type(name) is not str or not os.path.isfile(name):
        return False
    with open(name, "rb") as one, open(path, "rb") as other:
        return one.read() == other.read()


def imdecode(*args, **kwargs):
    """None, as the binding answers for data that is no image: what imwrite
    writes here is text (the batch tool decodes an annotated image whose
    size Pillow cannot read)."""
    return _record("imdecode", args, kwargs)


def image_file(image):
    """What imwrite writes for `image`: its text form, so that a test sees
    which image landed under which name."""
    return ("%r\n" % (image,)).encode()


def imwrite(*args, **kwargs):
    """Writes image_file(image) to the name, as the binding writes the
    encoded image, when it is to answer True."""
    replaced = _record("imwrite", args, kwargs)
    if replaced is not None:
        return replaced
    if imwrite_result and isinstance(args[0], str):
        with open(args[0], "wb") as out:
            out.write(image_file(args[1]))
    return imwrite_result


def rectangle(*args, **kwargs):
    return _record("rectangle", args, kwargs)


def putText(*args, **kwargs):
    return _record("putText", args, kwargs)


def setNumThreads(*args, **kwargs):
    return _record("setNumThreads", args, kwargs)
