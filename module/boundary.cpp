#include "module/boundary.hpp"

#include "module/frame_texts.hpp"
#include "module/module_body.hpp"

#include <cstdio>
#include <cstring>
#include <exception>
#include <new>

namespace talvaro {
namespace {

// SystemError(what), decoded as UTF-8 with any invalid byte replaced.
void system_error(const char* what) noexcept {
    PyObject* message = PyUnicode_DecodeUTF8(what, static_cast<Py_ssize_t>(std::strlen(what)), text::replace_errors);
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
        char message[200];
        std::snprintf(message, sizeof message, text::unknown_exception, module_body()->name);
        system_error(message);
    }
}

}  // namespace talvaro
