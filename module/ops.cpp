#include "module/ops.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

namespace talvaro {

namespace {

[[noreturn]] void unpack_error(Py_ssize_t got) {
    if (got > 3)
        PyErr_Format(PyExc_ValueError, text::too_many_values, Py_ssize_t{3});
    else
        PyErr_Format(PyExc_ValueError, text::need_more_values, got, got == 1 ? "" : "s");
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
    PyErr_SetString(PyExc_SystemError, text::null_result);
    fail();
}

// The classic call, for callables without the fast-call protocol.
PyObject* classic_call(PyObject* callable, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
    ternaryfunc tp_call = Py_TYPE(callable)->tp_call;
    if (!tp_call) {
        PyErr_Format(PyExc_TypeError, text::not_callable, Py_TYPE(callable)->tp_name);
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
    if (Py_EnterRecursiveCall(text::in_call)) return nullptr;
    PyObject* result = tp_call(callable, tuple, kwargs);
    Py_LeaveRecursiveCall();
    return result;
}

}  // namespace

void LookupCache::keep(PyObject* d, PyObject* key, PyObject* found) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    (void)key;
    if (dict != d) {
        version = watched_version(d);
        dict = version ? d : nullptr;
    }
    if (!dict) return;
    seen = *version;
    value = found;
#else
    if (dict == d && !slot.keys) return;  // not to be kept in this dictionary: see below
    dict = d;
    // A name whose key is not the str looked up, or a split table, is not
    // kept, and not searched for again while the dictionary stands.
    if (!compat::find_slot(d, key, found, slot)) slot = compat::DictSlot{};
#endif
}

Ref global_slow(PyObject* name, LookupCache& cache) {
    if (Ref found = compat::optional_item(startup.module_namespace, name)) {
        cache.keep(startup.module_namespace, name, found);
        return found;
    }
    return builtin(name);
}

Ref module_attr(PyObject* module, PyObject* name, LookupCache& cache) {
    PyObject* dict = PyModule_GetDict(module);
    if (Ref found = compat::optional_item(dict, name)) {
        cache.keep(dict, name, found);
        return found;
    }
    return Ref::steal(PyObject_GetAttr(module, name));
}

PyObject* invoke_other(PyObject* callable, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (!kwnames && PyCFunction_Check(callable) &&
        (PyCFunction_GET_FLAGS(callable) & (METH_O | METH_NOARGS)) &&
        nargs == ((PyCFunction_GET_FLAGS(callable) & METH_O) ? 1 : 0)) {
        // A native function of one or no argument, called directly.
        PyCFunction meth = PyCFunction_GET_FUNCTION(callable);
        PyObject* self = PyCFunction_GET_SELF(callable);
        if (Py_EnterRecursiveCall(text::in_call)) return nullptr;
        PyObject* result = meth(self, nargs ? args[0] : nullptr);
        Py_LeaveRecursiveCall();
        return result;
    }
    if (vectorcallfunc vectorcall = compat::vectorcall_function(callable))
        return vectorcall(callable, args, nargsf, kwnames);
    return classic_call(callable, args, nargs, kwnames);
}

void failed_call() {
    if (!PyErr_Occurred()) null_result();
    fail();
}

Three unpack3_other(PyObject* value) {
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

void Zip3Loop::start_zipped() {
    Ref zipped = call(startup.zip, sequences_.first.get(), sequences_.second.get(), sequences_.third.get());
    zipped_ = Ref::steal(PyObject_GetIter(zipped));
}

std::optional<Three> Zip3Loop::next_zipped() {
    Ref element = iterate(zipped_);
    if (!element) return std::nullopt;
    return unpack3(element);
}

// ---- the str % operator ---------------------------------------------------

namespace {

// One line of ASCII text, written piece by piece into a fixed buffer. Each
// put returns false when its value is not one written here or the text no
// longer fits; the line is then abandoned for the host's operator.
class AsciiLine {
public:
    bool put(std::string_view chars) noexcept {
        if (chars.size() > sizeof chars_ - used_) return false;
        std::memcpy(chars_ + used_, chars.data(), chars.size());
        used_ += chars.size();
        return true;
    }

    // %s: str(value)
    bool put_str_form(PyObject* value) noexcept {
        if (PyLong_CheckExact(value)) {
            int overflow = 0;
            const long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
            return !overflow && written(std::to_chars(free_begin(), free_end(), number));
        }
        if (PyFloat_CheckExact(value)) return put_repr(PyFloat_AS_DOUBLE(value));
        if (PyUnicode_CheckExact(value) && PyUnicode_IS_READY(value) && PyUnicode_IS_ASCII(value))
            return put({static_cast<const char*>(PyUnicode_DATA(value)),
                        static_cast<std::size_t>(PyUnicode_GET_LENGTH(value))});
        return false;
    }

    // %.2f: the number rounded to two decimals, correctly, an exact tie to
    // the even digit, as the host's float formatting does.
    bool put_fixed2(PyObject* value) noexcept {
        if (!PyFloat_CheckExact(value) || !std::isfinite(PyFloat_AS_DOUBLE(value))) return false;
        return written(std::to_chars(free_begin(), free_end(), PyFloat_AS_DOUBLE(value),
                                     std::chars_format::fixed, 2));
    }

    Ref text() const {
        Ref line = Ref::steal(PyUnicode_New(static_cast<Py_ssize_t>(used_), 127));
        std::memcpy(PyUnicode_DATA(line.get()), chars_, used_);
        return line;
    }

private:
    char* free_begin() noexcept { return chars_ + used_; }
    char* free_end() noexcept { return chars_ + sizeof chars_; }
    bool written(std::to_chars_result result) noexcept {
        if (result.ec != std::errc{}) return false;
        used_ = static_cast<std::size_t>(result.ptr - chars_);
        return true;
    }

    // repr(value) of a finite double: the shortest digits that read back as
    // the same double, positioned as the host does: with an exponent when
    // the decimal point falls more than 16 digits after the first digit or
    // 4 or more before it ("1e+16", "1e-05"), else as a decimal fraction
    // that always has a fractional part ("0.0001", "100.0").
    bool put_repr(double value) noexcept {
        if (!std::isfinite(value)) return false;
        char scientific[32];  // [-]d[.ddd]e(+|-)dd[d]
        const auto [end, error] =
            std::to_chars(scientific, scientific + sizeof scientific, value, std::chars_format::scientific);
        if (error != std::errc{}) return false;
        const std::string_view form(scientific, static_cast<std::size_t>(end - scientific));
        const std::size_t e = form.find('e');
        int exponent = 0;
        std::from_chars(form.data() + e + (form[e + 1] == '+' ? 2 : 1), form.data() + form.size(), exponent);
        const int point = exponent + 1;  // digits before the decimal point
        if (point <= -4 || point > 16) return put(form);
        const bool negative = form[0] == '-';
        const std::string_view mantissa = form.substr(negative ? 1 : 0, e - (negative ? 1 : 0));
        char digits[20];  // at most 17 significant digits
        std::size_t count = 0;
        for (char c : mantissa)
            if (c != '.') digits[count++] = c;
        const std::string_view shown(digits, count);
        if (negative && !put("-")) return false;
        if (point <= 0) return put("0.") && put_zeros(-point) && put(shown);
        const auto whole = static_cast<std::size_t>(point);
        if (whole >= count) return put(shown) && put_zeros(point - static_cast<int>(count)) && put(".0");
        return put(shown.substr(0, whole)) && put(".") && put(shown.substr(whole));
    }

    bool put_zeros(int n) noexcept {
        for (; n > 0; --n)
            if (!put("0")) return false;
        return true;
    }

    char chars_[256];
    std::size_t used_ = 0;
};

// The line written directly, or a null Ref when some value or conversion is
// not one written here. Throws Failed only when the str cannot be made.
Ref percent_written(const char* format, std::initializer_list<PyObject*> values) {
    AsciiLine line;
    PyObject* const* next = values.begin();
    for (const char* c = format; *c; ++c) {
        bool done;
        if (*c != '%') {
            done = line.put({c, 1});
        } else if (next == values.end()) {
            return Ref();
        } else if (c[1] == 's') {
            done = line.put_str_form(*next++);
            c += 1;
        } else if (std::strncmp(c + 1, ".2f", 3) == 0) {
            done = line.put_fixed2(*next++);
            c += 3;
        } else {
            return Ref();
        }
        if (!done) return Ref();
    }
    if (next != values.end()) return Ref();
    return line.text();
}

}  // namespace

Ref percent(const char* chars, PyObject* format, std::initializer_list<PyObject*> values) {
    if (Ref line = percent_written(chars, values)) return line;
    Ref arguments = Ref::steal(tuple_of(values));
    return Ref::steal(PyUnicode_Format(format, arguments));
}

}  // namespace talvaro
