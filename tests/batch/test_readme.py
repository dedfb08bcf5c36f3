"""The batch examples of README.md and inspector/README.md print what the
tool prints: each is read out of its README, run as it is shown in the
folders its text describes, and compared line by line - on a terminal,
where both streams meet, and with standard output apart, for the stream of
each line - the seconds, the rates, the bar and the machine's plan aside."""

import os

import pytest

from support import paths
from support.examples import assert_example_prints_as_shown, copy_samples, read_example, tool_demo
from talvaro_dev import demo_networks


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
    tool_demo(root)
    (root / "sample" / "site8.jpg").touch()


EXAMPLES = {
    "README.md": ("README.md", "A batch on the two bundled sample photographs", source_tree),
    "inspector/README.md": (os.path.join("inspector", "README.md"), "## A batch on the bundled sample photographs",
                            inspection_demo),
}


@pytest.mark.parametrize("readme, after, set_up", EXAMPLES.values(), ids=EXAMPLES.keys())
def test_a_readme_batch_prints_what_the_tool_prints(tmp_path, readme, after, set_up):
    assert_example_prints_as_shown(read_example(os.path.join(paths.REPO, readme), after), set_up, tmp_path)
