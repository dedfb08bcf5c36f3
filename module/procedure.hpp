// The procedure objects the host sees, their method entries and the binding
// of call arguments to parameters.
#pragma once

#include "module/boundary.hpp"
#include "module/startup.hpp"
#include "module/ref.hpp"
#include "module/traceback.hpp"

#include <utility>

namespace talvaro {

// What a call of one procedure is bound and reported by.
struct Signature {
    const char* name;       // the bare name, used in binding messages
    const char* traceback;  // the name its traceback entries carry
    int line;               // the line of its definition
    int count;              // number of parameters
    text::Id params[4];
};

// Binds positional and keyword arguments to the parameters, in parameter
// order. On failure raises the binding TypeError and returns false.
bool bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
          PyObject** bound) noexcept;

// The native entry point of a procedure: binds its arguments, runs its body
// and reports a failure with one traceback entry at the failing line.
template <const Signature& sig, auto body>
PyObject* entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    PyObject* bound[4];
    if (!bind(sig, args, nargs, kwnames, bound)) {
        add_traceback(sig.traceback, sig.line);
        return nullptr;
    }
    SourceLine at(sig.traceback, sig.line);
    PyObject* result = nullptr;
    if (at_boundary([&] {
            result = [&]<std::size_t... i>(std::index_sequence<i...>) {
                return body(at, bound[i]...);
            }(std::make_index_sequence<static_cast<std::size_t>(sig.count)>{}).release();
        }))
        return result;
    at.report();
    return nullptr;
}

// The method entries of the five procedures, in the order the module body
// binds them: fan_model, busway_model, transformer_model, junction_model,
// webcam_detect.
extern PyMethodDef procedure_defs[5];

// Prepares the procedure-object type once; throws Failed when it cannot.
void ready_procedure_type();

// Makes a procedure object. Fails only when memory runs out.
PyObject* new_procedure(PyMethodDef* def, PyObject* qualname, PyObject* module_name,
                        PyObject* globals, PyObject* code) noexcept;

}  // namespace talvaro
