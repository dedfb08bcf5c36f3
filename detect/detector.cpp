#include "detect/detector.hpp"

#include <new>

namespace talvaro::detect {

std::mutex NetworkTurn::lock;
pthread_t NetworkTurn::owner;
long NetworkTurn::depth = 0;

namespace {

// A child of fork has only the thread that forked: a turn that another
// thread held stays taken for ever in the child's copy of the lock. The
// child starts with a fresh lock made over its copy of the old one, held
// only if the forking thread itself was inside a turn (it gives the turn
// back as it leaves).
void renew_turn_in_child() noexcept {
    new (&NetworkTurn::lock) std::mutex;
    if (NetworkTurn::depth > 0 && pthread_equal(NetworkTurn::owner, pthread_self()))
        NetworkTurn::lock.lock();
    else
        NetworkTurn::depth = 0;
}

[[maybe_unused]] const int renewed_after_fork = pthread_atfork(nullptr, nullptr, renew_turn_in_child);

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

void run_opencv_on_one_thread() {
    Ref set = attr(global(text::cv2), text::setNumThreads);
    call(set, values.zero);
}

void NetworkTurn::take_turn() {
    const pthread_t me = pthread_self();
    if (depth > 0 && pthread_equal(owner, me)) {
        ++depth;
        return;
    }
    if (!lock.try_lock()) {
        OthersRun waiting;
        lock.lock();
    }
    owner = me;
    depth = 1;
}

}  // namespace talvaro::detect
