"""The tool's table of the networks (talvaro_inspect.network_table) held to
the module's listing, the one source of what the module runs: the networks
it reads and their files in its order, its palette, and for each procedure
the network it detects with, its confidence threshold, the words of its
labels and records and the colours it draws them in. Whatever the package
derives from the table is then the module's."""

import ast

import pytest

from talvaro_dev import listing
from talvaro_inspect import labels, module
from talvaro_inspect.network_table import FIRST_STAGE, NETWORK_TABLE
from talvaro_inspect.results.detections import STAGE_OF


def listed():
    """The module's statements as the listing states them: its top-level
    statements above the divider, and its procedures by name."""
    tree = ast.parse(listing.runnable_source())
    end = max(line for line, _ in listing.statements()[None])
    body = [node for node in tree.body if node.lineno <= end]
    return body, {node.name: node for node in body if isinstance(node, ast.FunctionDef)}


BODY, PROCEDURES = listed()


def dotted(node):
    """"cv2.dnn.readNetFromDarknet" for the expression cv2.dnn.readNetFromDarknet."""
    return dotted(node.value) + "." + node.attr if isinstance(node, ast.Attribute) else getattr(node, "id", "?")


def calls(procedure, name):
    """The calls of `name` (dotted) in a procedure, in the order of the listing."""
    found = [node for node in ast.walk(PROCEDURES[procedure]) if isinstance(node, ast.Call) and dotted(node.func) == name]
    return sorted(found, key=lambda node: (node.lineno, node.col_offset))


def keyword(call, name):
    (value,) = [k.value for k in call.keywords if k.arg == name]
    return value


def loaded_networks():
    """(name, cfg, weights) of each `<name>_net = cv2.dnn.readNetFromDarknet(cfg, weights)`, in order."""
    found = []
    for node in BODY:
        if isinstance(node, ast.Assign) and isinstance(node.value, ast.Call) \
                and dotted(node.value.func) == "cv2.dnn.readNetFromDarknet":
            (target,) = node.targets
            assert target.id.endswith("_net")
            found.append((target.id[:-len("_net")], *(ast.literal_eval(a) for a in node.value.args)))
    return found


def palette():
    (value,) = [node.value for node in BODY if isinstance(node, ast.Assign) and node.targets[0].id == "colorList"]
    return ast.literal_eval(value)


def detected_with(procedure):
    """The network global of the procedure's detection model, and the
    confidence threshold of its detection."""
    (model,) = calls(procedure, "cv2.dnn_DetectionModel")
    (detect,) = calls(procedure, "model.detect")
    return model.args[0].id, ast.literal_eval(keyword(detect, "confThreshold"))


def words(procedure):
    """The label words the procedure writes: the first stage's classes by
    index (webcam_detect's `classes`), else the word of each label text and
    record (the first value of each "..." % (word, ...))."""
    tree = PROCEDURES[procedure]
    classes = [node.value for node in ast.walk(tree) if isinstance(node, ast.Assign)
               and getattr(node.targets[0], "id", None) == "classes"]
    if classes:
        return ast.literal_eval(classes[0])
    formatted = {ast.literal_eval(node.right.elts[0]) for node in ast.walk(tree)
                 if isinstance(node, ast.BinOp) and isinstance(node.op, ast.Mod) and isinstance(node.right, ast.Tuple)}
    assert len(formatted) == 1, formatted
    return list(formatted)


def drawn_in(procedure):
    """How the procedure colours its boxes: ("entry", N) for colorList[N],
    ("class", None) for colorList at the class index, ("colour", value) for
    a colour of its own."""
    (box,) = calls(procedure, "cv2.rectangle")
    colour = keyword(box, "color")
    if isinstance(colour, ast.Subscript):
        assert colour.value.id == "colorList"
        index = colour.slice
        return ("class", None) if isinstance(index, ast.Name) else ("entry", ast.literal_eval(index))
    return "colour", ast.literal_eval(colour)


def gathered(procedure):
    """The procedures called in `procedure` (outputLog += <name>(...))."""
    return {dotted(node.value.func) for node in ast.walk(PROCEDURES[procedure])
            if isinstance(node, ast.AugAssign) and isinstance(node.value, ast.Call)}


def test_the_networks_are_read_from_the_files_in_the_order_the_module_reads_them():
    assert sorted(network.loaded for network in NETWORK_TABLE) == list(range(len(NETWORK_TABLE)))
    assert [(network.name, network.cfg, network.weights) for network in module.NETWORKS] == loaded_networks()


def test_the_palette_is_the_modules():
    assert sorted(label.palette_entry for network in NETWORK_TABLE for label in network.labels) == list(
        range(len(labels.PALETTE)))
    assert list(labels.PALETTE) == palette()


def test_every_procedure_of_the_listing_has_its_row():
    assert sorted(module.PROCEDURES) == sorted(PROCEDURES)


@pytest.mark.parametrize("network", NETWORK_TABLE, ids=lambda network: network.name)
def test_a_networks_procedure_threshold_labels_and_colours_are_the_listings(network):
    assert detected_with(network.procedure) == (network.name + "_net", network.threshold)
    assert [label.word for label in network.labels] == words(network.procedure)
    how, value = drawn_in(network.procedure)
    for class_id, label in enumerate(network.labels):
        assert palette()[label.palette_entry] == label.colour
        if how == "class":  # the first stage: colorList at the class index
            assert label.from_palette and label.palette_entry == class_id
        elif how == "entry":
            assert label.from_palette and label.palette_entry == value
        else:
            assert not label.from_palette and label.colour == value


def test_the_first_stage_gathers_every_other_stage():
    (first,) = [network for network in NETWORK_TABLE if network.stage == FIRST_STAGE]
    others = [network for network in NETWORK_TABLE if network is not first]
    assert gathered(first.procedure) == {network.procedure for network in others}
    # each of the others is named after its network (results.detections
    # finds the junctions by theirs)
    assert [network.stage for network in others] == [network.name for network in others]
    assert len(labels.LABELS) == len(set(labels.LABELS)) == len(STAGE_OF)
