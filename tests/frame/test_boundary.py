"""C++ exceptions at the boundary with the host: a std::system_error thrown
inside a procedure reaches the caller as SystemError with the error's text
and the procedure's traceback entry, and the process goes on.

The real path: the detection turn's lock. A small preloaded library, built
by the test with the system's C compiler, makes pthread_mutex_trylock answer
EBUSY and pthread_mutex_lock EINVAL for the module's own lock, only while an
environment variable says so, and only after as many turns as the variable
allows. std::mutex::lock then throws std::system_error."""

import errno
import os
import shutil

import pytest

from support.listed import entry
from support.preload import build_preload, preloading
from support.python import run_result

SWITCH = "TALVARO_TEST_FAILING_LOCKS"

# The variable's value is "<attempt>/<turns>": a new attempt allows <turns>
# turns of the module's lock to be taken before the next one fails.
SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

static int (*real_trylock)(pthread_mutex_t*);
static int (*real_lock)(pthread_mutex_t*);
static __thread int inside;
static char attempt[256];
static long turns_left;

__attribute__((constructor)) static void resolve(void) {
    real_trylock = (int (*)(pthread_mutex_t*))dlsym(RTLD_NEXT, "pthread_mutex_trylock");
    real_lock = (int (*)(pthread_mutex_t*))dlsym(RTLD_NEXT, "pthread_mutex_lock");
}

static int of_talvaro(const void* address) {
    Dl_info info;
    if (!address || !dladdr(address, &info) || !info.dli_fname) return 0;
    const char* base = strrchr(info.dli_fname, '/');
    base = base ? base + 1 : info.dli_fname;
    return strncmp(base, "Talvaro.", 8) == 0;
}

/* The switch, when it is on and the call locks for the module: called from
   the module itself, or (under a sanitizer's interceptor) on a mutex that
   lies in the module's own storage. */
static const char* switched_on(const void* caller, const void* mutex) {
    const char* value = getenv("TALVARO_TEST_FAILING_LOCKS");
    if (!value || inside) return NULL;
    inside = 1;
    int ours = of_talvaro(caller) || of_talvaro(mutex);
    inside = 0;
    return ours ? value : NULL;
}

int pthread_mutex_trylock(pthread_mutex_t* mutex) {
    const char* value = switched_on(__builtin_return_address(0), mutex);
    if (value) {
        if (strcmp(value, attempt) != 0) {
            strncpy(attempt, value, sizeof attempt - 1);
            const char* turns = strrchr(value, '/');
            turns_left = turns ? atol(turns + 1) : 0;
        }
        if (turns_left == 0) return EBUSY;
        --turns_left;
    }
    return real_trylock(mutex);
}

int pthread_mutex_lock(pthread_mutex_t* mutex) {
    if (switched_on(__builtin_return_address(0), mutex)) return EINVAL;
    return real_lock(mutex);
}
"""

CHILD = """
import os, cv2
from support.python import describe, result
import Talvaro

cv2.images["site.jpg"] = cv2.Image(40, 60, name="site")
image = cv2.Image(20, 30)
calls = {
    "fan_model": lambda: Talvaro.fan_model(image, image),
    "busway_model": lambda: Talvaro.busway_model(image, image),
    "transformer_model": lambda: Talvaro.transformer_model(image, image),
    "junction_model": lambda: Talvaro.junction_model(image, image, 1, 2),
    "webcam_detect": lambda: Talvaro.webcam_detect("site.jpg"),
}
outcomes = []
for number, (name, turns, breaker_found) in enumerate(CASES):
    cv2.detections.clear()
    if breaker_found:
        cv2.detections["breaker"] = cv2.found((0, 0.9, (1, 2, 3, 4)))
    os.environ[SWITCH] = "%d/%d" % (number, turns)
    try:
        calls[name]()
        outcomes.append(None)
    except Exception as error:
        outcomes.append(describe(error))
    finally:
        del os.environ[SWITCH]
cv2.detections.clear()
cv2.detections["fan"] = cv2.found((0, 0.95, (1, 2, 3, 4)))
result({"outcomes": outcomes, "after": Talvaro.fan_model(image, image)})
"""

# procedure, turns taken before the failing one, whether the first stage finds
# a box, the module's traceback entries (outermost first) as (procedure,
# statement)
MODEL, DETECTION = "model =", "classIds, scores, boxes ="
CASES = [
    ("fan_model", 0, False, [("fan_model", MODEL)]),
    ("fan_model", 1, False, [("fan_model", DETECTION)]),
    ("busway_model", 0, False, [("busway_model", MODEL)]),
    ("busway_model", 1, False, [("busway_model", DETECTION)]),
    ("transformer_model", 0, False, [("transformer_model", MODEL)]),
    ("transformer_model", 1, False, [("transformer_model", DETECTION)]),
    ("junction_model", 0, False, [("junction_model", MODEL)]),
    ("junction_model", 1, False, [("junction_model", DETECTION)]),
    ("webcam_detect", 0, False, [("webcam_detect", MODEL)]),
    ("webcam_detect", 1, False, [("webcam_detect", DETECTION)]),
    ("webcam_detect", 2, True, [("webcam_detect", "outputLog += junction_model("), ("junction_model", MODEL)]),
    ("webcam_detect", 2, False, [("webcam_detect", "outputLog += busway_model("), ("busway_model", MODEL)]),
]


@pytest.fixture(scope="module")
def failing_locks(tmp_path_factory):
    """The preloaded library, built here; skips where there is no C compiler."""
    return build_preload(tmp_path_factory.mktemp("failing_locks"), "failing_locks", SHIM)


def test_a_system_error_inside_a_procedure_is_a_SystemError_at_its_line(failing_locks, network_dir,
                                                                        monkeypatch, tmp_path):
    preloading(monkeypatch, failing_locks)
    for name in os.listdir(str(network_dir)):
        shutil.copy(str(network_dir / name), str(tmp_path / name))
    code = "SWITCH = %r\nCASES = %r\n" % (SWITCH, [case[:3] for case in CASES]) + CHILD
    outcome = run_result(code, cwd=tmp_path)
    message = os.strerror(errno.EINVAL)
    assert outcome["outcomes"] == [
        {"type": "SystemError", "message": message,
         "entries": [entry(name, statement) for name, statement in entries]}
        for _, _, _, entries in CASES]
    # the process goes on, and the lock is free again
    assert outcome["after"] == ["fan\t0.95\t1,2,4,6\n"]
