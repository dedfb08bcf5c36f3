"""The examples of the READMEs, read out of the Markdown itself, run on a
pseudo-terminal as in a terminal window, and their lines compared with
what a README shows, the machine's own figures aside.

An example is the first code block after a fixed text of its README (a
heading, or the sentence that introduces it): lines "$ COMMAND", each
followed by what the command printed. Which of those lines go to standard
error the README says in one sentence after the block, in the section that
holds it: "Standard error gets the lines that begin with `A`, `B` and `C`
...; standard output the others."
"""

import fcntl
import os
import pty
import re
import shutil
import struct
import subprocess
import tempfile
import termios
from dataclasses import dataclass

from support import paths
from support.batch import read_terminal, tool_env
from support.sessions import session_of, start_in_session
from talvaro_dev import demo_networks

# The bundled sample photographs that the READMEs' examples inspect.
SAMPLES = [os.path.join(paths.REPO, "demo", "sample", name) for name in ("site7.jpg", "yard3.jpg")]

PROMPT = "$ "
STREAMS_SAID = re.compile(r"Standard error gets the lines that begin with (.*?); standard output the others")


@dataclass(frozen=True)
class Command:
    """A command of an example, and the lines it printed as the README
    shows them."""

    command: str
    lines: list[str]


@dataclass(frozen=True)
class Example:
    """An example: its commands, and the beginnings of the lines that the
    README says go to standard error."""

    commands: list[Command]
    on_standard_error: list[str]

    def stream_of(self, line: str) -> str:
        """'stderr' or 'stdout': where the README says `line` goes."""
        return "stderr" if line.startswith(tuple(self.on_standard_error)) else "stdout"


def read_example(readme, after):
    """The example in the file `readme` that follows the text `after`."""
    with open(readme, encoding="utf-8") as markdown:
        text = markdown.read()
    start = text.find(after)
    assert start >= 0, "%s no longer holds %r" % (readme, after)
    block = re.compile(r"^```\n(.*?)^```$", re.M | re.S).search(text, start)
    assert block, "no code block after %r in %s" % (after, readme)
    commands = []
    for line in block.group(1).splitlines():
        if line.startswith(PROMPT):
            commands.append(Command(line[len(PROMPT):], []))
        else:
            assert commands, "the block after %r begins with output, not with a command: %r" % (after, line)
            commands[-1].lines.append(line)
    section = text[block.end():]
    heading = re.search(r"^#+ ", section, re.M)
    said = STREAMS_SAID.search(" ".join((section[:heading.start()] if heading else section).split()))
    assert said, "the section of the block after %r does not say which lines go to standard error" % after
    return Example(commands, re.findall(r"`([^`]+)`", said.group(1)))


# The figures that differ from run to run and machine to machine: the
# seconds and rates, the progress bar and its times, and the plan of worker
# processes and OpenCV threads, which follows the machine's cores and
# memory (written alone, or in "networks loaded in S s (PLAN)").
SECONDS = (re.compile(r"\b\d+\.\d+ s\b"), "<seconds> s")
RATE = (re.compile(r"\b\d+\.\d+ per second\b"), "<rate> per second")
BAR = (re.compile(r"\|[^|]*\| (\d+/\d+) \[[^\]]*\]$"), r"|<bar>| \1 [<time>]")
PLAN = re.compile(r"(networks loaded in \S+ s \()?"
                  r"((?:\d+ worker processes x|this process with) \d+ OpenCV threads?: .*)(?(1)\))$")
# A photograph's line of --verbose: the photographs end in any order.
PHOTOGRAPH_LINE = re.compile(r".+: .* \(<seconds> s\)(, damaged: .*)?$")


def without_the_plan(match):
    """A line that PLAN matched, its plan replaced by a placeholder (but
    for a plan whose brackets do not pair, which is no plan)."""
    if match.group(2).count("(") != match.group(2).count(")"):
        return match.group(0)
    return "%s<plan>)" % match.group(1) if match.group(1) else "<plan>"


def comparable(lines):
    """`lines` without the machine's figures, each run of photographs'
    lines in the order of their names."""
    result, photographs = [], []
    for line in lines:
        for pattern, replacement in (SECONDS, RATE, BAR):
            line = pattern.sub(replacement, line)
        line = PLAN.sub(without_the_plan, line)
        if PHOTOGRAPH_LINE.match(line):
            photographs.append(line)
            continue
        result += sorted(photographs) + [line]
        photographs = []
    return result + sorted(photographs)


def shown(received):
    """The lines a terminal shows at the end of `received` (text written
    to it, line ends not translated): each carriage return starts over on
    its line, and what is written there covers what was."""
    lines = []
    for written in received.split("\n"):
        line = ""
        for part in written.split("\r"):
            line = part + line[len(part):]
        lines.append(line.rstrip())
    if lines and not lines[-1]:
        lines.pop()
    return lines


@dataclass(frozen=True)
class Run:
    """What a command left on a terminal (and, run so, its standard output
    apart)."""

    terminal: list[str]
    output: list[str] | None


def run_on_a_terminal(command, cwd, env, columns=100, timeout=300, output_apart=False):
    """Runs the shell command `command` in `cwd` with its standard error -
    and its standard output, unless `output_apart` puts that into a file -
    on a pseudo-terminal `columns` wide, as in a terminal window. It runs
    in a session of its own, ended whole on a timeout (TimeoutExpired) or
    on anything raised while it runs."""
    terminal, command_side = pty.openpty()
    try:
        fcntl.ioctl(command_side, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
        modes = termios.tcgetattr(command_side)
        modes[1] &= ~termios.ONLCR  # line ends as written: a "\r" only where the command wrote one
        termios.tcsetattr(command_side, termios.TCSANOW, modes)
        with tempfile.TemporaryFile("w+", encoding="utf-8", errors="replace") as out:
            process = start_in_session(["bash", "-c", command], cwd=str(cwd), env=env, stdin=subprocess.DEVNULL,
                                       stdout=out if output_apart else command_side, stderr=command_side)
            os.close(command_side)
            command_side = None  # the terminal ends once the command's processes have closed it
            with session_of(process):
                received = read_terminal(terminal, process, timeout)
                process.wait(timeout=timeout)
            out.seek(0)
            return Run(shown(received.decode("utf-8", "replace")), out.read().splitlines() if output_apart else None)
    finally:
        for descriptor in (terminal, command_side):
            if descriptor is not None:
                os.close(descriptor)


def copy_samples(folder):
    folder.mkdir()
    for sample in SAMPLES:
        shutil.copy(sample, folder)


def tool_demo(root):
    """The set-up the inspector's README describes: talvaro-inspect on the
    path (bin/), the hand-made networks in networks/ and the two bundled
    photographs in sample/."""
    (root / "bin").mkdir(parents=True)
    os.symlink(paths.LAUNCHER, root / "bin" / "talvaro-inspect")
    demo_networks.write_networks(str(root / "networks"))
    copy_samples(root / "sample")


def env_in(root):
    """The tool's environment, with the set-up's bin/ first on the path."""
    return tool_env(PATH=os.pathsep.join([str(root / "bin"), os.environ["PATH"]]))


def assert_example_prints_as_shown(example, set_up, folder):
    """Runs `example` in two set-ups of its own below `folder` (made by
    set_up(root)) and compares what it prints with what its README shows:
    on a terminal, where both streams meet, command by command; then with
    standard output apart, each line on the stream the README says. Returns
    the root of the terminal run, for what the commands wrote."""
    on_a_terminal, output_apart = folder / "terminal", folder / "apart"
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
    shown = [line for command in example.commands for line in command.lines]
    for stream, lines in printed.items():
        assert comparable(lines) == comparable([line for line in shown if example.stream_of(line) == stream]), stream
    return on_a_terminal
