"""Checks that the frame's objects refer to nothing defined above them.

    python check_layers.py STAMP FRAME_OBJECTS -- UPPER_OBJECTS

FRAME_OBJECTS and UPPER_OBJECTS are ;-separated lists of object files (as
CMake writes them). Every symbol the frame's objects leave undefined must
come from the host, the C++ runtime or the frame itself, never from an
object of a layer above: the frame is handed its body at run time
(module/module_body.hpp) and knows no name of it. On success STAMP is written.
Standard library only, and `nm` from the toolchain.
"""

import subprocess
import sys


def symbols(objects, which):
    found = {}
    for path in objects:
        listed = subprocess.run(["nm", "-P", which, path],
                                capture_output=True, text=True, check=True).stdout
        for line in listed.splitlines():
            fields = line.split()
            if fields:
                found.setdefault(fields[0], path)
    return found


def main(argv):
    stamp, frame, upper = argv[1], argv[2].split(";"), argv[4].split(";")
    needed = symbols(frame, "--undefined-only")
    own = symbols(frame, "--defined-only")
    above = symbols(upper, "--defined-only")
    wrong = sorted(name for name in needed if name in above and name not in own)
    if wrong:
        demangled = subprocess.run(["c++filt"], input="\n".join(wrong), capture_output=True, text=True).stdout
        for name, readable in zip(wrong, demangled.splitlines() or wrong):
            sys.stderr.write("the frame's %s uses %s, which %s defines above it\n"
                             % (needed[name], readable, above[name]))
        return 1
    with open(stamp, "w") as out:
        out.write("the frame refers to nothing above it\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
