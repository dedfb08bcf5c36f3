// For the frame benchmark: a callable that accepts any arguments and returns
// a value, through the fast-call protocol, at the smallest cost a callee can
// have. The stand-in binding of the benchmark is made of these, so that what
// the benchmark measures is the caller's frame.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>

#include <cstddef>

namespace {

struct Constant {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* value;
};

PyObject* constant_vectorcall(PyObject* self, PyObject* const*, size_t, PyObject*) {
    PyObject* value = reinterpret_cast<Constant*>(self)->value;
    Py_INCREF(value);
    return value;
}

PyObject* constant_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* value = Py_None;
    if (!PyArg_ParseTuple(args, "|O", &value) || (kwargs && PyDict_Size(kwargs))) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "constant(value) takes no keywords");
        return nullptr;
    }
    auto* self = reinterpret_cast<Constant*>(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    self->vectorcall = constant_vectorcall;
    Py_INCREF(value);
    self->value = value;
    return reinterpret_cast<PyObject*>(self);
}

void constant_dealloc(PyObject* self) {
    Py_XDECREF(reinterpret_cast<Constant*>(self)->value);
    Py_TYPE(self)->tp_free(self);
}

PyMemberDef constant_members[] = {
    {"value", T_OBJECT_EX, offsetof(Constant, value), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject constant_type = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyModuleDef definition = {PyModuleDef_HEAD_INIT, "constant_callable", nullptr, -1, nullptr};
#pragma GCC diagnostic pop

}  // namespace

PyMODINIT_FUNC PyInit_constant_callable(void) {
    PyTypeObject& t = constant_type;
    t.tp_name = "constant_callable.constant";
    t.tp_basicsize = sizeof(Constant);
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL;
    t.tp_vectorcall_offset = offsetof(Constant, vectorcall);
    t.tp_call = PyVectorcall_Call;
    t.tp_new = constant_new;
    t.tp_dealloc = constant_dealloc;
    t.tp_members = constant_members;
    if (PyType_Ready(&t) < 0) return nullptr;
    PyObject* module = PyModule_Create(&definition);
    if (!module) return nullptr;
    Py_INCREF(&t);
    if (PyModule_AddObject(module, "constant", reinterpret_cast<PyObject*>(&t)) < 0) {
        Py_DECREF(&t);
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
