"""Reference bookkeeping under load: every procedure, called many thousands
of times on its success paths and on the failure paths of its statements,
leaves the reference counts of its arguments, of the module's globals and of
the cached constants as they were, and the number of live objects flat."""

import gc
import os
import sys

import pytest

from support.scratch import folder_in_memory

CALLS = 10000
# The host's allocator settles a few blocks now and then whatever runs (a
# loop of plain open() and close() shows it too); a leak of anything per call
# gains at least CALLS blocks. References and tracked objects must not move.
BLOCK_NOISE = 16


def reference_sum(objects):
    return sum(sys.getrefcount(o) for o in objects)


def leaks(run, watched):
    """(references, allocated blocks, gc-tracked objects) gained over CALLS
    calls, after a warm-up that fills the caches the first calls make. The
    host's own allocators may settle a few blocks in a round; a leak gains
    in every round, so the best of a few rounds is the figure."""
    for _ in range(500):
        run()
    gc.collect()
    best = None
    for _ in range(4):
        gc.collect()
        references, blocks, tracked = reference_sum(watched), sys.getallocatedblocks(), len(gc.get_objects())
        for _ in range(CALLS):
            run()
        gc.collect()
        gained = (reference_sum(watched) - references, sys.getallocatedblocks() - blocks,
                  len(gc.get_objects()) - tracked)
        best = gained if best is None or sum(map(abs, gained)) < sum(map(abs, best)) else best
        if gained == (0, 0, 0):
            break
    return best


def flat(gained):
    references, blocks, objects = gained
    return references == 0 and objects == 0 and abs(blocks) <= BLOCK_NOISE


class Boom(Exception):
    pass


def ignoring(exception, function, *args):
    def run():
        try:
            function(*args)
        except exception:
            pass
    return run


@pytest.fixture()
def results_folder(tmp_path):
    """Where the calls write their results: tens of thousands of files and
    directory entries made durable, in memory where the machine allows it,
    so that the disk's speed does not decide how long the test takes."""
    with folder_in_memory(tmp_path) as folder:
        yield folder


@pytest.fixture()
def scene(talvaro, standin, results_folder, monkeypatch):
    """Detections everywhere, an image to inspect and the objects to watch:
    the arguments, the module's globals and the constants the calls pass."""
    monkeypatch.chdir(results_folder)
    standin.recording = True
    image = standin.Image(120, 160, name="site")
    standin.images["site.jpg"] = image
    standin.detections.update(
        breaker=standin.found((0, 0.87, (10, 20, 30, 40)), (1, 0.81, (50, 60, 20, 20))),
        junction=standin.found((0, 0.75, (1, 2, 3, 4))),
        busway=standin.found((0, 0.95, (5, 6, 7, 8))),
        transformer=standin.found((0, 0.93, (9, 9, 9, 9))),
        fan=standin.found((0, 0.97, (3, 3, 3, 3))))
    for call in (lambda: talvaro.webcam_detect("site.jpg"), lambda: talvaro.fan_model(image, image),
                 lambda: talvaro.junction_model(image, image, 100, 200)):
        call()
    # Small ints are shared by the whole process: their counts move with it.
    constants = {id(v): v for c in standin.journal for v in c.args + tuple(v for _, v in c.kwargs)
                 if isinstance(v, (float, str, tuple)) or (type(v) is int and not -5 <= v <= 256)}
    standin.journal.clear()
    standin.recording = False
    watched = [image, "site.jpg"] + list(vars(talvaro).values()) + list(constants.values())
    return talvaro, standin, image, watched


def success_paths(talvaro, standin, image):
    return {
        "fan_model": lambda: talvaro.fan_model(image, image),
        "busway_model": lambda: talvaro.busway_model(ori_img=image, new_img=image),
        "transformer_model": lambda: talvaro.transformer_model(image, new_img=image),
        "junction_model": lambda: talvaro.junction_model(image, image, 100, y_min=200),
        "webcam_detect": lambda: talvaro.webcam_detect("site.jpg"),
    }


def failure_paths(talvaro, standin, image):
    """(name, arrange, run): each fails at one statement; arrange sets the
    failure up and returns what undoes it."""
    def fail_on(name):
        def raise_boom(call):
            raise Boom(name)  # a new one each time: a raised instance keeps its traceback

        def arrange():
            standin.failures[name] = raise_boom
            return lambda: standin.failures.pop(name)
        return arrange

    def detect_gives(kind, result):
        def arrange():
            saved = standin.detections[kind]
            standin.detections[kind] = result
            return lambda: standin.detections.__setitem__(kind, saved)
        return arrange

    def without(name):
        def arrange():
            saved = getattr(talvaro, name)
            delattr(talvaro, name)
            return lambda: setattr(talvaro, name, saved)
        return arrange

    def image_named(filename):
        def arrange():
            standin.images[filename] = image
            return lambda: standin.images.pop(filename)
        return arrange

    def junction_fails():
        def raise_in_junction(call):
            if call.args[0].net.kind == "junction":
                raise Boom("junction")
        standin.failures["DetectionModel.detect"] = raise_in_junction
        return lambda: standin.failures.pop("DetectionModel.detect")

    def transformer_fails():
        undo_breaker = detect_gives("breaker", ((), (), ()))()

        def raise_in_transformer(call):
            if call.args[0].net.kind == "transformer":
                raise Boom("transformer")
        standin.failures["DetectionModel.detect"] = raise_in_transformer

        def undo():
            standin.failures.pop("DetectionModel.detect")
            undo_breaker()
        return undo

    fan = lambda: talvaro.fan_model(image, image)  # noqa: E731
    junction = lambda: talvaro.junction_model(image, image, 100, 200)  # noqa: E731
    webcam = lambda: talvaro.webcam_detect("site.jpg")  # noqa: E731
    nothing = lambda: (lambda: None)  # noqa: E731
    return [
        ("binding, too few", nothing, ignoring(TypeError, talvaro.fan_model, image)),
        ("binding, unexpected keyword", nothing,
         ignoring(TypeError, lambda: talvaro.fan_model(image, new_img=image, other=1))),
        ("binding, multiple values", nothing,
         ignoring(TypeError, lambda: talvaro.junction_model(image, image, 1, 2, box_img=image))),
        ("26 no cv2", without("cv2"), ignoring(NameError, fan)),
        ("27 setInputParams", fail_on("DetectionModel.setInputParams"), ignoring(Boom, fan)),
        ("28 unpack", detect_gives("fan", ((), ())), ignoring(ValueError, fan)),
        ("31 short box", detect_gives("fan", ((0,), (0.9,), ((),))), ignoring(IndexError, fan)),
        ("34 unaddable box", detect_gives("fan", ((0,), (0.9,), ((1, "a", 2, 3),))), ignoring(TypeError, fan)),
        ("35 rectangle", fail_on("rectangle"), ignoring(Boom, fan)),
        ("37 putText", fail_on("putText"), ignoring(Boom, fan)),
        ("74 no junction_net", without("junction_net"), ignoring(NameError, junction)),
        ("76 detect", fail_on("DetectionModel.detect"), ignoring(Boom, junction)),
        ("80 offsets", nothing, ignoring(TypeError, talvaro.junction_model, image, image, "x", 0)),
        ("90 imread", fail_on("imread"), ignoring(Boom, webcam)),
        ("91 missing image", nothing, ignoring(AttributeError, talvaro.webcam_detect, "absent.jpg")),
        ("94 no dot", image_named("site"), ignoring(IndexError, talvaro.webcam_detect, "site")),
        ("96 no directory", image_named("gone/site.jpg"), ignoring(OSError, talvaro.webcam_detect, "gone/site.jpg")),
        ("98 detect", fail_on("DetectionModel.detect"), ignoring(Boom, webcam)),
        ("107 no palette entry", detect_gives("breaker", ((6,), (0.9,), ((1, 2, 3, 4),))), ignoring(IndexError, webcam)),
        ("109 no label", detect_gives("breaker", ((2,), (0.9,), ((1, 2, 3, 4),))), ignoring(IndexError, webcam)),
        ("114 junction fails", junction_fails, ignoring(Boom, webcam)),
        ("116 busway fails", without("busway_model"), ignoring(NameError, webcam)),
        ("119 transformer fails", transformer_fails, ignoring(Boom, webcam)),
        ("128 imwrite raises", fail_on("imwrite"), ignoring(Boom, webcam)),
        ("128 imwrite false", nothing, None),
    ]


def test_success_paths_leak_nothing(scene, figures):
    talvaro, standin, image, watched = scene
    worst = (0, 0, 0)
    for name, run in success_paths(talvaro, standin, image).items():
        gained = leaks(run, watched)
        assert flat(gained), "%s gained %r (references, blocks, objects) over %d calls" % (name, gained, CALLS)
        worst = max(worst, gained)
    figures.append("references.success references_leaked_per_10000_calls %d" % worst[0])


def test_failure_paths_leak_nothing(scene, figures):
    talvaro, standin, image, watched = scene
    worst = (0, 0, 0)
    for name, arrange, run in failure_paths(talvaro, standin, image):
        if run is None:  # a false result of imwrite
            standin.imwrite_result = False
            run = ignoring(OSError, talvaro.webcam_detect, "site.jpg")
            undo = lambda: setattr(standin, "imwrite_result", True)  # noqa: E731
        else:
            undo = arrange()
        try:
            gained = leaks(run, watched)
        finally:
            undo()
        assert flat(gained), "%s gained %r (references, blocks, objects) over %d calls" % (name, gained, CALLS)
        worst = max(worst, gained)
    assert not [f for f in os.listdir(".") if f.startswith(".talvaro-")]
    figures.append("references.failure references_leaked_per_10000_calls %d" % worst[0])
