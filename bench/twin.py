"""The module's five procedures written as plain Python functions, statement
for statement, for the frame-overhead benchmark: the same calls on the same
binding, so that the difference is what the native frame costs or saves.

`bind(cv2, nets)` sets the globals the procedures read, as the module body
does."""

import os

cv2 = breaker_net = junction_net = transformer_net = busway_net = fan_net = None
colorList = None
_serial = 0


def bind(binding, nets):
    global cv2, breaker_net, junction_net, transformer_net, busway_net, fan_net, colorList
    cv2 = binding
    breaker_net, junction_net, transformer_net, busway_net, fan_net = nets
    colorList = [(0, 255, 0), (0, 0, 255), (255, 0, 0), (0, 255, 255), (255, 255, 0), (200, 190, 60)]


# The three component procedures differ only in their network, kind word and
# palette entry; they are made from one text, so that each is an ordinary
# function with its values as constants and its network as a global.
COMPONENT = """
def {name}(ori_img, new_img):
    model = cv2.dnn_DetectionModel({net})
    model.setInputParams(scale=1 / 255, size=(416, 416), swapRB=True)
    classIds, scores, boxes = model.detect(ori_img, confThreshold=0.9, nmsThreshold=0.4)
    outputLog = []
    for classId, score, box in zip(classIds, scores, boxes):
        x_min = box[0]
        y_min = box[1]
        x_max = box[0] + box[2]
        y_max = box[1] + box[3]
        cv2.rectangle(new_img, (x_min, y_min), (x_max, y_max), color=colorList[{colour}], thickness=3)
        text = "%s: %.2f" % ("{word}", score)
        cv2.putText(new_img, text, (x_min, y_min - 5), cv2.FONT_HERSHEY_SIMPLEX, 0.35, color=colorList[{colour}],
                    thickness=1)
        outputLog.append("{{}}\\t{{}}\\t{{}},{{}},{{}},{{}}\\n".format("{word}", score, x_min, y_min, x_max, y_max))
    return outputLog
"""
for _name, _net, _word, _colour in (("fan_model", "fan_net", "fan", 5), ("busway_model", "busway_net", "busway", 4),
                                    ("transformer_model", "transformer_net", "transformer", 3)):
    exec(COMPONENT.format(name=_name, net=_net, word=_word, colour=_colour))


def junction_model(box_img, img, x_min, y_min):
    model = cv2.dnn_DetectionModel(junction_net)
    model.setInputParams(scale=1 / 255, size=(416, 416), swapRB=True)
    classIds, scores, boxes = model.detect(box_img, confThreshold=0.5, nmsThreshold=0.4)
    outputLog = []

    for classId, score, box in zip(classIds, scores, boxes):
        cv2.rectangle(img, (box[0] + x_min, box[1] + y_min), (box[0] + box[2] + x_min, box[1] + box[3] + y_min),
                      color=(255, 0, 0), thickness=1)
        outputLog.append("{}\t{}\t{},{},{},{}\n".format("junction", score, box[0] + x_min, box[1] + y_min,
                                                          box[0] + box[2] + x_min, box[1] + box[3] + y_min))
    return outputLog


def webcam_detect(filename):
    global _serial
    classes = ["breaker", "mc"]
    model = cv2.dnn_DetectionModel(breaker_net)
    model.setInputParams(scale=1 / 255, size=(416, 416), swapRB=True)

    frame = cv2.imread(filename)
    outputFrame = frame.copy()

    dot = filename.rfind(".", filename.rfind("/") + 1)
    w = [filename[:dot], filename[dot + 1:]] if dot >= 0 else [filename]
    writeImgFileName = w[0] + "_ai." + w[1]
    writeLogFileName = w[0] + "_ai.txt"
    _serial += 1
    temporary = os.path.join(os.path.dirname(writeLogFileName), ".talvaro-%d-%d.tmp" % (os.getpid(), _serial))
    fp = open(temporary, "w")
    try:
        classIds, scores, boxes = model.detect(outputFrame, confThreshold=0.6, nmsThreshold=0.4)
        outputLog = []

        for classId, score, box in zip(classIds, scores, boxes):
            x_min = box[0]
            y_min = box[1]
            x_max = box[0] + box[2]
            y_max = box[1] + box[3]

            cv2.rectangle(outputFrame, (x_min, y_min), (x_max, y_max), color=colorList[classId], thickness=3)

            text = "%s: %.2f" % (classes[classId], score)
            cv2.putText(outputFrame, text, (x_min, y_min - 5), cv2.FONT_HERSHEY_SIMPLEX, 0.35,
                        color=colorList[classId], thickness=1)
            fp.write("{}\t{}\t{},{},{},{}\n".format(classes[classId], score, x_min, y_min, x_max, y_max))

            left, top = max(x_min, 0), max(y_min, 0)
            boximg = outputFrame[top:max(y_max, 0), left:max(x_max, 0)]
            if boximg.shape[0] and boximg.shape[1]:
                outputLog += junction_model(boximg, outputFrame, left, top)

        outputLog += busway_model(frame, outputFrame)

        if len(boxes) == 0:
            outputLog += transformer_model(frame, outputFrame)
            outputLog += fan_model(frame, outputFrame)

        for i in outputLog:
            fp.write(i)

        fp.flush()
        fp.close()
        os.replace(temporary, writeLogFileName)
    except BaseException:
        fp.close()
        os.unlink(temporary)
        raise

    if not cv2.imwrite(writeImgFileName, outputFrame):
        raise OSError("could not write the annotated image %r" % writeImgFileName)
