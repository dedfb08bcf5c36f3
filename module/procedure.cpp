#include "module/procedure.hpp"

#include "module/compat.hpp"
#include "module/frame_texts.hpp"
#include "module/module_body.hpp"
#include "module/startup.hpp"

#include <cstddef>
#include <cstdio>

namespace talvaro {

// ---- argument binding -----------------------------------------------------

namespace {

// Returns a new reference, or null with the host's exception pending.
PyObject* count_message(const Signature& sig, Py_ssize_t given) noexcept {
    return PyUnicode_FromFormat(text::wrong_count, sig.name, text::exactly,
                                static_cast<Py_ssize_t>(sig.parameter_count),
                                sig.parameter_count == 1 ? "" : "s", given);
}

void wrong_count(const Signature& sig, CountMessageCache& messages, Py_ssize_t given) noexcept {
    // Only counts from 0 to kept - 1 have a slot; any other count leaves `slot` null, and its
    // message is made anew each time. The text depends on the signature and the count alone, so
    // one cache must serve a single signature.
    PyObject** slot = given >= 0 && given < CountMessageCache::kept ? &messages.text[given] : nullptr;
    if (slot && *slot) {
        PyErr_SetObject(PyExc_TypeError, *slot);
        return;
    }
    PyObject* message = count_message(sig, given);
    if (!message) return;
    PyErr_SetObject(PyExc_TypeError, message);
    // The exception holds its own reference to the message, so ours either moves into the cache or
    // is dropped here.
    if (slot)
        *slot = message;
    else
        Py_DECREF(message);
}

// Names match when they are the same object or equal as strings.
bool same_name(PyObject* key, PyObject* name) noexcept {
    // The type check must come first: PyUnicode_Compare raises TypeError on a key that is not a
    // str.
    return key == name || (PyUnicode_Check(key) && PyUnicode_Compare(key, name) == 0);
}

// The position of the keyword naming `name`, or -1. Interned names from the
// caller match by identity, so that pass comes first.
Py_ssize_t find_keyword(PyObject* kwnames, PyObject* name) noexcept {
    const Py_ssize_t n = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < n; ++k)
        if (PyTuple_GET_ITEM(kwnames, k) == name) return k;
    for (Py_ssize_t k = 0; k < n; ++k)
        if (same_name(PyTuple_GET_ITEM(kwnames, k), name)) return k;
    return -1;
}

// Some keywords were left over: the first one that is wrong decides the error.
void wrong_keyword(const Signature& sig, PyObject* parameters, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    const char* name = sig.name;
    const Py_ssize_t n = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < n; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, text::keywords_not_strings, name);
            return;
        }
        // `p` stops at the parameter the key names, or at parameter_count when it names none.
        int p = 0;
        while (p < sig.parameter_count && !same_name(key, PyTuple_GET_ITEM(parameters, p))) ++p;
        // A parameter below nargs already has a positional value. For junction_model with two
        // positional arguments, the keyword `img` gives p = 1 and this error, while `x_min` gives
        // p = 2 and passes. An unknown name cannot land here, since bind admits no nargs above
        // parameter_count.
        if (p < nargs) {
            PyErr_Format(PyExc_TypeError, text::multiple_values, name, key);
            return;
        }
        if (p == sig.parameter_count) {
            PyErr_Format(PyExc_TypeError, text::unexpected_keyword, name, key);
            return;
        }
    }
}

}  // namespace

// `bound` needs room for parameter_count pointers. They are borrowed from the caller's array, so
// they last only as long as its references. On false an exception is pending and `bound` may be
// partly filled.
bool bind(const Signature& sig, ProcedureState& state, PyObject* const* args, Py_ssize_t nargs,
          PyObject* kwnames, PyObject** bound) noexcept {
    CountMessageCache& messages = state.count_messages;
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    // Without keywords the count must match exactly. With them only an excess can be judged yet:
    // three positional arguments and one keyword may still fill four parameters.
    if (nkw == 0 ? nargs != sig.parameter_count : nargs > sig.parameter_count) {
        wrong_count(sig, messages, nargs);
        return false;
    }
    for (Py_ssize_t p = 0; p < nargs; ++p) bound[p] = args[p];
    if (nkw == 0) return true;
    // In the vectorcall layout the keyword values follow the positional ones, in the order of
    // kwnames.
    PyObject* const* kwvalues = args + nargs;
    Py_ssize_t found = 0;
    for (int p = static_cast<int>(nargs); p < sig.parameter_count; ++p) {
        // local_names begins with the parameters, so index p names parameter p.
        const Py_ssize_t k = find_keyword(kwnames, PyTuple_GET_ITEM(state.local_names, p));
        if (k < 0) {
            // The count reported is the number of parameters filled before the gap, not the number
            // of arguments passed. With four parameters, one positional argument and keywords for
            // the last two, it is 1. A misspelled keyword for a required parameter ends here too,
            // before wrong_keyword can look at it.
            wrong_count(sig, messages, p);
            return false;
        }
        bound[p] = kwvalues[k];
        ++found;
    }
    // Every parameter is filled by now, so a smaller `found` means some keyword was not used.
    if (found < nkw) {
        wrong_keyword(sig, state.local_names, nargs, kwnames);
        // wrong_keyword sets nothing when each key names a parameter that was not passed by
        // position, as when a name is repeated; the values already bound then stand.
        if (PyErr_Occurred()) return false;
    }
    return true;
}

// ---- code objects -----------------------------------------------------------

namespace {

// The caller owns the returned code object. A failure leaves by exception, not as null.
PyObject* new_code(const Signature& sig, PyObject* local_names) {
    Ref name = Ref::steal(PyUnicode_InternFromString(sig.name));
    return Ref::steal(compat::new_procedure_code(
                          sig.parameter_count, static_cast<int>(PyTuple_GET_SIZE(local_names)),
                          startup.empty_bytes, startup.empty_tuple, local_names, startup.source_file,
                          name, sig.line))
        .release();
}

}  // namespace

// ---- the procedure-object type --------------------------------------------

namespace {

struct Procedure {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    // Not a counted reference: it points into the BoundProcedure given to procedure_object, which
    // must stay in place as long as this object lives.
    PyMethodDef* def;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* globals;
    PyObject* code;
    // Starts null; the host's generic attribute code finds it through tp_dictoffset and makes it
    // when first needed.
    PyObject* dict;
    PyObject* annotations;
    // Head of the host's weak reference list, not an owned object, so traverse and clear leave it
    // out.
    PyObject* weakrefs;
};

Procedure* as_procedure(PyObject* self) noexcept { return reinterpret_cast<Procedure*>(self); }

PyObject* procedure_vectorcall(PyObject* self, PyObject* const* args, std::size_t nargsf,
                               PyObject* kwnames) {
    auto meth = reinterpret_cast<compat::FastWithKeywords>(
        reinterpret_cast<void (*)(void)>(as_procedure(self)->def->ml_meth));
    // PyVectorcall_NARGS removes the flag bit that may be set in nargsf, leaving the positional
    // count. The C function receives the procedure object as its self.
    return meth(self, args, PyVectorcall_NARGS(nargsf), kwnames);
}

// The fields are null once procedure_clear has run, and a getter may still be called then; None
// takes their place.
PyObject* new_or_none(PyObject* o) noexcept { return new_ref(o ? o : Py_None); }

PyObject* get_name(PyObject* self, void*) { return new_or_none(as_procedure(self)->name); }
PyObject* get_qualname(PyObject* self, void*) { return new_or_none(as_procedure(self)->qualname); }
PyObject* get_module(PyObject* self, void*) { return new_or_none(as_procedure(self)->module); }
PyObject* get_globals(PyObject* self, void*) { return new_or_none(as_procedure(self)->globals); }
PyObject* get_code(PyObject* self, void*) { return new_or_none(as_procedure(self)->code); }
PyObject* get_none(PyObject*, void*) { Py_RETURN_NONE; }
PyObject* get_annotations(PyObject* self, void*) {
    Procedure* p = as_procedure(self);
    // Made on first read and then kept, so changes a caller makes to the dict are seen by later
    // reads.
    if (!p->annotations && !(p->annotations = PyDict_New())) return nullptr;
    return new_ref(p->annotations);
}

// A null setter makes an attribute read-only; `dunder_dict` is the one entry with a setter.
PyGetSetDef procedure_getset[] = {
    {text::dunder_name, get_name, nullptr, nullptr, nullptr},
    {text::dunder_qualname, get_qualname, nullptr, nullptr, nullptr},
    {text::dunder_module, get_module, nullptr, nullptr, nullptr},
    {text::dunder_doc, get_none, nullptr, nullptr, nullptr},
    {text::dunder_globals, get_globals, nullptr, nullptr, nullptr},
    {text::dunder_code, get_code, nullptr, nullptr, nullptr},
    {text::dunder_closure, get_none, nullptr, nullptr, nullptr},
    {text::dunder_defaults, get_none, nullptr, nullptr, nullptr},
    {text::dunder_kwdefaults, get_none, nullptr, nullptr, nullptr},
    {text::dunder_annotations, get_annotations, nullptr, nullptr, nullptr},
    {text::dunder_dict, PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Pickling refers to the procedure by its qualified name in its module.
PyObject* procedure_reduce(PyObject* self, PyObject*) { return get_qualname(self, nullptr); }

PyMethodDef procedure_methods[] = {
    {text::dunder_reduce, procedure_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// From the method entry, which outlives everything the collector may clear.
PyObject* procedure_repr(PyObject* self) {
    return PyUnicode_FromFormat(text::procedure_repr, module_body()->name, as_procedure(self)->def->ml_name);
}

// Read through an instance, a procedure gives a method bound to it.
PyObject* procedure_get(PyObject* self, PyObject* obj, PyObject*) {
    if (!obj || obj == Py_None) return new_ref(self);
    return PyMethod_New(self, obj);
}

// Each owned reference must appear both here and in procedure_clear, or the collector cannot find
// or break a cycle through it.
int procedure_traverse(PyObject* self, visitproc visit, void* arg) {
    Procedure* p = as_procedure(self);
    Py_VISIT(p->name);
    Py_VISIT(p->qualname);
    Py_VISIT(p->module);
    Py_VISIT(p->globals);
    Py_VISIT(p->code);
    Py_VISIT(p->dict);
    Py_VISIT(p->annotations);
    return 0;
}

int procedure_clear(PyObject* self) {
    Procedure* p = as_procedure(self);
    // Py_CLEAR nulls the field before dropping the reference, so code run by that drop never meets
    // a dangling pointer.
    Py_CLEAR(p->name);
    Py_CLEAR(p->qualname);
    Py_CLEAR(p->module);
    Py_CLEAR(p->globals);
    Py_CLEAR(p->code);
    Py_CLEAR(p->dict);
    Py_CLEAR(p->annotations);
    return 0;
}

void procedure_dealloc(PyObject* self) {
    // Untracking comes first, so that a collection started during teardown does not visit a
    // half-cleared object. Weak reference callbacks run next, while the fields are still whole.
    PyObject_GC_UnTrack(self);
    if (as_procedure(self)->weakrefs) PyObject_ClearWeakRefs(self);
    procedure_clear(self);
    PyObject_GC_Del(self);
}

// Filled in by ready_procedure_type().
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject procedure_type = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

// The type keeps a pointer to this buffer as its name, so it must have static storage. A longer
// name is cut at 127 characters.
char procedure_type_name[128];

}  // namespace

void ready_procedure_type(const char* module) {
    // A repeated call changes nothing, so the type keeps the module name from the first one.
    if (procedure_type.tp_flags & Py_TPFLAGS_READY) return;
    std::snprintf(procedure_type_name, sizeof procedure_type_name, text::procedure_type_format, module);
    PyTypeObject& t = procedure_type;
    t.tp_name = procedure_type_name;
    t.tp_basicsize = sizeof(Procedure);
    // The method descriptor flag lets the host call obj.name(...) with obj as first argument and
    // no bound method made, which must give the same result as going through procedure_get.
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                 Py_TPFLAGS_METHOD_DESCRIPTOR;
    t.tp_vectorcall_offset = offsetof(Procedure, vectorcall);
    // Turns a call with a tuple and dict into a vectorcall, so both ways reach the same C
    // function.
    t.tp_call = PyVectorcall_Call;
    t.tp_repr = procedure_repr;
    t.tp_getattro = PyObject_GenericGetAttr;
    t.tp_setattro = PyObject_GenericSetAttr;
    t.tp_descr_get = procedure_get;
    t.tp_traverse = procedure_traverse;
    t.tp_clear = procedure_clear;
    t.tp_dealloc = procedure_dealloc;
    t.tp_methods = procedure_methods;
    t.tp_getset = procedure_getset;
    t.tp_dictoffset = offsetof(Procedure, dict);
    t.tp_weaklistoffset = offsetof(Procedure, weakrefs);
    check(PyType_Ready(&t));
}

namespace {

// A procedure object. Fails only when memory runs out.
PyObject* new_procedure(PyMethodDef* def, PyObject* qualname, PyObject* module_name,
                        PyObject* globals, PyObject* code) noexcept {
    // Made before the allocation, so a failure here leaves no half-built object to destroy.
    PyObject* name = PyUnicode_InternFromString(def->ml_name);
    if (!name) return nullptr;
    Procedure* p = PyObject_GC_New(Procedure, &procedure_type);
    if (!p) {
        Py_DECREF(name);
        return nullptr;
    }
    p->vectorcall = procedure_vectorcall;
    p->def = def;
    p->name = name;
    p->qualname = new_ref(qualname);
    p->module = new_ref(module_name);
    p->globals = new_ref(globals);
    p->code = new_ref(code);
    p->dict = nullptr;
    p->annotations = nullptr;
    p->weakrefs = nullptr;
    // PyObject_GC_New leaves the fields uninitialized, and tracking lets the collector visit them,
    // so every field must be set before this.
    PyObject_GC_Track(p);
    return reinterpret_cast<PyObject*>(p);
}

}  // namespace

void make_procedure_code(std::span<BoundProcedure> procedures) {
    for (BoundProcedure& bound : procedures) {
        // The tuple made already for a procedure with the same locals, else a new one.
        PyObject* names = nullptr;
        // Arrays are compared by address, not by content, and only earlier elements are searched,
        // since those already have their tuple.
        for (const BoundProcedure* before = procedures.data(); before != &bound && !names; ++before)
            if (before->signature.locals.data() == bound.signature.locals.data())
                names = new_ref(before->state.local_names);
        bound.state.local_names = names ? names : names_tuple(bound.signature.locals);
        bound.code = new_code(bound.signature, bound.state.local_names);
    }
}

Ref procedure_object(BoundProcedure& bound, PyObject* module_name, PyObject* globals) {
    Ref qualname = Ref::steal(PyUnicode_InternFromString(bound.signature.name));
    // The object takes its own reference to the code but only the address of bound.method, so
    // `bound` must not move or be destroyed before it.
    return Ref::steal(new_procedure(&bound.method, qualname, module_name, globals, bound.code));
}

}  // namespace talvaro
