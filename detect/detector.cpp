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

// Lets other threads run for the life of the object: the interpreter lock is
// released on construction and taken back on destruction, also when the
// waiting in between ends in an exception.
class OthersRun {
public:
    OthersRun() noexcept : saved_(PyEval_SaveThread()) {}
    ~OthersRun() { PyEval_RestoreThread(saved_); }
    OthersRun(const OthersRun&) = delete;
    OthersRun& operator=(const OthersRun&) = delete;

private:
    PyThreadState* saved_;
};

}  // namespace

NetworkTurn::NetworkTurn() {
    const pthread_t me = pthread_self();
    if (depth > 0 && pthread_equal(owner, me)) {
        ++depth;
        return;
    }
    if (!turn_lock.try_lock()) {
        OthersRun waiting;
        turn_lock.lock();
    }
    owner = me;
    depth = 1;
}

NetworkTurn::~NetworkTurn() {
    if (--depth == 0) turn_lock.unlock();
}

}  // namespace talvaro
