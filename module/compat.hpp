// Every difference between the C APIs of the CPython versions the module
// builds for lives here. CMakeLists.txt names the oldest and the newest of
// them and hands both to the compiler.
#pragma once

#include "module/ref.hpp"

#include <frameobject.h>

#include <cstring>

#if !defined(TALVARO_OLDEST_PYTHON_HEX) || !defined(TALVARO_NEWEST_PYTHON_HEX)
#error "build the module with its CMakeLists.txt, which names the CPython versions it supports"
#endif
// The newest version counts with every micro release of it.
#if PY_VERSION_HEX < TALVARO_OLDEST_PYTHON_HEX || PY_VERSION_HEX >= TALVARO_NEWEST_PYTHON_HEX + 0x10000
#error "Talvaro does not build for this CPython: CMakeLists.txt names the versions it supports"
#endif

namespace talvaro {

// A new reference to a live object.
inline PyObject* new_ref(PyObject* o) noexcept {
#if PY_VERSION_HEX >= 0x030A0000
    return Py_NewRef(o);
#else
    Py_INCREF(o);
    return o;
#endif
}

// Holds a pending exception aside while cleanup code calls into the host,
// and puts it back afterwards.
class PendingException {
public:
#if PY_VERSION_HEX >= 0x030C0000
    PendingException() noexcept : raised_(PyErr_GetRaisedException()) {}
    ~PendingException() { PyErr_SetRaisedException(raised_); }
#else
    PendingException() noexcept { PyErr_Fetch(&type_, &value_, &traceback_); }
    ~PendingException() { PyErr_Restore(type_, value_, traceback_); }
#endif
    PendingException(const PendingException&) = delete;
    PendingException& operator=(const PendingException&) = delete;

private:
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* raised_;
#else
    PyObject* type_;
    PyObject* value_;
    PyObject* traceback_;
#endif
};

namespace compat {

using FastWithKeywords = _PyCFunctionFastWithKeywords;

// obj.name, or a null Ref when obj has no such attribute (the lookup raised
// AttributeError, which is cleared). Any other error fails.
inline Ref optional_attr(PyObject* obj, PyObject* name) {
    PyObject* found;
#if PY_VERSION_HEX >= 0x030D0000
    if (PyObject_GetOptionalAttr(obj, name, &found) < 0) fail();
#else
    if (!(found = PyObject_GetAttr(obj, name))) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) fail();
        PyErr_Clear();
    }
#endif
    return Ref::maybe(found);
}

// The same for a name given as UTF-8 text, for code that runs before the
// module's strings exist.
inline Ref optional_attr(PyObject* obj, const char* name) {
    Ref key = Ref::steal(PyUnicode_FromString(name));
    return optional_attr(obj, key);
}

// dict[key], or a null Ref when the dictionary lacks the key. An error of the
// lookup itself (a key that cannot be hashed or compared) fails.
inline Ref optional_item(PyObject* dict, PyObject* key) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* found;  // a new reference
    if (PyDict_GetItemRef(dict, key, &found) < 0) fail();
    return Ref::maybe(found);
#else
    PyObject* borrowed = PyDict_GetItemWithError(dict, key);
    if (!borrowed && PyErr_Occurred()) fail();
    return Ref::borrow(borrowed);
#endif
}

// The fast-call entry of a callable, or null when it has none: what the
// host's own PyVectorcall_Function gives, read in place (3.9 has it inline,
// later versions only as a function call).
inline vectorcallfunc vectorcall_function(PyObject* callable) noexcept {
    PyTypeObject* type = Py_TYPE(callable);
    if (!(type->tp_flags & Py_TPFLAGS_HAVE_VECTORCALL)) return nullptr;
    vectorcallfunc function;
    std::memcpy(&function, reinterpret_cast<char*>(callable) + type->tp_vectorcall_offset, sizeof function);
    return function;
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

// From 3.11 a frame made by PyFrame_New stands alone: it has no link to the
// frame that was running when it was made (its f_back is None) and no state
// of a call, so one such frame serves any traceback entry of its code object.
// Before, it links to the running frame, and every entry needs a frame of its
// own. (A build without the interpreter lock could not tell that nobody else
// holds a frame from its reference count.)
#if PY_VERSION_HEX >= 0x030B0000 && !defined(Py_GIL_DISABLED)
inline constexpr bool frames_stand_alone = true;
#else
inline constexpr bool frames_stand_alone = false;
#endif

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

}  // namespace compat
}  // namespace talvaro
