// Every difference between the C APIs of the CPython versions the module
// builds for lives here. CMakeLists.txt names the oldest and the newest of
// them and hands both to the compiler.
#pragma once

#include "module/ref.hpp"

#include <frameobject.h>

#include <cstddef>
#include <cstdint>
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

#if PY_VERSION_HEX < 0x030C0000
// Where one item of a dictionary stands in its table, for hosts without
// dictionary watchers: the keys object, its shape and the item's index, and
// the addresses of the item's key and value there. The item is found by the
// host's own iteration (PyDict_Next); its addresses follow the table layout
// of 3.9 and 3.10 (entries of hash, key, value after the index array of
// dk_size entries) or of 3.11 (entries of key and value, or of hash, key and
// value, after 2**dk_log2_index_bytes bytes of indices), which those
// releases keep; a place that does not show the item found is not kept.
// While the dictionary holds the same keys object, of the same shape, with
// the entry still among its entries and the same key object in it, the
// value there is the key's value now: a value replaced is written in place,
// a deleted item leaves its key empty, and a table that grows, shrinks or is
// cleared is another keys object (one made where an old one stood shows
// by its shape, or holds the key where the old one did).
struct DictSlot {
    const void* keys = nullptr;
    Py_ssize_t shape = 0;
    Py_ssize_t index = 0;
    PyObject* const* key = nullptr;
    PyObject* const* value = nullptr;
};

namespace dict_layout {
#if PY_VERSION_HEX >= 0x030B0000
struct Keys {
    Py_ssize_t dk_refcnt;
    std::uint8_t dk_log2_size;
    std::uint8_t dk_log2_index_bytes;
    std::uint8_t dk_kind;  // 0: general entries (with the hash), 1: str keys only, 2: split
    std::uint32_t dk_version;
    Py_ssize_t dk_usable;
    Py_ssize_t dk_nentries;
    char dk_indices[1];
};
// The size and the kind of entries, the two that fix where an entry stands,
// read as one word with the index width beside them and the byte that pads
// them (never written while the table stands, so a table's word stays the
// same; another table's differs at least where its shape does).
inline Py_ssize_t shape_of(const Keys* k) noexcept {
    std::uint32_t word;
    std::memcpy(&word, reinterpret_cast<const char*>(k) + offsetof(Keys, dk_log2_size), sizeof word);
    return word;
}
inline PyObject* const* entry(const Keys* k, Py_ssize_t i) noexcept {
    const char* entries = k->dk_indices + (std::size_t{1} << k->dk_log2_index_bytes);
    const std::size_t words = k->dk_kind == 0 ? 3 : 2;
    return reinterpret_cast<PyObject* const*>(entries) + static_cast<std::size_t>(i) * words + (words - 2);
}
#else
struct Keys {
    Py_ssize_t dk_refcnt;
    Py_ssize_t dk_size;
    void* dk_lookup;
    Py_ssize_t dk_usable;
    Py_ssize_t dk_nentries;
    char dk_indices[1];
};
// The size: it fixes where an entry stands.
inline Py_ssize_t shape_of(const Keys* k) noexcept { return k->dk_size; }
inline PyObject* const* entry(const Keys* k, Py_ssize_t i) noexcept {
    const Py_ssize_t n = k->dk_size;
    const std::size_t index_bytes = n <= 0xff ? 1 : n <= 0xffff ? 2 : n <= 0xffffffffLL ? 4 : 8;
    const char* entries = k->dk_indices + static_cast<std::size_t>(n) * index_bytes;
    return reinterpret_cast<PyObject* const*>(entries) + static_cast<std::size_t>(i) * 3 + 1;
}
#endif
inline const Keys* keys_of(PyObject* dict) noexcept {
    return reinterpret_cast<const Keys*>(reinterpret_cast<PyDictObject*>(dict)->ma_keys);
}
}  // namespace dict_layout

// The place of `key` in `dict`, when it holds `value` there; false when the
// dictionary is split or the key is not that very object.
inline bool find_slot(PyObject* dict, PyObject* key, PyObject* value, DictSlot& slot) noexcept {
    if (reinterpret_cast<PyDictObject*>(dict)->ma_values) return false;
    Py_ssize_t at = 0;
    PyObject *found_key, *found_value;
    while (PyDict_Next(dict, &at, &found_key, &found_value)) {
        if (found_key != key) continue;
        if (found_value != value) return false;
        const dict_layout::Keys* keys = dict_layout::keys_of(dict);
        const Py_ssize_t index = at - 1;  // the iteration stands past the entry it gave
        PyObject* const* place = dict_layout::entry(keys, index);
        if (index >= keys->dk_nentries || place[0] != key || place[1] != value) return false;
        slot = DictSlot{keys, dict_layout::shape_of(keys), index, place, place + 1};
        return true;
    }
    return false;
}

// The value at `slot` while it is still the key's, else null. The same table
// of the same shape has its entries where they were; a place past the
// table's entries holds no key (a table starts with every entry empty, and
// one taken out again by popitem is emptied), so the key itself at the
// place says that the value beside it is the key's.
inline PyObject* slot_value(PyObject* dict, const DictSlot& slot, PyObject* key) noexcept {
    const dict_layout::Keys* keys = dict_layout::keys_of(dict);
    if (keys != slot.keys || dict_layout::shape_of(keys) != slot.shape || *slot.key != key) return nullptr;
    return *slot.value;
}
#endif

// The dictionary of a plain module (its type checked by the caller): the
// releases whose dictionary layout is read above keep it as the first field
// after the object's head; later ones are asked.
inline PyObject* module_dict(PyObject* module) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return PyModule_GetDict(module);
#else
    struct ModuleHead {
        PyObject_HEAD
        PyObject* md_dict;
    };
    return reinterpret_cast<ModuleHead*>(module)->md_dict;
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
