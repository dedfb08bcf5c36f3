/*
 * Builds the objects that the global startup record holds for the process. Helpers keep a new
 * object in a Ref until it is complete, then release it to the caller as an owned pointer.
 * cache_builtins looks names up by str objects, so make_frame_texts must run first, and
 * startup.builtins must be set.
 */
#include "module/startup.hpp"

#include "module/compat.hpp"

namespace talvaro {

Startup startup;

PyObject* make_text(const TextEntry& entry) {
    Ref o = Ref::steal(entry.interned ? PyUnicode_InternFromString(entry.chars)
                                      : PyUnicode_FromString(entry.chars));
    if (PyObject_Hash(o) == -1) fail();
    return o.release();
}

PyObject* tuple_of(std::initializer_list<PyObject*> items) {
    PyObject* tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size()))).release();
    Py_ssize_t i = 0;
    // PyTuple_SET_ITEM steals a reference, so new_ref leaves the caller's own intact.
    for (PyObject* item : items) PyTuple_SET_ITEM(tuple, i++, new_ref(item));
    return tuple;
}

void make_empty_objects() {
    startup.empty_tuple = Ref::steal(PyTuple_New(0)).release();
    startup.empty_bytes = Ref::steal(PyBytes_FromStringAndSize(nullptr, 0)).release();
    startup.empty_str = Ref::steal(PyUnicode_FromStringAndSize(nullptr, 0)).release();
}

void make_frame_texts(const char* source_file) {
    make_texts<text::Id>();
    startup.source_file = make_text({source_file, false});
}

PyObject* names_tuple(std::span<const char* const> names) {
    Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    Py_ssize_t i = 0;
    // make_text can throw midway; the Ref then frees the partly filled tuple, whose unfilled slots
    // are still null.
    for (const char* name : names) PyTuple_SET_ITEM(tuple.get(), i++, make_text({name, true}));
    return tuple.release();
}

Ref builtin(PyObject* name) {
    if (Ref found = compat::optional_attr(startup.builtins, name)) return found;
    PyErr_Format(PyExc_NameError, text::not_defined, name);
    fail();
}

void cache_builtins() {
    startup.zip = builtin(str(text::zip)).release();
    startup.open = builtin(str(text::open)).release();
}

}  // namespace talvaro
