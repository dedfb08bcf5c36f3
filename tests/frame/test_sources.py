"""The module's sources as a maintainer meets them: every text a layer's
text file states is read somewhere; the frame's objects refer to nothing
defined above them; and the line tables come from the listing, so that a
statement moved in the listing moves in the module and one the listing
lacks stops the build."""

import glob
import os
import re
import shutil
import subprocess
import sys
import sysconfig

import pytest

from support import paths
from talvaro_dev.build import supported_pythons

SOURCES = ("module", "detect", "networks")
TEXT_FILES = ("module/frame_texts.hpp", "detect/detection_texts.hpp", "networks/network_texts.hpp")
GENERATOR = os.path.join(paths.REPO, "build_scripts", "listing_lines.py")
LAYER_CHECK = os.path.join(paths.REPO, "build_scripts", "check_layers.py")
LISTING = os.path.join(paths.REPO, "module", "Talvaro.py")


def source_files(root=paths.REPO):
    return [path for folder in SOURCES for path in glob.glob(os.path.join(root, folder, "*.[ch]pp"))]


def stated_texts(path):
    """The ids a text file states: its table entries, X(id, "..."), and its
    C-string constants, inline constexpr char id[]."""
    with open(path, encoding="utf-8") as text_file:
        text = text_file.read()
    return set(re.findall(r"\bX\((\w+), \"", text)) | set(re.findall(r"inline constexpr char (\w+)\[\]", text))


def unread_texts(root, text_file):
    """The ids of `text_file` that no other source of the module names as
    text::<id>, and that no row of a table in the file itself names (a row
    such as ROW(X, fan_net, single_cfg, ...) reads single_cfg)."""
    readers = ""
    for path in source_files(root):
        with open(path, encoding="utf-8") as source:
            text = source.read()
        if os.path.abspath(path) != os.path.abspath(os.path.join(root, text_file)):
            readers += text
        else:
            readers += "".join(" text::%s " % i for row in re.findall(r"ROW\(X, ([^)]*)\)", text)
                               for i in re.split(r",\s*", row))
    return sorted(i for i in stated_texts(os.path.join(root, text_file)) if not re.search(r"text::%s\b" % i, readers))


@pytest.mark.parametrize("text_file", TEXT_FILES)
def test_every_text_a_layer_states_is_read(text_file):
    assert stated_texts(os.path.join(paths.REPO, text_file))
    assert unread_texts(paths.REPO, text_file) == []


def layer_objects(build, folders):
    return [path for folder in folders for path in glob.glob(os.path.join(build, "CMakeFiles", "*", folder, "*.o"))]


def check_layers(frame, upper, stamp):
    return subprocess.run([sys.executable, LAYER_CHECK, str(stamp), ";".join(frame), "--", ";".join(upper)],
                          capture_output=True, text=True)


def test_the_frames_objects_refer_to_nothing_defined_above_them(tmp_path):
    frame, upper = layer_objects(paths.BUILD, ["module"]), layer_objects(paths.BUILD, ["detect", "networks"])
    assert frame and upper
    done = check_layers(frame, upper, tmp_path / "stamp")
    assert (done.returncode, done.stderr) == (0, "")


@pytest.mark.parametrize("frame_source, upper_source, refused", [
    ("void body(); void start() { body(); }", "void body() {}", "body()"),
    ("extern int palette; int first() { return palette; }", "int palette = 3;", "palette"),
    ("void start() {}", "void start(); void body() { start(); }", None),
])
def test_the_layer_check_refuses_a_frame_that_uses_what_a_layer_above_defines(tmp_path, frame_source, upper_source,
                                                                              refused):
    objects = []
    for name, source in (("frame", frame_source), ("upper", upper_source)):
        (tmp_path / (name + ".cpp")).write_text(source)
        subprocess.run(["c++", "-c", str(tmp_path / (name + ".cpp")), "-o", str(tmp_path / (name + ".o"))], check=True)
        objects.append(str(tmp_path / (name + ".o")))
    done = check_layers([objects[0]], [objects[1]], tmp_path / "stamp")
    if refused is None:
        assert done.returncode == 0 and (tmp_path / "stamp").exists(), done.stderr
    else:
        assert done.returncode == 1 and not (tmp_path / "stamp").exists()
        assert "uses %s, which %s defines above it" % (refused, objects[1]) in done.stderr


# ---- the line tables --------------------------------------------------------


def generate(listing, header):
    return subprocess.run([sys.executable, GENERATOR, str(listing), str(header)], capture_output=True, text=True)


def test_the_generated_header_depends_on_the_listing_alone(tmp_path):
    # The same listing elsewhere, by another path, gives the build's header byte for byte.
    copy = tmp_path / "elsewhere" / "Talvaro.py"
    copy.parent.mkdir()
    shutil.copy(LISTING, copy)
    assert generate(copy, tmp_path / "listing_lines.hpp").returncode == 0
    with open(os.path.join(paths.BUILD, "generated", "listing_lines.hpp"), "rb") as built:
        assert (tmp_path / "listing_lines.hpp").read_bytes() == built.read()


def compile_against(listing_text, tmp_path, source, checks):
    """Compiles `source` (a file of the module) with the header generated
    from `listing_text`, followed by the static_asserts `checks`; returns
    the compiler's run."""
    (tmp_path / "Talvaro.py").write_text(listing_text)
    generated = generate(tmp_path / "Talvaro.py", tmp_path / "generated" / "listing_lines.hpp")
    assert generated.returncode == 0, generated.stderr
    unit = tmp_path / "unit.cpp"
    unit.write_text('#include "%s"\n%s\n' % (source, "\n".join("static_assert(%s);" % c for c in checks)))
    (oldest_major, oldest_minor), (newest_major, newest_minor) = supported_pythons()
    return subprocess.run(
        ["c++", "-std=c++20", "-fsyntax-only", "-I", paths.REPO, "-I", str(tmp_path / "generated"),
         "-I", sysconfig.get_paths()["include"],
         "-DTALVARO_OLDEST_PYTHON_HEX=0x%02x%02x0000" % (oldest_major, oldest_minor),
         "-DTALVARO_NEWEST_PYTHON_HEX=0x%02x%02x0000" % (newest_major, newest_minor), str(unit)],
        capture_output=True, text=True)


def listing_text():
    with open(LISTING, encoding="utf-8") as listing:
        return listing.read()


def swap_lines(text, first, second):
    """The text with two of its lines (numbered from 1) exchanged."""
    lines = text.splitlines(keepends=True)
    lines[first - 1], lines[second - 1] = lines[second - 1], lines[first - 1]
    return "".join(lines)


def line_of(text, statement):
    return [n for n, line in enumerate(text.splitlines(), 1) if line.strip() == statement][0]


PALETTE = "colorList = [(0, 255, 0), (0, 0, 255), (255, 0, 0), (0, 255, 255), (255, 255, 0), (200, 190, 60)]"


@pytest.mark.parametrize("moved, source, table, statement, by", [
    # the palette moves up over its comment, webcam_detect's outputLog down over a blank line
    ("palette", "networks/module_import.cpp", "talvaro::networks::lines.palette", PALETTE, -1),
    ("output log", "detect/procedures.cpp", "talvaro::detect::webcam_detect.lines.output_log", "outputLog = []", +1),
    ("a network's target", "networks/module_import.cpp", "talvaro::networks::networks[4].target",
     "fan_net.setPreferableTarget(cv2.dnn.DNN_TARGET_CUDA)", +1),
])
def test_a_statement_moved_in_the_listing_moves_in_the_module(tmp_path, moved, source, table, statement, by):
    text = listing_text()
    if statement == "outputLog = []":  # webcam_detect's, the last of that text
        at = [n for n, line in enumerate(text.splitlines(), 1) if line.strip() == statement][-1]
    else:
        at = line_of(text, statement)
    assert text.splitlines()[at + by - 1].strip() in ("", "# " + text.splitlines()[at + by - 1].strip()[2:])
    done = compile_against(swap_lines(text, at, at + by), tmp_path, source, ["%s == %d" % (table, at + by)])
    assert done.returncode == 0, done.stderr
    # and the unmoved listing does not satisfy the moved line
    done = compile_against(text, tmp_path, source, ["%s == %d" % (table, at + by)])
    assert done.returncode != 0


@pytest.mark.parametrize("change, source, message", [
    ("fp.flush() gone", "detect/procedures.cpp", "the_listing_has_no_such_statement_or_more_than_one"),
    ("a second fp.write(i)", "detect/procedures.cpp", "the_listing_has_no_such_statement_or_more_than_one"),
    ("busway_net never configured", "networks/module_import.cpp", "the_listing_has_no_such_statement_or_more_than_one"),
    ("fan_model renamed", "detect/procedures.cpp", "the_listing_has_no_such_procedure"),
    ("busway gathered inside the if", "detect/procedures.cpp", "a_component_stands_outside_its_stage"),
    ("busway gathered in the first stage's loop", "detect/procedures.cpp", "a_component_stands_outside_its_stage"),
])
def test_a_table_naming_what_the_listing_lacks_stops_the_build(tmp_path, change, source, message):
    text = listing_text()
    edited = {
        "fp.flush() gone": lambda: text.replace("        fp.flush()\n", "        pass\n"),
        "a second fp.write(i)": lambda: text.replace("        fp.flush()\n", "        fp.write(i)\n"),
        "busway_net never configured": lambda: text.replace(
            "busway_net.setPreferableTarget(cv2.dnn.DNN_TARGET_CUDA)\n", "pass\n"),
        "fan_model renamed": lambda: text.replace("def fan_model(", "def fan_detector("),
        "busway gathered inside the if": lambda: text.replace(
            "        outputLog += busway_model(frame, outputFrame)\n", "\n").replace(
            "            outputLog += fan_model(frame, outputFrame)\n",
            "            outputLog += fan_model(frame, outputFrame); outputLog += busway_model(frame, outputFrame)\n"),
        "busway gathered in the first stage's loop": lambda: text.replace(
            "        outputLog += busway_model(frame, outputFrame)\n", "\n").replace(
            "max(x_min, 0), max(y_min, 0))\n",
            "max(x_min, 0), max(y_min, 0)); outputLog += busway_model(frame, outputFrame)\n"),
    }[change]()
    assert edited != text
    done = compile_against(edited, tmp_path, source, [])
    assert done.returncode != 0
    assert message in done.stderr
