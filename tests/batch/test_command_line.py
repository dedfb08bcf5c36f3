"""The command line people expect: --from FILE (- for standard input),
-q/--quiet, progress drawn as a bar only on a terminal and as a plain line
every few seconds elsewhere, and --help grouped by purpose with an
example."""

import io
import os
import re
import subprocess

import pytest

from support import paths
from support.sessions import run_in_session
from support.batch import EXPECTED, log_counts, result_files, run_tool, tool_env, write_picture
from support.python import run_python
from talvaro_inspect.progress import LINE_SECONDS, Lines
from talvaro_inspect.running.worker import NO_CUDA_BACK_END


def inspected_names(site):
    return {name for name in EXPECTED if os.path.exists(result_files(os.path.join(site, name))[1])}


# what the list holds (names relative to the site's parent), its line ends
LISTS = [
    ("a file a line", b"site/wall.jpg\nsite/yard.png\n", {"wall.jpg", "yard.png"}),
    ("Windows line ends, blank lines, no last line end", b"site/wall.jpg\r\n\r\n\nsite/room 2/panel.jpg",
     {"wall.jpg", "room 2/panel.jpg"}),
    ("a folder and a pattern", b"site/room 2\nsite/s*.jpg\n", {"room 2/panel.jpg", "switchboard.jpg"}),
]


@pytest.mark.parametrize("source", ["file", "-"])
@pytest.mark.parametrize("text, names", [case[1:] for case in LISTS], ids=[case[0] for case in LISTS])
def test_paths_from_a_file_or_standard_input(networks, site, tmp_path, source, text, names):
    (tmp_path / "list").write_bytes(text)
    command = [paths.LAUNCHER, "--networks", str(networks), "--no-progress", "--from",
               "list" if source == "file" else "-"]
    done = run_in_session(command, 120, input=text if source == "-" else b"", stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, cwd=str(tmp_path), env=tool_env())
    assert done.returncode == 0, done.stderr
    assert inspected_names(site) == names
    for name in names:
        assert log_counts(site / name) == EXPECTED[name]


@pytest.mark.parametrize("source, said", [
    ("-", "standard input: it is closed"),
    ("missing", "missing: No such file or directory"),
    (".", ".: Is a directory"),
])
def test_a_list_that_cannot_be_read_is_said(networks, tmp_path, source, said):
    """Standard input closed (<&-) as well."""
    command = ["bash", "-c", 'exec "$0" "$@" <&-', paths.LAUNCHER, "--networks", str(networks), "--from", source]
    done = subprocess.run(command, capture_output=True, text=True, cwd=str(tmp_path), env=tool_env(), timeout=60)
    assert (done.returncode, done.stdout, done.stderr) == (2, "", "talvaro-inspect: cannot read %s\n" % said)


def test_a_name_that_is_not_utf8_comes_through_a_list(networks, tmp_path):
    name = os.fsdecode(b"caf\xe9.jpg")
    write_picture(os.path.join(tmp_path, name), "wall")
    (tmp_path / "list").write_bytes(b"caf\xe9.jpg\n")
    done = run_tool("--networks", networks, "--no-progress", "--from", "list", cwd=tmp_path)
    assert done.returncode == 1
    assert done.stderr == ("FAILED caf\\xe9.jpg: DamagedPhotograph: name is not valid UTF-8, OpenCV cannot "
                           "open it: rename the file\n")


def test_quiet_says_only_failures_and_warnings(networks, site, tmp_path):
    (site / "empty.jpg").write_bytes(b"")
    (site / "notes.txt").write_text("")
    done = run_tool("--networks", networks, "-q", "--summary", tmp_path / "summary", site, "nothing*.jpg",
                    cwd=site.parent)
    assert done.returncode == 1
    assert done.stdout == ""
    assert done.stderr == ("talvaro-inspect: no photograph matches nothing*.jpg\n"
                           "talvaro-inspect: left out 1 file in site that OpenCV cannot read (.txt)\n"
                           "FAILED site/empty.jpg: DamagedPhotograph: empty file\n")
    assert inspected_names(site) == {"switchboard.jpg", "yard.png", "wall.jpg"}


def test_quiet_and_verbose_do_not_go_together(networks, site):
    done = run_tool("--networks", networks, "-q", "-v", site)
    assert done.returncode == 2 and "not allowed with argument" in done.stderr


def test_no_bar_into_a_pipe(networks, site):
    done = run_tool("--networks", networks, "-r", site)
    assert done.returncode == 0, done.stderr
    assert "\r" not in done.stderr and "inspecting" not in done.stderr


class Clock:
    def __init__(self):
        self.now = 100.0

    def __call__(self):
        return self.now


def test_progress_off_a_terminal_is_a_line_every_few_seconds():
    """A batch of 300 photographs, one every 0.1 s."""
    clock, out = Clock(), io.StringIO()
    progress = Lines(300, "inspecting", out, clock)
    written = []
    for done in range(1, 301):
        clock.now = 100.0 + done / 10
        before = out.tell()
        progress.update()
        if out.tell() != before:
            written.append((round(clock.now - 100.0, 1), out.getvalue()[before:]))
    assert written[0] == (LINE_SECONDS, "inspecting: 50/300 photographs, 10.0 per second, about 25 s left\n")
    times = [time for time, _ in written]
    assert times == [LINE_SECONDS * (i + 1) for i in range(len(times))]  # none sooner than the one before allows
    assert times[-1] == 25.0 and "\r" not in out.getvalue()  # the last is the closing lines' business


def test_help_groups_the_options_by_purpose_with_an_example():
    done = subprocess.run([paths.LAUNCHER, "--help"], capture_output=True, text=True, env=tool_env(), timeout=60)
    assert (done.returncode, done.stderr) == (0, "")
    groups = re.findall(r"^(\S[^:\n]*):\n", done.stdout, re.M)
    assert groups == ["what to inspect", "where the results go", "networks and where they run", "what it says",
                      "example"]
    sections = dict(zip(groups, re.split(r"^\S[^:\n]*:\n", done.stdout, flags=re.M)[1:]))
    for group, options in {"what to inspect": ["-r", "--from", "--every", "--accept-damaged"],
                           "where the results go": ["--output", "--skip-done", "--summary", "--export"],
                           "networks and where they run": ["--networks", "--workers", "--scheduler"],
                           "what it says": ["--verbose", "--quiet", "--no-progress", "--version", "--help"]}.items():
        for option in options:
            assert re.search(r"^  (-\w(?: \w+)?, )?%s\b" % option, sections[group], re.M), (group, option)
    assert re.search(r"^  talvaro-inspect --networks \S+ .*\\$", sections["example"], re.M)


def test_nothing_to_inspect_is_a_usage_error(networks):
    done = run_tool("--networks", networks)
    assert done.returncode == 2
    assert "name photographs, videos, folders or patterns, or --from FILE" in done.stderr


def test_a_wrong_command_line_leaves_the_earlier_summary_and_exports(networks, site, tmp_path):
    first = run_tool("--networks", networks, "--summary", tmp_path / "summary", "--export", "coco", site)
    assert first.returncode == 0, first.stderr
    before = sorted(os.listdir(tmp_path / "summary"))
    done = run_tool("--networks", networks, "--summary", tmp_path / "summary", "--export", "coco",
                    "--scheduler", "127.0.0.1:1", "--threads", "2", site)
    assert done.returncode == 2
    assert "--threads is for workers on this machine; a Dask worker's are set where it starts" in done.stderr
    assert sorted(os.listdir(tmp_path / "summary")) == before


def opencv_has_cuda():
    import cv2

    return bool(cv2.dnn.getAvailableTargets(cv2.dnn.DNN_BACKEND_CUDA))


@pytest.mark.parametrize("workers", ["1", "2"])
def test_running_on_the_cpu_is_said_once_and_opencv_keeps_quiet(networks, site, workers):
    """OpenCV logs its fallback from CUDA at the first run of each network
    (three here), in each process."""
    if opencv_has_cuda():
        pytest.skip("this OpenCV has CUDA targets")
    done = run_tool("--networks", networks, "--no-progress", "--workers", workers, site)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines().count(NO_CUDA_BACK_END) == 1
    assert "CUDA" not in done.stderr and "WARN" not in done.stderr, done.stderr


def test_a_script_that_imports_the_module_hears_opencv_as_before(networks, site):
    if opencv_has_cuda():
        pytest.skip("this OpenCV has CUDA targets")
    done = run_python("""
        import sys
        import talvaro_inspect.cli, Talvaro
        Talvaro.webcam_detect(sys.argv[1])
        """, cwd=networks, standin=False, args=[str(site / "switchboard.jpg")])
    assert done.returncode == 0, done.stderr
    assert done.stderr.count("DNN module was not built with CUDA backend; switching to CPU") == 3, done.stderr
