import cv2
This file lists the statements of the compiled module Talvaro, each on the line its tracebacks name. It is not the module and cannot be imported: build or install Talvaro for this Python.
breaker_net = cv2.dnn.readNetFromDarknet("yolov4-breaker.cfg", "yolov4-breaker_10000.weights")
junction_net = cv2.dnn.readNetFromDarknet("yolov4-single.cfg", "yolov4-junction_10000.weights")
transformer_net = cv2.dnn.readNetFromDarknet("yolov4-single.cfg", "yolov4-transformer_10000.weights")
busway_net = cv2.dnn.readNetFromDarknet("yolov4-single.cfg", "yolov4-busway_10000.weights")
fan_net = cv2.dnn.readNetFromDarknet("yolov4-single.cfg", "yolov4-fan_10000.weights")

# Every network on OpenCV's CUDA back end and target, in the order they were loaded.
breaker_net.setPreferableBackend(cv2.dnn.DNN_BACKEND_CUDA)
breaker_net.setPreferableTarget(cv2.dnn.DNN_TARGET_CUDA)
junction_net.setPreferableBackend(cv2.dnn.DNN_BACKEND_CUDA)
junction_net.setPreferableTarget(cv2.dnn.DNN_TARGET_CUDA)
transformer_net.setPreferableBackend(cv2.dnn.DNN_BACKEND_CUDA)
transformer_net.setPreferableTarget(cv2.dnn.DNN_TARGET_CUDA)
busway_net.setPreferableBackend(cv2.dnn.DNN_BACKEND_CUDA)
busway_net.setPreferableTarget(cv2.dnn.DNN_TARGET_CUDA)
fan_net.setPreferableBackend(cv2.dnn.DNN_BACKEND_CUDA)
fan_net.setPreferableTarget(cv2.dnn.DNN_TARGET_CUDA)


# The palette, BGR: the first stage's classes 0 and 1, blue, then the transformer, busway and fan colours.
colorList = [(0, 255, 0), (0, 0, 255), (255, 0, 0), (0, 255, 255), (255, 255, 0), (200, 190, 60)]

def fan_model(ori_img, new_img):
    model = cv2.dnn_DetectionModel(fan_net)
    model.setInputParams(scale=1 / 255, size=(416, 416), swapRB=True)
    classIds, scores, boxes = model.detect(ori_img, confThreshold=0.9, nmsThreshold=0.4)
    outputLog = []
    for classId, score, box in zip(classIds, scores, boxes):
        x_min = box[0]
        y_min = box[1]
        x_max = box[0] + box[2]
        y_max = box[1] + box[3]
        cv2.rectangle(new_img, (x_min, y_min), (x_max, y_max), color=colorList[5], thickness=3)
        text = "%s: %.2f" % ("fan", score)
        cv2.putText(new_img, text, (x_min, y_min - 5), cv2.FONT_HERSHEY_SIMPLEX, 0.35, color=colorList[5], thickness=1)
        outputLog.append("%s\t%s\t%s,%s,%s,%s\n" % ("fan", score, x_min, y_min, x_max, y_max))
    return outputLog

def busway_model(ori_img, new_img):
    model = cv2.dnn_DetectionModel(busway_net)
    model.setInputParams(scale=1 / 255, size=(416, 416), swapRB=True)
    classIds, scores, boxes = model.detect(ori_img, confThreshold=0.9, nmsThreshold=0.4)
    outputLog = []
    for classId, score, box in zip(classIds, scores, boxes):
        x_min = box[0]
        y_min = box[1]
        x_max = box[0] + box[2]
        y_max = box[1] + box[3]
        cv2.rectangle(new_img, (x_min, y_min), (x_max, y_max), color=colorList[4], thickness=3)
        text = "%s: %.2f" % ("busway", score)
        cv2.putText(new_img, text, (x_min, y_min - 5), cv2.FONT_HERSHEY_SIMPLEX, 0.35, color=colorList[4], thickness=1)
        outputLog.append("%s\t%s\t%s,%s,%s,%s\n" % ("busway", score, x_min, y_min, x_max, y_max))
    return outputLog

def transformer_model(ori_img, new_img):
    model = cv2.dnn_DetectionModel(transformer_net)
    model.setInputParams(scale=1 / 255, size=(416, 416), swapRB=True)
    classIds, scores, boxes = model.detect(ori_img, confThreshold=0.9, nmsThreshold=0.4)
    outputLog = []
    for classId, score, box in zip(classIds, scores, boxes):
        x_min = box[0]
        y_min = box[1]
        x_max = box[0] + box[2]
        y_max = box[1] + box[3]
        cv2.rectangle(new_img, (x_min, y_min), (x_max, y_max), color=colorList[3], thickness=3)
        text = "%s: %.2f" % ("transformer", score)
        cv2.putText(new_img, text, (x_min, y_min - 5), cv2.FONT_HERSHEY_SIMPLEX, 0.35, color=colorList[3], thickness=1)
        outputLog.append("%s\t%s\t%s,%s,%s,%s\n" % ("transformer", score, x_min, y_min, x_max, y_max))
    return outputLog

def junction_model(box_img, img, x_min, y_min):
    model = cv2.dnn_DetectionModel(junction_net)
    model.setInputParams(scale=1 / 255, size=(416, 416), swapRB=True)
    classIds, scores, boxes = model.detect(box_img, confThreshold=0.5, nmsThreshold=0.4)
    outputLog = []

    for classId, score, box in zip(classIds, scores, boxes):
        cv2.rectangle(img, (box[0] + x_min, box[1] + y_min), (box[0] + box[2] + x_min, box[1] + box[3] + y_min), color=(255, 0, 0), thickness=1)
        outputLog.append("%s\t%s\t%s,%s,%s,%s\n" % ("junction", score, box[0] + x_min, box[1] + y_min, box[0] + box[2] + x_min, box[1] + box[3] + y_min))
    return outputLog


def webcam_detect(filename):
    classes = ["breaker", "mc"]
    model = cv2.dnn_DetectionModel(breaker_net)
    model.setInputParams(scale=1 / 255, size=(416, 416), swapRB=True)

    frame = cv2.imread(utf8_name(filename))
    outputFrame = frame.copy()

    w = split_name(filename)
    writeImgFileName = w[0] + "_ai." + w[1]
    writeLogFileName = w[0] + "_ai.txt"
    with DetectionLog(writeLogFileName) as fp:

        classIds, scores, boxes = model.detect(outputFrame, confThreshold=0.6, nmsThreshold=0.4)
        outputLog = []

        for classId, score, box in zip(classIds, scores, boxes):
            x_min = box[0]
            y_min = box[1]
            x_max = box[0] + box[2]
            y_max = box[1] + box[3]

            cv2.rectangle(outputFrame, (x_min, y_min), (x_max, y_max), color=colorList[classId], thickness=3)

            text = "%s: %.2f" % (classes[classId], score)
            cv2.putText(outputFrame, text, (x_min, y_min - 5), cv2.FONT_HERSHEY_SIMPLEX, 0.35, color=colorList[classId], thickness=1)
            fp.write("%s\t%s\t%s,%s,%s,%s\n" % (classes[classId], score, x_min, y_min, x_max, y_max))

            boximg = outputFrame[max(y_min, 0):max(y_max, 0), max(x_min, 0):max(x_max, 0)]
            if boximg.shape[0] != 0 and boximg.shape[1] != 0: outputLog += junction_model(boximg, outputFrame, max(x_min, 0), max(y_min, 0))

        outputLog += busway_model(frame, outputFrame)

        if len(boxes) == 0:
            outputLog += transformer_model(frame, outputFrame)
            outputLog += fan_model(frame, outputFrame)

        for i in outputLog:
            fp.write(i)

        fp.flush()
        fp.close()

    write_image(writeImgFileName, outputFrame)


# ---------------------------------------------------------------------------
# What the statements above use besides the binding and the host's built-ins.
# The module does these natively; written out here they make the listing run
# as plain Python, as the frame benchmark's twin of the module.

import contextlib
import errno
import os

# A directory whose file system cannot make its entries durable, or that may
# not be opened for it, is left as it is.
UNSYNCABLE_DIRECTORY = (errno.EINVAL, errno.ENOTSUP, errno.EROFS, errno.EACCES, errno.EBADF)


def utf8_name(name):
    """The name itself. A str that cannot be encoded as UTF-8 (lone
    surrogates, as os.listdir spells undecodable bytes) raises the host's
    UnicodeEncodeError: the binding cannot open such a name."""
    if isinstance(name, str):
        name.encode("utf-8")
    return name


def split_name(filename):
    """The stem and the extension of an image name, split at the last "." of
    its base name (the text after the last "/"), so that the results land
    beside the image whatever dots its directories hold. A base name without
    "." gives a list of one part. A name that is not a str is split by its
    own split(".")."""
    if not isinstance(filename, str):
        return filename.split(".")
    dot = filename.rfind(".", filename.rfind("/") + 1)
    if dot < 0:
        return [filename]
    return [filename[:dot], filename[dot + 1:]]


class Replacement:
    """A hidden temporary file beside a result file, ".talvaro-<16 hex
    digits>" and a suffix, in the result's directory: 64 bits of the
    operating system's random source, so that neither a second process (in
    another container, on another machine sharing the folder) nor anyone
    planting a link can know its name. It replaces the result in one rename,
    after its data and then the directory entry are made durable; until then
    the result keeps its earlier content. A replacement discarded before it
    replaced removes the file it made."""

    def __init__(self, result, suffix):
        directory = result[:result.rfind("/") + 1] if isinstance(result, str) else ""
        self.result = result
        self.name = "%s.talvaro-%s%s" % (directory, os.urandom(8).hex(), suffix)
        self.exists = self.replaced = False

    def create(self):
        """Creates the file empty, refusing any name that exists, a planted
        link included (FileExistsError)."""
        os.close(os.open(self.name, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o666))
        self.exists = True

    def sync(self):
        descriptor = os.open(self.name, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
        try:
            os.fsync(descriptor)
        finally:
            os.close(descriptor)

    def replace(self):
        try:
            os.rename(self.name, self.result)
        except OSError as error:  # named after the result, the only name the caller knows
            raise OSError(error.errno, error.strerror, self.result) from None
        self.replaced = True
        try:
            descriptor = os.open(os.path.dirname(self.result) or ".", os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
            try:
                os.fsync(descriptor)
            finally:
                os.close(descriptor)
        except OSError as error:
            if error.errno not in UNSYNCABLE_DIRECTORY:
                raise

    def discard(self):
        if self.exists and not self.replaced:
            with contextlib.suppress(OSError):
                os.unlink(self.name)


class DetectionLog:
    """The detection log, written to a hidden temporary file beside the log
    (opened with "x", so that no existing name of any kind is opened) which
    replaces the log only once it is complete: a failed inspection leaves an
    earlier log as it was and no partial one."""

    def __init__(self, log):
        self.replacement = Replacement(log, ".tmp")
        self.file = open(self.replacement.name, "x")
        self.replacement.exists = True
        self.write = self.file.write
        self.flush = self.file.flush

    def __enter__(self):
        return self

    def close(self):
        os.fsync(self.file.fileno())
        self.file.close()
        self.replacement.replace()

    def __exit__(self, *failure):
        """After a failure the temporary file is closed and removed, and the
        failure stands."""
        with contextlib.suppress(Exception):
            self.file.close()
        self.replacement.discard()


def write_image(name, image):
    """cv2.imwrite into a hidden temporary file beside `name` with the same
    extension (so that the binding picks the same encoder), which then
    replaces `name`: a reader never sees a partial image, and a failed write
    leaves an earlier image as it was. A false result is an OSError naming
    `name`. A name that is not a str is handed to the binding as it is."""
    imwrite = cv2.imwrite
    if not isinstance(name, str):
        if not imwrite(name, image):
            raise OSError("could not write the annotated image %r" % (name,))
        return
    dot = name.rfind(".", name.rfind("/") + 1)
    temporary = Replacement(name, name[dot:] if dot >= 0 else "")
    temporary.create()
    try:
        if not imwrite(temporary.name, image):
            raise OSError("could not write the annotated image %r" % (name,))
        temporary.sync()
        temporary.replace()
    finally:
        temporary.discard()


# The host's doctest table, bound last (a failure to make it reports line 1).
__test__ = {}
