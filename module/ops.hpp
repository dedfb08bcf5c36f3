// The run-time operations that procedure bodies and the module body are made
// of. Each returns a new reference or throws Failed with the host exception
// pending; none adds a traceback entry (the procedure's entry does that).
//
// Argument expressions of one C++ call are evaluated in no fixed order, so a
// body evaluates every operand that can fail, or that reads a global, in a
// statement of its own before the call that uses it.
#pragma once

#include "module/compat.hpp"
#include "module/startup.hpp"
#include "module/ref.hpp"
#include "module/traceback.hpp"
#include "module/watch.hpp"

#include <cstdint>
#include <initializer_list>
#include <optional>

namespace talvaro {

// ---- module-level names and module attributes -----------------------------

// Where a name was last found in a dictionary, so that the next lookup of
// it is cheap, and always finds what the dictionary holds now:
// - with dictionary watchers (3.12 and later), the value itself, kept with
//   the dictionary's version (watch.hpp): it stands while the version is
//   unchanged;
// - without them, the place of the name's item in the dictionary's table
//   (compat::DictSlot), read afresh at each lookup: it stands while the
//   table is the same and the place still holds the name's key.
// A name whose key in the dictionary is not the looked-up str itself (an
// equal str that is not interned) is looked up the generic way each time.
struct LookupCache {
    PyObject* dict = nullptr;
#if PY_VERSION_HEX >= 0x030C0000
    const std::uint64_t* version = nullptr;
    std::uint64_t seen = 0;
    PyObject* value = nullptr;  // borrowed from the dictionary, valid while the version holds

    PyObject* in(PyObject* d, PyObject*) const noexcept {
        return dict == d && *version == seen ? value : nullptr;
    }
#else
    compat::DictSlot slot;

    // A table belongs to one dictionary: the place answers for `d` only
    // while `d` has the table the place was found in.
    PyObject* in(PyObject* d, PyObject* key) const noexcept { return compat::slot_value(d, slot, key); }
#endif
    // After a lookup of `key` found `value` in `d`.
    void keep(PyObject* d, PyObject* key, PyObject* value) noexcept;
};

// One cache of each kind per name of each string table.
template <class Id>
inline LookupCache global_cache[text_count<Id>];
template <class Id>
inline LookupCache attribute_cache[text_count<Id>];

Ref global_slow(PyObject* name, LookupCache& cache);
Ref module_attr(PyObject* module, PyObject* name, LookupCache& cache);

// Reads a module-level name afresh: the namespace first, then the builtins
// module kept at start-up; neither gives NameError.
template <class Id>
[[gnu::always_inline]] inline Ref global(Id name) {
    LookupCache& c = global_cache<Id>[name];
    if (PyObject* value = c.in(startup.module_namespace, str(name))) return Ref::borrow(value);
    return global_slow(str(name), c);
}

// obj.name. An attribute of a plain module is looked up in the module's
// dictionary directly, which is what the generic lookup finds too for every
// name the module reads (none of them is a descriptor of the module type),
// and is kept as module-level names are. Anything else, and a name the
// dictionary lacks, takes the generic way.
template <class Id>
[[gnu::always_inline]] inline Ref attr(PyObject* obj, Id name) {
    if (Py_TYPE(obj) == &PyModule_Type) {
        LookupCache& c = attribute_cache<Id>[name];
        if (PyObject* value = c.in(compat::module_dict(obj), str(name))) return Ref::borrow(value);
        return module_attr(obj, str(name), c);
    }
    return Ref::steal(PyObject_GetAttr(obj, str(name)));
}

// ---- attributes, arithmetic, containers ----------------------------------

inline Ref add(PyObject* a, PyObject* b) { return Ref::steal(PyNumber_Add(a, b)); }
inline Ref subtract(PyObject* a, PyObject* b) { return Ref::steal(PyNumber_Subtract(a, b)); }
inline Ref pair(PyObject* a, PyObject* b) { return Ref::steal(PyTuple_Pack(2, a, b)); }
inline Ref new_list() { return Ref::steal(PyList_New(0)); }
// [items...]
inline Ref list_of(std::initializer_list<PyObject*> items) {
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    for (PyObject* o : items) PyList_SET_ITEM(list.get(), i++, new_ref(o));
    return list;
}
inline void append(PyObject* list, PyObject* item) { check(PyList_Append(list, item)); }
inline Py_ssize_t length(PyObject* obj) {
    const Py_ssize_t n = PyObject_Size(obj);
    if (n < 0) fail();
    return n;
}
// obj += other, as the host does it (lists are extended in place).
inline void extend_in_place(Ref& obj, PyObject* other) {
    obj = Ref::steal(PyNumber_InPlaceAdd(obj, other));
}

// ---- the str % operator ---------------------------------------------------

// format % (values...) on one of the module's format texts, as the host's
// str % operator gives it. The two conversions the formats use, %s and %.2f,
// are written directly for the values whose text the operator is known to
// give: exact ints within 64 bits (%s), exact floats that are finite (%s and
// %.2f) and exact strs of ASCII text (%s). Any other value (a bool, a
// subclass with a __str__ or __float__ of its own, numpy's numbers, nan,
// inf, a larger int) makes the whole text the host operator's, with its own
// exceptions.
// `chars` is the format's text as UTF-8, `format` its str.
Ref percent(const char* chars, PyObject* format, std::initializer_list<PyObject*> values);
template <class Id>
Ref percent(Id format, std::initializer_list<PyObject*> values) {
    return percent(chars(format), str(format), values);
}

// ---- index access ---------------------------------------------------------

// obj[i] for a constant non-negative index: lists and tuples directly, all
// else through the host's item protocol with the index as an int.
inline Ref item(PyObject* obj, Py_ssize_t i) {
    if (PyList_CheckExact(obj) && i < PyList_GET_SIZE(obj))
        return Ref::borrow(PyList_GET_ITEM(obj, i));
    if (PyTuple_CheckExact(obj) && i < PyTuple_GET_SIZE(obj))
        return Ref::borrow(PyTuple_GET_ITEM(obj, i));
    Ref index = Ref::steal(PyLong_FromSsize_t(i));
    return Ref::steal(PyObject_GetItem(obj, index));
}

// obj[key] for any key object: the host's own rules and messages.
inline Ref subscript(PyObject* obj, PyObject* key) { return Ref::steal(PyObject_GetItem(obj, key)); }

// ---- calls ----------------------------------------------------------------

// The guarded call: the fastest protocol the callable offers; direct and
// classic calls run inside the recursion guard; a null result without an
// exception becomes SystemError. `args` has a writable slot before it.
// Native functions of one or no argument (exact builtin functions: no other
// type can carry those conventions) and callables without the fast-call
// protocol take invoke_other.
PyObject* invoke_other(PyObject* callable, PyObject* const* args, std::size_t nargsf, PyObject* kwnames);
[[noreturn]] void failed_call();

inline Ref invoke(PyObject* callable, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    PyObject* result;
    vectorcallfunc vectorcall = compat::vectorcall_function(callable);
    if (vectorcall && !Py_IS_TYPE(callable, &PyCFunction_Type))
        result = vectorcall(callable, args, nargsf, kwnames);
    else
        result = invoke_other(callable, args, nargsf, kwnames);
    if (!result) failed_call();
    return Ref::maybe(result);
}

// callable(args...)
template <class... A>
Ref call(PyObject* callable, A... args) {
    PyObject* stack[] = {nullptr, static_cast<PyObject*>(args)...};
    return invoke(callable, stack + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

// callable(positional..., **dict(zip(kwnames, keyword values))): the last
// len(kwnames) values are the keyword values, in the order of kwnames.
template <class... A>
Ref call_kw(PyObject* callable, PyObject* kwnames, A... args) {
    PyObject* stack[] = {nullptr, static_cast<PyObject*>(args)...};
    const std::size_t nargs = sizeof...(A) - static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames));
    return invoke(callable, stack + 1, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames);
}

// obj.name(args...): the attribute is read first, then called.
template <class Id, class... A>
Ref call_method(PyObject* obj, Id name, A... args) {
    Ref method = attr(obj, name);
    return call(method, args...);
}

// ---- unpacking and iteration ----------------------------------------------

struct Three {
    Ref first, second, third;
};

// a, b, c = value. A tuple of three is taken apart here; every other value
// goes the whole way, in unpack3_other.
Three unpack3_other(PyObject* value);
inline Three unpack3(PyObject* value) {
    if (PyTuple_CheckExact(value) && PyTuple_GET_SIZE(value) == 3)
        return Three{Ref::borrow(PyTuple_GET_ITEM(value, 0)), Ref::borrow(PyTuple_GET_ITEM(value, 1)),
                     Ref::borrow(PyTuple_GET_ITEM(value, 2))};
    return unpack3_other(value);
}

// for item in iterable: the loop head sets its source line before each step,
// so a failing next() or unpack reports the line of the loop:
//     for (Loop loop(at, lines.loop, iterable); Ref item = loop.next();) { ... }
class Loop {
public:
    Loop(SourceLine& at, int line, PyObject* iterable);
    // The next item, or a null Ref when the iterator is exhausted.
    Ref next();

private:
    SourceLine& at_;
    int line_;
    Ref iterator_;
};

// for a, b, c in zip(first, second, third): the zip cached at start-up. When
// that is the host's own zip and the three are lists or tuples, their items
// are taken by index, as zip's iterators would take them, without making
// the zip, its iterators and a tuple per step.
class Zip3Loop {
public:
    Zip3Loop(SourceLine& at, int line, const Three& sequences)
        : at_(at), line_(line), sequences_(sequences) {
        at_(line_);
        if (startup.zip != reinterpret_cast<PyObject*>(&PyZip_Type) || !by_index(sequences.first) ||
            !by_index(sequences.second) || !by_index(sequences.third))
            start_zipped();
    }
    std::optional<Three> next() {
        at_(line_);
        if (zipped_) return next_zipped();
        PyObject* first = item_or_end(sequences_.first, index_);
        if (!first) return std::nullopt;
        PyObject* second = item_or_end(sequences_.second, index_);
        if (!second) return std::nullopt;
        PyObject* third = item_or_end(sequences_.third, index_);
        if (!third) return std::nullopt;
        ++index_;
        return Three{Ref::borrow(first), Ref::borrow(second), Ref::borrow(third)};
    }

private:
    // items[index] of a list or tuple, or null past its end. A list's length
    // is read anew each time, as its iterator does.
    static PyObject* item_or_end(PyObject* sequence, Py_ssize_t index) noexcept {
        if (PyTuple_CheckExact(sequence))
            return index < PyTuple_GET_SIZE(sequence) ? PyTuple_GET_ITEM(sequence, index) : nullptr;
        return index < PyList_GET_SIZE(sequence) ? PyList_GET_ITEM(sequence, index) : nullptr;
    }
    static bool by_index(PyObject* o) noexcept { return PyTuple_CheckExact(o) || PyList_CheckExact(o); }
    void start_zipped();
    std::optional<Three> next_zipped();

    SourceLine& at_;
    int line_;
    const Three& sequences_;
    Py_ssize_t index_ = 0;
    Ref zipped_;  // the general case: the zip object
};

}  // namespace talvaro
