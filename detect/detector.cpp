#include "detect/detector.hpp"

#include <pythread.h>

#include <new>

namespace talvaro {
namespace {

// Held by one thread at a time; `owner` and `depth` change only under the
// interpreter lock.
PyThread_type_lock turn_lock = nullptr;
unsigned long owner = 0;
long depth = 0;

}  // namespace

NetworkTurn::NetworkTurn() {
    const unsigned long me = PyThread_get_thread_ident();
    if (depth > 0 && owner == me) {
        ++depth;
        return;
    }
    if (!turn_lock && !(turn_lock = PyThread_allocate_lock())) {
        PyErr_NoMemory();
        fail();
    }
    if (!PyThread_acquire_lock(turn_lock, NOWAIT_LOCK)) {
        Py_BEGIN_ALLOW_THREADS
        PyThread_acquire_lock(turn_lock, WAIT_LOCK);
        Py_END_ALLOW_THREADS
    }
    owner = me;
    depth = 1;
}

NetworkTurn::~NetworkTurn() {
    if (--depth == 0) {
        owner = 0;
        PyThread_release_lock(turn_lock);
    }
}

}  // namespace talvaro
