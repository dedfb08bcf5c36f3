// The procedure objects the host sees, their method entries, their code
// objects and the binding of call arguments to parameters, all made from a
// procedure's signature (the procedures' tables hold one each).
#pragma once

#include "module/boundary.hpp"
#include "module/ref.hpp"
#include "module/text.hpp"
#include "module/traceback.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <string_view>
#include <utility>

namespace talvaro {

// What the host sees of one procedure.
struct Signature {
    text::Id name;                      // the bare name, e.g. "fan_model"
    int line;                           // of its definition in "Talvaro.py"
    int parameter_count;                // the first names of `locals`
    std::span<const text::Id> locals;   // local names in order, parameters first

    constexpr text::Id parameter(int p) const noexcept { return locals[static_cast<std::size_t>(p)]; }
};

// "<module>.<procedure>": the name that a procedure's traceback entries and
// its code object's cache entry carry, e.g. "Talvaro.fan_model".
template <text::Id name>
inline constexpr auto qualified_name = [] {
    constexpr std::string_view module = text::chars(text::Talvaro), bare = text::chars(name);
    std::array<char, module.size() + 1 + bare.size() + 1> joined{};
    auto end = std::copy(module.begin(), module.end(), joined.begin());
    *end++ = '.';
    std::copy(bare.begin(), bare.end(), end);
    return joined;
}();

// The TypeError texts of wrong argument counts, made once for each procedure
// and count: a wrong call costs no formatting after the first.
struct CountMessageCache {
    static constexpr Py_ssize_t kept = 8;  // counts 0 to 7
    PyObject* text[kept] = {};
};

// Binds positional and keyword arguments to the parameters, in parameter
// order. On failure raises the binding TypeError and returns false.
bool bind(const Signature& sig, CountMessageCache& messages, PyObject* const* args, Py_ssize_t nargs,
          PyObject* kwnames, PyObject** bound) noexcept;

// The native entry point of a procedure: binds its arguments, runs its body
// and reports a failure with one traceback entry at the failing line. A
// procedure's table holds its `signature` and its body, `run(at, arguments...)`.
template <const auto& procedure>
PyObject* entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    constexpr const Signature& sig = procedure.signature;
    constexpr const char* traceback_name = qualified_name<sig.name>.data();
    static CountMessageCache count_messages;
    // Every argument given by position, in number: they bind as they stand.
    PyObject* bound[sig.parameter_count];
    PyObject* const* values = args;
    if (kwnames || nargs != sig.parameter_count) {
        if (!bind(sig, count_messages, args, nargs, kwnames, bound)) {
            add_traceback(traceback_name, sig.line);
            return nullptr;
        }
        values = bound;
    }
    SourceLine at(traceback_name, sig.line);
    PyObject* result = nullptr;
    if (at_boundary([&] {
            result = [&]<std::size_t... i>(std::index_sequence<i...>) {
                return procedure.run(at, values[i]...);
            }(std::make_index_sequence<static_cast<std::size_t>(sig.parameter_count)>{}).release();
        }))
        return result;
    at.report();
    return nullptr;
}

// The method entry of a procedure: its bare name, its entry point, fast call
// with keywords, no documentation. It must live as long as the process.
template <const auto& procedure>
PyMethodDef method_entry() noexcept {
    return {text::chars(procedure.signature.name),
            reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(entry<procedure>)),
            METH_FASTCALL | METH_KEYWORDS, nullptr};
}

// The code object that describes a procedure to the host, made from its
// signature and its tuple of local names (names_tuple(sig.locals)). It holds no byte code. Throws
// Failed when it cannot be made.
PyObject* new_code(const Signature& sig, PyObject* local_names);

// Prepares the procedure-object type once; throws Failed when it cannot.
void ready_procedure_type();

// Makes a procedure object. Fails only when memory runs out.
PyObject* new_procedure(PyMethodDef* def, PyObject* qualname, PyObject* module_name,
                        PyObject* globals, PyObject* code) noexcept;

}  // namespace talvaro
