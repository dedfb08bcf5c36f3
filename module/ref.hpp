// Owning handle for object references, and the failure signal that carries a
// pending host exception out of a procedure body.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace talvaro {

// Thrown when a host exception is pending. Only the boundaries with the host
// (the procedure entries and the create and exec slots) catch it: they add
// the traceback entry and return null or -1 to the host. It never crosses
// into the interpreter.
struct Failed {};

[[noreturn]] inline void fail() { throw Failed{}; }

// A strong reference, released exactly once. Copying takes a new reference,
// moving hands the reference over.
class Ref {
public:
    Ref() noexcept = default;
    Ref(const Ref& other) noexcept : p_(other.p_) { Py_XINCREF(p_); }
    Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    ~Ref() { Py_XDECREF(p_); }

    Ref& operator=(Ref other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }

    // Takes over a new reference; a null one means the call that made it failed.
    static Ref steal(PyObject* p) {
        if (!p) fail();
        return Ref(p);
    }
    static Ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }
    // Takes over a reference that may be null without a pending exception.
    static Ref maybe(PyObject* p) noexcept { return Ref(p); }

    PyObject* get() const noexcept { return p_; }
    operator PyObject*() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }

private:
    explicit Ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

// Checks the result of a C API call that reports failure by -1.
inline int check(int status) {
    if (status < 0) fail();
    return status;
}

}  // namespace talvaro
