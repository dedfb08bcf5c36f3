"""Scripts that use the module through its type stub: one whose calls are
all right, and one line per wrong use with the error code mypy gives it."""

import re
import textwrap

RIGHT = textwrap.dedent("""
    import numpy as np
    import Talvaro

    image = np.zeros((416, 416, 3), np.uint8)
    found: list[str] = Talvaro.fan_model(image, image.copy())
    found += Talvaro.busway_model(ori_img=image, new_img=image)
    found += Talvaro.transformer_model(image, new_img=image)
    found += Talvaro.junction_model(image[10:20, 10:20], image, 10, np.int32(10))
    Talvaro.webcam_detect("/site/site7.jpg")
    Talvaro.webcam_detect(filename="site7.jpg")
    colour: tuple[int, int, int] = Talvaro.colorList[0]
    tests: dict = Talvaro.__test__
    nets = [Talvaro.breaker_net, Talvaro.junction_net, Talvaro.transformer_net, Talvaro.busway_net, Talvaro.fan_net]
    nets[0].setPreferableBackend(Talvaro.cv2.dnn.DNN_BACKEND_OPENCV)
    nets[0].setPreferableTarget(targetId=0)
    layers = Talvaro.fan_net.getUnconnectedOutLayersNames()
    model = Talvaro.cv2.dnn_DetectionModel(Talvaro.busway_net)
    version = Talvaro.cv2.__version__
""")

WRONG = [
    ("Talvaro.fan_model(image)", "call-arg"),
    ("Talvaro.busway_model(image, image, image)", "call-arg"),
    ("Talvaro.transformer_model(image, new=image)", "call-arg"),
    ("Talvaro.junction_model(image, image, 1)", "call-arg"),
    ("Talvaro.junction_model(image, image, 'left', 2)", "arg-type"),
    ("Talvaro.webcam_detect(7)", "arg-type"),
    ("Talvaro.webcam_detect(['a.jpg'])", "arg-type"),
    ("n: int = len(Talvaro.webcam_detect('a.jpg'))", "func-returns-value"),
    ("s: str = Talvaro.fan_model(image, image)", "assignment"),
    ("Talvaro.colorList.append('red')", "arg-type"),
    ("Talvaro.webcam", "attr-defined"),
    ("Talvaro.fan_net.setPreferableBackend('cuda')", "arg-type"),
    ("Talvaro.fan_net.setPreferableTarget()", "call-arg"),
]
_WRONG_HEAD = ["import numpy as np", "import Talvaro", "image = np.zeros((416, 416, 3), np.uint8)"]
# The line number of WRONG[0] in the script.
FIRST_WRONG_LINE = len(_WRONG_HEAD) + 1
WRONG_SCRIPT = "\n".join(_WRONG_HEAD + [code for code, _ in WRONG]) + "\n"


def mypy_errors(output, script="use.py"):
    """The error codes mypy reports, by WRONG's entry: {code line: {codes}}."""
    found = {}
    for line in output.splitlines():
        m = re.match(r"%s:(\d+): error: .*\[([a-z-]+)\]$" % re.escape(script), line)
        if m:
            found.setdefault(wrong_use(int(m.group(1))), set()).add(m.group(2))
    return found


def wrong_use(line):
    """WRONG's code on that line of WRONG_SCRIPT, or "line N" for another."""
    index = line - FIRST_WRONG_LINE
    return WRONG[index][0] if 0 <= index < len(WRONG) else "line %d" % line


def pyright_errors(report):
    """The wrong uses (or other lines) on which pyright's JSON report
    (--outputjson) has an error."""
    return {wrong_use(d["range"]["start"]["line"] + 1) for d in report["generalDiagnostics"]
            if d["severity"] == "error"}


def expected_mypy_errors():
    return {code: {kind} for code, kind in WRONG}
