"""Small C libraries preloaded into a child interpreter, so that a test can
make a call of the C library answer as a failing system would (a lock that
cannot be taken, an fsync that fails, a random source that is not random).
Each is built by the test with the system's C compiler; without one the test
is skipped."""

import os
import shutil
import subprocess

import pytest


def build_preload(directory, name, source):
    """Builds the C `source` into `directory`/`name`.so and returns its path."""
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler to build the preloaded library %s" % name)
    directory = str(directory)
    source_file = os.path.join(directory, name + ".c")
    with open(source_file, "w") as out:
        out.write(source)
    library = os.path.join(directory, name + ".so")
    built = subprocess.run([compiler, "-shared", "-fPIC", "-O1", "-o", library, source_file, "-ldl"],
                           capture_output=True, text=True)
    if built.returncode != 0:
        pytest.skip("the preloaded library %s does not build here:\n%s" % (name, built.stderr))
    return library


def preloading(monkeypatch, library):
    """Preloads `library` into the children this test starts; a sanitizer
    runtime that is preloaded already stays first."""
    preload = os.environ.get("LD_PRELOAD", "").split()
    monkeypatch.setenv("LD_PRELOAD", " ".join(preload + [str(library)]))


# TALVARO_TEST_FSYNC=KIND=ERRNO[:END]: every fsync of a folder (KIND
# "directory") or of a file (KIND "file"), with END of those whose path
# ends so, fails with ERRNO, as on a failing disk or on a file system that
# cannot make a folder durable.
FAILING_FSYNC = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int path_ends_with(int descriptor, const char* end) {
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", descriptor);
    ssize_t length = readlink(link, path, sizeof path - 1);
    if (length < 0) return 0;
    path[length] = 0;
    size_t size = strlen(end);
    return (size_t)length >= size && strcmp(path + length - size, end) == 0;
}

int fsync(int descriptor) {
    static int (*real)(int);
    const char* failing = getenv("TALVARO_TEST_FSYNC");
    const char* equals = failing ? strchr(failing, '=') : NULL;
    const char* end = equals ? strchr(equals, ':') : NULL;
    struct stat status;
    if (equals && fstat(descriptor, &status) == 0) {
        const char* kind = S_ISDIR(status.st_mode) ? "directory" : "file";
        if (strlen(kind) == (size_t)(equals - failing) && strncmp(failing, kind, strlen(kind)) == 0
                && (!end || path_ends_with(descriptor, end + 1))) {
            errno = atoi(equals + 1);
            return -1;
        }
    }
    if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    return real(descriptor);
}
"""


def failing_fsync(kind, number, end=None):
    """The environment in which FAILING_FSYNC fails every fsync of `kind`
    ("directory" or "file") with the error `number`; with `end`, only of
    those whose path ends so."""
    return {"TALVARO_TEST_FSYNC": "%s=%d" % (kind, number) + (":" + end if end else "")}
