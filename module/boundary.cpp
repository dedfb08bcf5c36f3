#include "module/boundary.hpp"

#include <cstring>
#include <exception>
#include <new>

namespace talvaro {
namespace {

// SystemError(text), the text decoded as UTF-8 with any invalid byte replaced.
void system_error(const char* text) noexcept {
    PyObject* message = PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)), "replace");
    if (!message) return;  // the decoding's own error is pending instead
    PyErr_SetObject(PyExc_SystemError, message);
    Py_DECREF(message);
}

}  // namespace

void raise_caught_exception() noexcept {
    try {
        throw;
    } catch (const Failed&) {
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& error) {
        system_error(error.what());
    } catch (...) {
        system_error("a C++ exception of unknown type reached the host's call of Talvaro");
    }
}

}  // namespace talvaro
