// Module start-up: the module definition, the init entry and the create and
// exec slots that check the host, make the start-up values and run the
// module body.
#include "module/body.hpp"
#include "module/boundary.hpp"
#include "module/ops.hpp"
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

// The host's version must match the one the module was built for in major
// and minor number; a mismatch only warns, unless warnings are errors.
void check_version() {
    const std::uint32_t built = static_cast<std::uint32_t>(built_for_major) << 24 |
                                static_cast<std::uint32_t>(built_for_minor) << 16;
    const std::uint32_t running = parse_version(Py_GetVersion());
    if (same_minor_version(built, running)) return;
    char message[200];
    std::snprintf(message, sizeof message,
                  "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                  built_for_major, built_for_minor, text::chars(text::Talvaro), "does not match",
                  static_cast<int>(running >> 24), static_cast<int>((running >> 16) & 0xFF));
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
    Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
    Ref module = Ref::steal(PyModule_NewObject(name));
    PyObject* dict = PyModule_GetDict(module);
    copy_spec_attribute(spec, "loader", dict, "__loader__", false);
    copy_spec_attribute(spec, "origin", dict, "__file__", false);
    copy_spec_attribute(spec, "parent", dict, "__package__", false);
    copy_spec_attribute(spec, "submodule_search_locations", dict, "__path__", true);
    return module.release();
}

PyObject* create(PyObject* spec, PyModuleDef*) noexcept {
    const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id == -1 && PyErr_Occurred()) return nullptr;
    if (startup.interpreter == -1) {
        startup.interpreter = id;
    } else if (startup.interpreter != id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into "
                        "one interpreter per process.");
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
    if (!compat::optional_item(modules, str(text::Talvaro)))
        check(PyDict_SetItem(modules, str(text::Talvaro), startup.module));
}

// Start-up of the module that exec keeps, step by step; each
// step throws Failed when it fails. Failures before the constants are ready
// add no traceback entry; from there on `at` holds the line to report.
void start(PyObject* module, SourceLine& at) {
    Py_XSETREF(startup.module_namespace, new_ref(PyModule_GetDict(module)));
    PyObject* builtins = PyImport_AddModule("builtins");
    if (!builtins) fail();
    Py_XSETREF(startup.builtins, new_ref(builtins));
    check(PyDict_SetItemString(startup.module_namespace, "__builtins__", startup.builtins));
    check_version();
    make_empty_objects();
    ready_procedure_type();
    make_strings_and_numbers();
    startup.constants_ready = true;
    register_module();
    cache_builtins();
    make_constant_tuples();
    make_procedure_code();
    run_module_body(at);
}

int exec(PyObject* module) noexcept {
    if (startup.module) {
        if (startup.module == module) return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'Talvaro' has already been imported. Re-initialisation is not "
                        "supported.");
        return -1;
    }
    startup.module = new_ref(module);
    startup.constants_ready = false;
    forget_globals();
    SourceLine at("init Talvaro", first_line);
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
    text::chars(text::Talvaro),  // m_name
    nullptr,    // m_doc
    0,          // m_size
    no_methods,
    slots,
    nullptr,  // m_traverse
    nullptr,  // m_clear
    nullptr,  // m_free
};

}  // namespace
}  // namespace talvaro

PyMODINIT_FUNC PyInit_Talvaro(void) { return PyModuleDef_Init(&talvaro::definition); }
