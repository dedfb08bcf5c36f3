// Module start-up: the module definition, made for the body the top layer
// hands over, and the create and exec slots that check the host, make the
// start-up values and run the module body.
#include "module/boundary.hpp"
#include "module/compat.hpp"
#include "module/module_body.hpp"
#include "module/procedure.hpp"
#include "module/startup.hpp"
#include "module/traceback.hpp"
#include "module/version.hpp"

#include <cstdio>

#if defined(TALVARO_BUILT_FOR_MAJOR)
constexpr int built_for_major = TALVARO_BUILT_FOR_MAJOR;
constexpr int built_for_minor = TALVARO_BUILT_FOR_MINOR;
#else
constexpr int built_for_major = PY_MAJOR_VERSION;
constexpr int built_for_minor = PY_MINOR_VERSION;
#endif

namespace talvaro {
namespace {

const ModuleBody* body = nullptr;
char start_function[128];  // "init <module>", the name of start-up's traceback entries

// The host's version must match the one the module was built for in major
// and minor number; a mismatch only warns, unless warnings are errors.
void check_version() {
    const std::uint32_t built = static_cast<std::uint32_t>(built_for_major) << 24 |
                                static_cast<std::uint32_t>(built_for_minor) << 16;
    const std::uint32_t running = parse_version(Py_GetVersion());
    if (same_minor_version(built, running)) return;
    char message[200];
    std::snprintf(message, sizeof message, text::version_mismatch, built_for_major, built_for_minor,
                  body->name, text::does_not_match, static_cast<int>(running >> 24),
                  static_cast<int>((running >> 16) & 0xFF));
    check(PyErr_WarnEx(nullptr, message, 1));
}

// Copies one attribute of the module spec into the module's dictionary. A
// missing attribute is skipped; None is skipped only where `skip_none` says.
void copy_spec_attribute(PyObject* spec, const char* from, PyObject* dict, const char* to,
                         bool skip_none) {
    Ref value = compat::optional_attr(spec, from);
    if (!value || (skip_none && value == Py_None)) return;
    check(PyDict_SetItemString(dict, to, value));
}

// The module object of the spec's name, with the spec's attributes copied.
PyObject* new_module(PyObject* spec) {
    Ref name = Ref::steal(PyObject_GetAttrString(spec, text::name));
    Ref module = Ref::steal(PyModule_NewObject(name));
    PyObject* dict = PyModule_GetDict(module);
    copy_spec_attribute(spec, text::loader, dict, text::dunder_loader, false);
    copy_spec_attribute(spec, text::origin, dict, text::dunder_file, false);
    copy_spec_attribute(spec, text::parent, dict, text::dunder_package, false);
    copy_spec_attribute(spec, text::submodule_search_locations, dict, text::dunder_path, true);
    return module.release();
}

PyObject* create(PyObject* spec, PyModuleDef*) noexcept {
    const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id == -1 && PyErr_Occurred()) return nullptr;
    if (startup.interpreter == -1) {
        startup.interpreter = id;
    } else if (startup.interpreter != id) {
        PyErr_SetString(PyExc_ImportError, text::another_interpreter);
        return nullptr;
    }
    if (startup.module) return new_ref(startup.module);
    PyObject* module = nullptr;
    if (at_boundary([&] { module = new_module(spec); })) return module;
    return nullptr;
}

// The module's entry in sys.modules, unless one is there already.
void register_module() {
    PyObject* modules = PyImport_GetModuleDict();
    Ref name = Ref::steal(PyUnicode_FromString(body->name));
    if (!compat::optional_item(modules, name)) check(PyDict_SetItem(modules, name, startup.module));
}

// os.register_at_fork's hook for the child: the body's step after a fork
// that came while a procedure ran. What fails there the host reports as
// unraisable; the child goes on.
PyObject* after_fork_in_child(PyObject*, PyObject*) noexcept {
    if (!ProcedureRunning::forget_after_fork() || !body->after_fork_during_a_procedure) Py_RETURN_NONE;
    if (at_boundary([] { body->after_fork_during_a_procedure(); })) Py_RETURN_NONE;
    return nullptr;
}

PyMethodDef after_fork_entry = {text::after_fork_in_child, after_fork_in_child, METH_NOARGS, nullptr};

// os.register_at_fork(after_in_child=after_fork_in_child), where the host
// can fork.
void watch_forks() {
    Ref os = Ref::steal(PyImport_ImportModuleLevel(text::os, nullptr, nullptr, nullptr, 0));
    Ref register_at_fork = compat::optional_attr(os, text::register_at_fork);
    if (!register_at_fork) return;
    Ref hook = Ref::steal(PyCFunction_New(&after_fork_entry, nullptr));
    Ref keywords = Ref::steal(Py_BuildValue("{sO}", text::after_in_child, hook.get()));
    Ref::steal(PyObject_Call(register_at_fork, startup.empty_tuple, keywords));
}

// Start-up of the module that exec keeps, step by step; each
// step throws Failed when it fails. Failures before the constants are ready
// add no traceback entry; from there on `at` holds the line to report.
void start(PyObject* module, SourceLine& at) {
    Py_XSETREF(startup.module_namespace, new_ref(PyModule_GetDict(module)));
    PyObject* builtins = PyImport_AddModule(text::builtins);
    if (!builtins) fail();
    Py_XSETREF(startup.builtins, new_ref(builtins));
    check(PyDict_SetItemString(startup.module_namespace, text::dunder_builtins, startup.builtins));
    check_version();
    make_empty_objects();
    ready_procedure_type(body->name);
    make_frame_texts(body->source_file);
    body->make_values();
    startup.constants_ready = true;
    register_module();
    cache_builtins();
    watch_forks();
    body->make_constants();
    body->run(at);
}

int exec(PyObject* module) noexcept {
    if (startup.module) {
        if (startup.module == module) return 0;
        PyErr_Format(PyExc_RuntimeError, text::reinitialisation, body->name);
        return -1;
    }
    startup.module = new_ref(module);
    startup.constants_ready = false;
    SourceLine at(start_function, body->start_line);
    if (at_boundary([&] { start(module, at); })) return 0;
    if (startup.constants_ready && startup.module_namespace) at.report();
    Py_CLEAR(startup.module);
    return -1;
}

PyMethodDef no_methods[] = {{nullptr, nullptr, 0, nullptr}};

PyModuleDef_Slot slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create)},
    {Py_mod_exec, reinterpret_cast<void*>(exec)},
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    nullptr,    // m_name: the body's
    nullptr,    // m_doc
    0,          // m_size
    no_methods,
    slots,
    nullptr,  // m_traverse
    nullptr,  // m_clear
    nullptr,  // m_free
};

}  // namespace

const ModuleBody* module_body() noexcept { return body; }

PyObject* init_module(const ModuleBody& handed) noexcept {
    body = &handed;
    definition.m_name = handed.name;
    std::snprintf(start_function, sizeof start_function, text::start_function_format, handed.name);
    return PyModuleDef_Init(&definition);
}

}  // namespace talvaro
