"""The batch examples of README.md and inspector/README.md print what the
tool prints: each is read out of its README, run as it is shown in the
folders its text describes, and compared line by line - on a terminal,
where both streams meet, and with standard output apart, for the stream of
each line - the seconds, the rates, the bar and the machine's plan aside."""

import os
import shutil

import pytest

from support import paths
from support.batch import tool_env
from support.examples import comparable, read_example, run_on_a_terminal
from talvaro_dev import demo_networks

SAMPLES = [os.path.join(paths.REPO, "demo", "sample", name) for name in ("site7.jpg", "yard3.jpg")]


def copy_samples(folder):
    folder.mkdir()
    for sample in SAMPLES:
        shutil.copy(sample, folder)


def source_tree(root):
    """README.md's set-up: the source tree with the module built in
    build/debian, the networks that tools/demo writes into
    build/demo/networks, and the two bundled photographs in sample/."""
    (root / "build").mkdir(parents=True)
    os.symlink(paths.BUILD, root / "build" / "debian")
    os.symlink(paths.INSPECTOR, root / "inspector")
    demo_networks.write_networks(str(root / "build" / "demo" / "networks"))
    copy_samples(root / "sample")


def inspection_demo(root):
    """inspector/README.md's set-up: talvaro-inspect on the path, the
    hand-made networks in networks/, the two bundled photographs in sample/
    with an empty site8.jpg."""
    (root / "bin").mkdir(parents=True)
    os.symlink(paths.LAUNCHER, root / "bin" / "talvaro-inspect")
    demo_networks.write_networks(str(root / "networks"))
    copy_samples(root / "sample")
    (root / "sample" / "site8.jpg").touch()


def env_in(root):
    """The tool's environment, with the set-up's bin/ first on the path."""
    return tool_env(PATH=os.pathsep.join([str(root / "bin"), os.environ["PATH"]]))


EXAMPLES = {
    "README.md": ("README.md", "A batch on the two bundled sample photographs", source_tree),
    "inspector/README.md": (os.path.join("inspector", "README.md"), "## A batch on the bundled sample photographs",
                            inspection_demo),
}


@pytest.mark.parametrize("readme, after, set_up", EXAMPLES.values(), ids=EXAMPLES.keys())
def test_a_readme_batch_prints_what_the_tool_prints(tmp_path, readme, after, set_up):
    example = read_example(os.path.join(paths.REPO, readme), after)
    shown = [line for command in example.commands for line in command.lines]
    on_a_terminal, output_apart = tmp_path / "terminal", tmp_path / "apart"
    for root in (on_a_terminal, output_apart):
        set_up(root)

    for command in example.commands:
        run = run_on_a_terminal(command.command, on_a_terminal, env_in(on_a_terminal))
        assert comparable(run.terminal) == comparable(command.lines), "$ " + command.command

    printed = {"stdout": [], "stderr": []}
    for command in example.commands:
        run = run_on_a_terminal(command.command, output_apart, env_in(output_apart), output_apart=True)
        printed["stdout"] += run.output
        printed["stderr"] += run.terminal
    for stream, lines in printed.items():
        said = [line for line in shown if example.stream_of(line) == stream]
        assert comparable(lines) == comparable(said), stream
