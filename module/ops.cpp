#include "module/ops.hpp"

namespace talvaro {

GlobalCache global_cache[text::count];

namespace {

[[noreturn]] void unpack_error(Py_ssize_t got) {
    if (got > 3)
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", Py_ssize_t{3});
    else
        PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", got,
                     got == 1 ? "" : "s");
    fail();
}

// One step of an iterator: the item, or null at its end. StopIteration raised
// by the iterator counts as the end; any other exception fails.
Ref iterate(PyObject* iterator) {
    PyObject* item = Py_TYPE(iterator)->tp_iternext(iterator);
    if (item) return Ref::maybe(item);
    if (PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_StopIteration)) fail();
        PyErr_Clear();
    }
    return Ref();
}

[[noreturn]] void null_result() {
    PyErr_SetString(PyExc_SystemError, "NULL result without error in PyObject_Call");
    fail();
}

// The classic call, for callables without the fast-call protocol.
PyObject* classic_call(PyObject* callable, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
    ternaryfunc tp_call = Py_TYPE(callable)->tp_call;
    if (!tp_call) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object is not callable",
                     Py_TYPE(callable)->tp_name);
        return nullptr;
    }
    Ref tuple = Ref::maybe(PyTuple_New(nargs));
    if (!tuple) return nullptr;
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        Py_INCREF(args[i]);
        PyTuple_SET_ITEM(tuple.get(), i, args[i]);
    }
    Ref kwargs;
    if (kwnames) {
        kwargs = Ref::maybe(PyDict_New());
        if (!kwargs) return nullptr;
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t i = 0; i < nkw; ++i)
            if (PyDict_SetItem(kwargs, PyTuple_GET_ITEM(kwnames, i), args[nargs + i]) < 0)
                return nullptr;
    }
    if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
    PyObject* result = tp_call(callable, tuple, kwargs);
    Py_LeaveRecursiveCall();
    return result;
}

}  // namespace

void forget_globals() noexcept {
    for (GlobalCache& c : global_cache) c = GlobalCache{0, nullptr};
}

Ref global_slow(text::Id name) {
    if (Ref found = compat::optional_item(startup.module_namespace, str(name))) {
        global_cache[name] = GlobalCache{compat::dict_version(startup.module_namespace), found.get()};
        return found;
    }
    global_cache[name].value = nullptr;
    return builtin(name);
}

Ref invoke(PyObject* callable, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    PyObject* result;
    if (!kwnames && PyCFunction_Check(callable) &&
        (PyCFunction_GET_FLAGS(callable) & (METH_O | METH_NOARGS)) &&
        nargs == ((PyCFunction_GET_FLAGS(callable) & METH_O) ? 1 : 0)) {
        // A native function of one or no argument, called directly.
        PyCFunction meth = PyCFunction_GET_FUNCTION(callable);
        PyObject* self = PyCFunction_GET_SELF(callable);
        if (Py_EnterRecursiveCall(" while calling a Python object")) fail();
        result = meth(self, nargs ? args[0] : nullptr);
        Py_LeaveRecursiveCall();
    } else if (vectorcallfunc vectorcall = PyVectorcall_Function(callable)) {
        result = vectorcall(callable, args, nargsf, kwnames);
    } else {
        result = classic_call(callable, args, nargs, kwnames);
    }
    if (!result) {
        if (!PyErr_Occurred()) null_result();
        fail();
    }
    return Ref::maybe(result);
}

Three unpack3(PyObject* value) {
    if (PyTuple_CheckExact(value) || PyList_CheckExact(value)) {
        const Py_ssize_t n = Py_SIZE(value);
        if (n != 3) unpack_error(n);
        PyObject** items = PyTuple_CheckExact(value) ? &PyTuple_GET_ITEM(value, 0)
                                                     : &PyList_GET_ITEM(value, 0);
        return Three{Ref::borrow(items[0]), Ref::borrow(items[1]), Ref::borrow(items[2])};
    }
    Ref iterator = Ref::steal(PyObject_GetIter(value));
    Three out;
    Ref* slots[] = {&out.first, &out.second, &out.third};
    for (Py_ssize_t got = 0; got < 3; ++got) {
        *slots[got] = iterate(iterator);
        if (!*slots[got]) unpack_error(got);
    }
    if (iterate(iterator)) unpack_error(4);
    return out;
}

Loop::Loop(SourceLine& at, int line, PyObject* iterable) : at_(at), line_(line) {
    at_(line_);
    iterator_ = Ref::steal(PyObject_GetIter(iterable));
}

Ref Loop::next() {
    at_(line_);
    return iterate(iterator_);
}

namespace {

bool is_sequence_by_index(PyObject* o) noexcept {
    return PyTuple_CheckExact(o) || PyList_CheckExact(o);
}

// items[index] of a list or tuple, or null past its end. A list's length is
// read anew each time, as its iterator does.
PyObject* item_or_end(PyObject* sequence, Py_ssize_t index) noexcept {
    if (PyTuple_CheckExact(sequence))
        return index < PyTuple_GET_SIZE(sequence) ? PyTuple_GET_ITEM(sequence, index) : nullptr;
    return index < PyList_GET_SIZE(sequence) ? PyList_GET_ITEM(sequence, index) : nullptr;
}

}  // namespace

Zip3Loop::Zip3Loop(SourceLine& at, int line, const Three& sequences)
    : at_(at), line_(line), sequences_(sequences) {
    at_(line_);
    if (startup.zip == reinterpret_cast<PyObject*>(&PyZip_Type) &&
        is_sequence_by_index(sequences.first) && is_sequence_by_index(sequences.second) &&
        is_sequence_by_index(sequences.third))
        return;
    Ref zipped = call(startup.zip, sequences.first.get(), sequences.second.get(), sequences.third.get());
    zipped_ = Ref::steal(PyObject_GetIter(zipped));
}

std::optional<Three> Zip3Loop::next() {
    at_(line_);
    if (zipped_) {
        Ref element = iterate(zipped_);
        if (!element) return std::nullopt;
        return unpack3(element);
    }
    PyObject* first = item_or_end(sequences_.first, index_);
    if (!first) return std::nullopt;
    PyObject* second = item_or_end(sequences_.second, index_);
    if (!second) return std::nullopt;
    PyObject* third = item_or_end(sequences_.third, index_);
    if (!third) return std::nullopt;
    ++index_;
    return Three{Ref::borrow(first), Ref::borrow(second), Ref::borrow(third)};
}

}  // namespace talvaro
