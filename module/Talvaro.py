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

    frame = cv2.imread(filename)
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
import os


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


class DetectionLog:
    """The detection log, written to a hidden temporary file in the log's
    directory that replaces the log only once it is complete: a failed
    inspection leaves an earlier log as it was and no partial one."""

    serial = 0

    def __init__(self, log):
        DetectionLog.serial += 1
        directory = log[:log.rfind("/") + 1] if isinstance(log, str) else ""
        self.log = log
        self.temporary = "%s.talvaro-%d-%d.tmp" % (directory, os.getpid(), DetectionLog.serial)
        self.file = open(self.temporary, "w")
        self.write = self.file.write
        self.flush = self.file.flush
        self.replaced = False

    def __enter__(self):
        return self

    def close(self):
        self.file.close()
        os.rename(self.temporary, self.log)
        self.replaced = True

    def __exit__(self, *failure):
        """After a failure: the temporary file is closed and removed, and the
        failure stands."""
        if self.replaced:
            return
        with contextlib.suppress(Exception):
            self.file.close()
        with contextlib.suppress(OSError):
            os.unlink(self.temporary)


def write_image(name, image):
    """cv2.imwrite(name, image); a false result is an OSError naming the file."""
    if not cv2.imwrite(name, image):
        error = OSError("could not write the annotated image %r" % (name,))
        error.filename = name
        raise error


# The host's doctest table, bound last (a failure to make it reports line 1).
__test__ = {}
