// The procedure objects the host sees, their method entries, their code
// objects and the binding of call arguments to parameters, all made from a
// procedure's signature (the procedures' tables hold one each, made from
// the listing).
#pragma once

#include "module/boundary.hpp"
#include "module/ref.hpp"
#include "module/listing.hpp"
#include "module/traceback.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <string_view>
#include <utility>

namespace talvaro {

// What the host sees of one procedure, made from the listing's definition
// of it (signature_of).
struct Signature {
    const char* name;  // the bare name, e.g. "fan_model"
    // "<module>.<procedure>": the name that the procedure's traceback
    // entries and its code object's cache entry carry, e.g. "Talvaro.fan_model".
    std::array<char, 96> traceback_name;
    int line;             // of its definition in the listing
    int parameter_count;  // the first names of `locals`
    std::span<const char* const> locals;  // local names in order, parameters first
};

// Reached at compile time only for a name too long for a Signature: the build stops there.
void a_traceback_name_this_long_does_not_fit();

constexpr Signature signature_of(const listing::Procedure& listed, std::string_view module) {
    Signature sig{listed.name.data(), {}, listed.line, listed.parameter_count, listed.locals};
    if (module.size() + 1 + listed.name.size() >= sig.traceback_name.size())
        a_traceback_name_this_long_does_not_fit();
    auto end = std::copy(module.begin(), module.end(), sig.traceback_name.begin());
    *end++ = '.';
    std::copy(listed.name.begin(), listed.name.end(), end);
    return sig;
}

// The TypeError texts of wrong argument counts, made once for each procedure
// and count: a wrong call costs no formatting after the first.
struct CountMessageCache {
    static constexpr Py_ssize_t kept = 8;  // counts 0 to 7
    PyObject* text[kept] = {};
};

// What a procedure keeps at run time: its tuple of local names (interned,
// the parameters first: the argument binding matches keywords against them)
// and its count messages.
struct ProcedureState {
    PyObject* local_names = nullptr;
    CountMessageCache count_messages;
};

template <const auto& procedure>
inline ProcedureState procedure_state;

// Counts the calls of the module's procedures under way in this process, in
// every thread, for as long as the object lives; it changes only under the
// interpreter lock. A child of fork inherits the count of the moment it was
// forked: `forget_after_fork` reads that and starts the child's own count,
// which the calls carried over from the parent no longer change.
class ProcedureRunning {
public:
    ProcedureRunning() noexcept : generation_(generation) { ++count; }
    ~ProcedureRunning() {
        if (generation_ == generation) --count;
    }
    ProcedureRunning(const ProcedureRunning&) = delete;
    ProcedureRunning& operator=(const ProcedureRunning&) = delete;

    // In a child of fork: whether a procedure was running at the fork.
    static bool forget_after_fork() noexcept {
        const bool running = count > 0;
        count = 0;
        ++generation;
        return running;
    }

private:
    static inline long count = 0;
    static inline unsigned long generation = 0;
    unsigned long generation_;
};

// Binds positional and keyword arguments to the parameters, in parameter
// order. On failure raises the binding TypeError and returns false.
bool bind(const Signature& sig, ProcedureState& state, PyObject* const* args, Py_ssize_t nargs,
          PyObject* kwnames, PyObject** bound) noexcept;

// The native entry point of a procedure: binds its arguments, runs its body
// and reports a failure with one traceback entry at the failing line. A
// procedure's table holds its `signature` and its body, `run(at, arguments...)`.
template <const auto& procedure>
PyObject* entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    constexpr const Signature& sig = procedure.signature;
    constexpr const char* traceback_name = sig.traceback_name.data();
    // Every argument given by position, in number: they bind as they stand.
    PyObject* bound[sig.parameter_count];
    PyObject* const* values = args;
    if (kwnames || nargs != sig.parameter_count) {
        if (!bind(sig, procedure_state<procedure>, args, nargs, kwnames, bound)) {
            add_traceback(traceback_name, sig.line);
            return nullptr;
        }
        values = bound;
    }
    ProcedureRunning running;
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
    return {procedure.signature.name,
            reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(entry<procedure>)),
            METH_FASTCALL | METH_KEYWORDS, nullptr};
}

// One procedure as the module body binds it: its signature, the method entry
// its procedure object calls, its run-time state and its code object.
struct BoundProcedure {
    const Signature& signature;
    PyMethodDef method;
    ProcedureState& state;
    PyObject* code = nullptr;
};

template <const auto& procedure>
BoundProcedure bound_procedure() noexcept {
    return {procedure.signature, method_entry<procedure>(), procedure_state<procedure>};
}

// Makes the tuples of local names and the code objects of `procedures`, in
// order; procedures with the same locals share one tuple. Throws Failed
// when one cannot be made.
void make_procedure_code(std::span<BoundProcedure> procedures);

// The procedure object of `bound`, with `module_name` and `globals`. Throws
// Failed when it cannot be made.
Ref procedure_object(BoundProcedure& bound, PyObject* module_name, PyObject* globals);

// Prepares the procedure-object type, "<module>.procedure", once; throws
// Failed when it cannot.
void ready_procedure_type(const char* module);


}  // namespace talvaro
