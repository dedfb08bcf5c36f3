// What start-up makes and keeps in the frame, and the steps of start-up that
// make it. The layers above keep their own values (detect/values.hpp).
#pragma once

#include "module/frame_texts.hpp"
#include "module/ref.hpp"

#include <cstdint>
#include <initializer_list>
#include <span>

namespace talvaro {

// Everything the frame makes at start-up and keeps for the whole process,
// made once by the exec slot, never released.
struct Startup {
    // The one module object, or null before an exec run and after a failed one.
    PyObject* module = nullptr;
    std::int64_t interpreter = -1;  // of the first create call
    PyObject* module_namespace = nullptr;
    PyObject* builtins = nullptr;  // the builtins module
    bool constants_ready = false;  // from here on a failure gets a traceback entry

    PyObject* empty_tuple = nullptr;
    PyObject* empty_bytes = nullptr;
    PyObject* empty_str = nullptr;
    PyObject* source_file = nullptr;  // the listing's file name

    // Captured once at start-up; later changes of the builtins module are not seen.
    PyObject* zip = nullptr;
    PyObject* open = nullptr;
};

extern Startup startup;

// The steps of start-up that make these values, in the order the exec slot
// runs them. Each throws Failed when an object cannot be made.
// The empty tuple, bytes and str.
void make_empty_objects();
// The frame's string table and the listing's file name.
void make_frame_texts(const char* source_file);
// The built-ins zip and open, captured once.
void cache_builtins();

// A new tuple of `items`, in order; throws Failed when it cannot be made.
PyObject* tuple_of(std::initializer_list<PyObject*> items);

// A new tuple of interned strs of `names`, in order; throws Failed when it
// cannot be made.
PyObject* names_tuple(std::span<const char* const> names);

// The attribute `name` of the builtins module; a missing one is a NameError.
Ref builtin(PyObject* name);

}  // namespace talvaro
