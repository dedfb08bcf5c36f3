#include "detect/detector.hpp"

#include <pthread.h>

#include <mutex>

namespace talvaro {
namespace {

// Held by one thread at a time; `owner` and `depth` change only under the
// interpreter lock.
std::mutex turn_lock;
pthread_t owner;
long depth = 0;

}  // namespace

NetworkTurn::NetworkTurn() {
    const pthread_t me = pthread_self();
    if (depth > 0 && pthread_equal(owner, me)) {
        ++depth;
        return;
    }
    if (!turn_lock.try_lock()) {
        Py_BEGIN_ALLOW_THREADS
        turn_lock.lock();
        Py_END_ALLOW_THREADS
    }
    owner = me;
    depth = 1;
}

NetworkTurn::~NetworkTurn() {
    if (--depth == 0) turn_lock.unlock();
}

}  // namespace talvaro
