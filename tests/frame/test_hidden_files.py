"""The hidden temporary files through which an inspection writes its log and
its annotated image: a name that exists already, of any kind, is never
opened, truncated or followed; data and directory entry are made durable
before and after the replace, and a failure of either is the inspection's
failure; after any failure nothing hidden is left and the earlier results
keep their content.

The names are random. A preloaded library makes the module's random source
answer one fixed byte, so that a test can plant something at the very name
an inspection will take, and makes fsync fail as a failing disk would."""

import errno
import json

import pytest

from support.listed import entry
from support.preload import build_preload, preloading
from support.python import run_result

SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

/* TALVARO_TEST_RANDOM=ab: every byte of the random source is 0xab. */
ssize_t getrandom(void* buffer, size_t length, unsigned int flags) {
    static ssize_t (*real)(void*, size_t, unsigned int);
    const char* fixed = getenv("TALVARO_TEST_RANDOM");
    if (fixed) {
        memset(buffer, (int)strtol(fixed, NULL, 16), length);
        return (ssize_t)length;
    }
    if (!real) real = (ssize_t (*)(void*, size_t, unsigned int))dlsym(RTLD_NEXT, "getrandom");
    return real(buffer, length, flags);
}

/* TALVARO_TEST_FSYNC=KEY=ERRNO: fsync fails with ERRNO for a directory
   (KEY "directory") or for a file whose name ends in KEY (".tmp"). */
int fsync(int descriptor) {
    static int (*real)(int);
    const char* failing = getenv("TALVARO_TEST_FSYNC");
    if (failing) {
        const char* equals = strrchr(failing, '=');
        struct stat status;
        char link[64], path[4096];
        if (equals && fstat(descriptor, &status) == 0) {
            size_t key = (size_t)(equals - failing);
            int matches;
            if (S_ISDIR(status.st_mode)) {
                matches = key == 9 && strncmp(failing, "directory", 9) == 0;
            } else {
                snprintf(link, sizeof link, "/proc/self/fd/%d", descriptor);
                ssize_t n = readlink(link, path, sizeof path - 1);
                path[n < 0 ? 0 : n] = 0;
                n = (ssize_t)strlen(path);
                matches = (size_t)n >= key && strncmp(path + n - key, failing, key) == 0;
            }
            if (matches) {
                errno = atoi(equals + 1);
                return -1;
            }
        }
    }
    if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    return real(descriptor);
}
"""

HIDDEN = ".talvaro-" + "ab" * 8  # the hidden name's stem while the random source answers 0xab
EARLIER_LOG, EARLIER_IMAGE = "an earlier log\n", "an earlier image\n"
LOG = "busway\t0.95\t10,20,40,60\n"

CHILD = r"""
import json, os, cv2
from support.python import describe, result
import Talvaro

cv2.images["site7.jpg"] = annotated = cv2.Image(48, 64, "site7")
cv2.failures["Image.copy"] = lambda call: annotated
cv2.detections["busway"] = cv2.found((0, 0.95, (10, 20, 30, 40)))

def tree():
    found = {}
    for name in sorted(os.listdir(".")):
        if os.path.islink(name):
            found[name] = "-> " + os.readlink(name)
        elif os.path.isdir(name):
            found[name] = "<dir>"
        else:
            with open(name, encoding="utf-8") as f:
                found[name] = f.read()
    return found

outcomes = {}
cases = json.loads(CASES)
there = set(os.listdir(".")) | {"victim"} | {case for case, _, _ in cases}
for case, plant, switches in cases:
    os.mkdir(case)
    os.chdir(case)
    with open("../victim", "w") as f:
        f.write("the victim\n")
    with open("site7_ai.txt", "w") as f:
        f.write(EARLIER_LOG)
    with open("site7_ai.jpg", "w") as f:
        f.write(EARLIER_IMAGE)
    exec(plant)
    os.environ.update(switches)
    try:
        Talvaro.webcam_detect("site7.jpg")
        failed = None
    except Exception as error:
        failed = describe(error)
        failed["errno"] = getattr(error, "errno", None)
    finally:
        for name in switches:
            del os.environ[name]
    with open("../victim") as f:
        victim = f.read()
    outcomes[case] = {"failed": failed, "tree": tree(), "victim": victim,
                      "created": sorted(set(os.listdir("..")) - there)}
    os.chdir("..")
result(outcomes)
"""

RANDOM = {"TALVARO_TEST_RANDOM": "ab"}
IMAGE = repr("<Image site7 48x64>")[1:-1] + "\n"  # what the stand-in's imwrite writes for the annotated image


def failing_fsync(key, number):
    return {"TALVARO_TEST_FSYNC": "%s=%d" % (key, number)}


# (case, what is planted before the inspection, switches of the preloaded
#  library, the failure: (type, the statement of webcam_detect it names, errno)
#  or None, the folder afterwards)
CASES = [
    ("link at the log's name", "os.symlink('../victim', %r)" % (HIDDEN + ".tmp"), RANDOM,
     ("FileExistsError", "with ", errno.EEXIST),
     {"site7_ai.txt": EARLIER_LOG, "site7_ai.jpg": EARLIER_IMAGE, HIDDEN + ".tmp": "-> ../victim"}),
    ("dangling link at the log's name", "os.symlink('../nowhere', %r)" % (HIDDEN + ".tmp"), RANDOM,
     ("FileExistsError", "with ", errno.EEXIST),
     {"site7_ai.txt": EARLIER_LOG, "site7_ai.jpg": EARLIER_IMAGE, HIDDEN + ".tmp": "-> ../nowhere"}),
    ("folder at the log's name", "os.mkdir(%r)" % (HIDDEN + ".tmp"), RANDOM,
     ("FileExistsError", "with ", errno.EEXIST),
     {"site7_ai.txt": EARLIER_LOG, "site7_ai.jpg": EARLIER_IMAGE, HIDDEN + ".tmp": "<dir>"}),
    ("link at the image's name", "os.symlink('../victim', %r)" % (HIDDEN + ".jpg"), RANDOM,
     ("FileExistsError", "write_image(", errno.EEXIST),
     {"site7_ai.txt": LOG, "site7_ai.jpg": EARLIER_IMAGE, HIDDEN + ".jpg": "-> ../victim"}),
    ("dangling link at the image's name", "os.symlink('../nowhere', %r)" % (HIDDEN + ".jpg"), RANDOM,
     ("FileExistsError", "write_image(", errno.EEXIST),
     {"site7_ai.txt": LOG, "site7_ai.jpg": EARLIER_IMAGE, HIDDEN + ".jpg": "-> ../nowhere"}),
    ("the log's data not durable", "", failing_fsync(".tmp", errno.EIO), ("OSError", "fp.close()", errno.EIO),
     {"site7_ai.txt": EARLIER_LOG, "site7_ai.jpg": EARLIER_IMAGE}),
    ("the image's data not durable", "", failing_fsync(".jpg", errno.EIO), ("OSError", "write_image(", errno.EIO),
     {"site7_ai.txt": LOG, "site7_ai.jpg": EARLIER_IMAGE}),
    ("the directory entry not durable", "", failing_fsync("directory", errno.EIO), ("OSError", "fp.close()", errno.EIO),
     {"site7_ai.txt": LOG, "site7_ai.jpg": EARLIER_IMAGE}),
    ("a file system without directory fsync", "", failing_fsync("directory", errno.EINVAL), None,
     {"site7_ai.txt": LOG, "site7_ai.jpg": IMAGE}),
    ("nothing in the way", "", RANDOM, None, {"site7_ai.txt": LOG, "site7_ai.jpg": IMAGE}),
]


@pytest.fixture(scope="module")
def outcomes(tmp_path_factory, network_dir):
    library = build_preload(tmp_path_factory.mktemp("hidden_files"), "fixed_random_failing_fsync", SHIM)
    work = tmp_path_factory.mktemp("inspections")
    for name in network_dir.iterdir():
        (work / name.name).write_bytes(name.read_bytes())
    with pytest.MonkeyPatch.context() as monkeypatch:
        preloading(monkeypatch, library)
        code = "CASES = %r\nEARLIER_LOG = %r\nEARLIER_IMAGE = %r\n" % (
            json.dumps([case[:3] for case in CASES]), EARLIER_LOG, EARLIER_IMAGE) + CHILD
        return run_result(code, cwd=work)


@pytest.mark.parametrize("case, plant, switches, failure, folder", CASES, ids=[c[0] for c in CASES])
def test_a_hidden_file_never_follows_and_never_outlives_its_inspection(outcomes, case, plant, switches, failure,
                                                                       folder):
    outcome = outcomes[case]
    if failure is None:
        assert outcome["failed"] is None
    else:
        kind, statement, number = failure
        failed = outcome["failed"]
        assert (failed["type"], failed["entries"], failed["errno"]) == (
            kind, [entry("webcam_detect", statement)], number)
    assert outcome["tree"] == folder
    assert outcome["victim"] == "the victim\n"
    assert outcome["created"] == []  # a dangling link's target is never made
