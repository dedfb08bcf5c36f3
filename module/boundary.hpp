// The boundaries between C++ and the host: the procedure entries and the
// create and exec slots. No C++ exception crosses into the interpreter; each
// boundary runs its work through at_boundary and reports a false result to
// the host as a failure with the exception pending.
#pragma once

#include "module/ref.hpp"

namespace talvaro {

// Called inside a catch handler: leaves the exception being handled as a
// pending host exception. Failed already has one pending; std::bad_alloc
// becomes MemoryError; any other std::exception a SystemError with its
// what() text; anything else a SystemError that says so.
void raise_caught_exception() noexcept;

// Runs `work`; true when it finishes, false with a host exception pending
// when it throws.
template <class Work>
bool at_boundary(Work&& work) noexcept {
    try {
        work();
        return true;
    } catch (...) {
        raise_caught_exception();
        return false;
    }
}

}  // namespace talvaro
