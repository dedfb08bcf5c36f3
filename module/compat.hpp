// Every difference between the C APIs of CPython 3.9 to 3.13 that the module
// meets lives here.
#pragma once

#include "module/ref.hpp"

#include <frameobject.h>

#include <cstdint>

#if PY_VERSION_HEX < 0x03090000 || PY_VERSION_HEX >= 0x030E0000
#error "Talvaro builds for CPython 3.9 to 3.13"
#endif

namespace talvaro::compat {

using FastWithKeywords = _PyCFunctionFastWithKeywords;

// The namespace's version tag changes with every change of the dictionary.
// It is deprecated from 3.12 on, and still maintained through 3.13.
inline std::uint64_t dict_version(PyObject* dict) noexcept {
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
}

// A code object that describes a procedure and holds no byte code.
inline PyObject* new_procedure_code(int argcount, int nlocals, PyObject* empty_bytes,
                                    PyObject* empty_tuple, PyObject* varnames,
                                    PyObject* filename, PyObject* name, int firstlineno) {
    const int flags = CO_OPTIMIZED | CO_NEWLOCALS;
#if PY_VERSION_HEX >= 0x030C0000
    return reinterpret_cast<PyObject*>(PyUnstable_Code_NewWithPosOnlyArgs(
        argcount, 0, 0, nlocals, 0, flags, empty_bytes, empty_tuple, empty_tuple, varnames,
        empty_tuple, empty_tuple, filename, name, name, firstlineno, empty_bytes, empty_bytes));
#elif PY_VERSION_HEX >= 0x030B0000
    return reinterpret_cast<PyObject*>(PyCode_NewWithPosOnlyArgs(
        argcount, 0, 0, nlocals, 0, flags, empty_bytes, empty_tuple, empty_tuple, varnames,
        empty_tuple, empty_tuple, filename, name, name, firstlineno, empty_bytes, empty_bytes));
#else
    return reinterpret_cast<PyObject*>(PyCode_NewWithPosOnlyArgs(
        argcount, 0, 0, nlocals, 0, flags, empty_bytes, empty_tuple, empty_tuple, varnames,
        empty_tuple, empty_tuple, filename, name, firstlineno, empty_bytes));
#endif
}

// Sets the line a traceback shows for a frame made by PyFrame_New. From 3.11
// the frame's line field is no longer public; a fresh frame there reports the
// first line of its code object, which the traceback code objects carry.
inline void set_frame_line(PyFrameObject* frame, int line) noexcept {
#if PY_VERSION_HEX < 0x030B0000
    frame->f_lineno = line;
#else
    (void)frame;
    (void)line;
#endif
}

}  // namespace talvaro::compat
