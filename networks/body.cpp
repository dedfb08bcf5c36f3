// The module body: what importing the module builds once, statement by
// statement, each at its line of "Talvaro.py". Also the procedures' code
// objects, which the exec slot has made just before the body runs.
#include "module/body.hpp"

#include "detect/procedures.hpp"
#include "module/ops.hpp"
#include "module/procedure.hpp"
#include "module/startup.hpp"

namespace talvaro {
namespace {

// The networks, in the order they are loaded and configured: the module
// global each is bound to, its (configuration, weights) pair, and the lines
// of its loading statement and of its two preference statements.
struct Network {
    text::Id name;
    PyObject* Startup::*files;
    int load, backend, target;
};

constexpr Network networks[] = {
    {text::breaker_net, &Startup::breaker_files, 3, 10, 11},
    {text::junction_net, &Startup::junction_files, 4, 12, 13},
    {text::transformer_net, &Startup::transformer_files, 5, 14, 15},
    {text::busway_net, &Startup::busway_files, 6, 16, 17},
    {text::fan_net, &Startup::fan_files, 7, 18, 19},
};

// The lines of the other statements. Binding each procedure stands on the
// line of its definition, which its table holds.
constexpr struct {
    int import_binding, palette, test;
} lines{.import_binding = first_line, .palette = 23, .test = first_line};

// The procedures, in the order they are bound: the signature of each, the
// method entry its procedure object calls, and its tuple of local names and
// code object, made at start-up.
struct Bound {
    const Signature& signature;
    PyMethodDef method;
    PyObject* local_names = nullptr;
    PyObject* code = nullptr;
};

Bound procedures[] = {
    {procedure::fan_model.signature, method_entry<procedure::fan_model>()},
    {procedure::busway_model.signature, method_entry<procedure::busway_model>()},
    {procedure::transformer_model.signature, method_entry<procedure::transformer_model>()},
    {procedure::junction_model.signature, method_entry<procedure::junction_model>()},
    {procedure::webcam_detect.signature, method_entry<procedure::webcam_detect>()},
};

// The tuple of local names of `bound`: the one made already for a procedure
// with the same locals (the component procedures share theirs), else a new one.
PyObject* local_names_of(const Bound& bound) {
    for (const Bound* before = procedures; before != &bound; ++before)
        if (before->signature.locals.data() == bound.signature.locals.data())
            return new_ref(before->local_names);
    return names_tuple(bound.signature.locals);
}

void bind_global(text::Id name, PyObject* value) {
    check(PyDict_SetItem(startup.module_namespace, str(name), value));
}

// import cv2
void import_binding() {
    Ref locals = Ref::steal(PyDict_New());
    Ref cv2 = Ref::steal(
        PyImport_ImportModuleLevelObject(str(text::cv2), startup.module_namespace, locals, nullptr, 0));
    bind_global(text::cv2, cv2);
}

// <kind>_net = cv2.dnn.readNetFromDarknet(<cfg>, <weights>)
void load_network(const Network& network) {
    PyObject* files = startup.*network.files;
    Ref cv2 = global(text::cv2);
    Ref read = attr(attr(cv2, text::dnn), text::readNetFromDarknet);
    Ref net = call(read, PyTuple_GET_ITEM(files, 0), PyTuple_GET_ITEM(files, 1));
    bind_global(network.name, net);
}

// <kind>_net.setPreferableBackend(cv2.dnn.DNN_BACKEND_CUDA), and the target
// alike. The network and the constant are read anew, the method first.
void prefer(text::Id net, text::Id method, text::Id constant) {
    Ref set = attr(global(net), method);
    Ref value = attr(attr(global(text::cv2), text::dnn), constant);
    call(set, value.get());
}

// colorList = [...]: the colour of each class of the first stage by its index
// (breaker, mc), then junction, transformer, busway and fan.
void bind_palette() {
    Ref palette = list_of({startup.breaker_colour, startup.mc_colour, startup.junction_colour,
                           startup.transformer_colour, startup.busway_colour, startup.fan_colour});
    bind_global(text::colorList, palette);
}

// def <name>(...): the procedure object, bound under its name.
void bind_procedure(Bound& bound) {
    PyObject* name = str(bound.signature.name);
    Ref object = Ref::steal(new_procedure(&bound.method, name, str(text::Talvaro),
                                          startup.module_namespace, bound.code));
    bind_global(bound.signature.name, object);
}

}  // namespace

void make_procedure_code() {
    for (Bound& bound : procedures) {
        bound.local_names = local_names_of(bound);
        bound.code = new_code(bound.signature, bound.local_names);
    }
}

void run_module_body(SourceLine& at) {
    at(lines.import_binding); import_binding();

    for (const Network& network : networks) {
        at(network.load); load_network(network);
    }
    for (const Network& network : networks) {
        at(network.backend); prefer(network.name, text::setPreferableBackend, text::DNN_BACKEND_CUDA);
        at(network.target);  prefer(network.name, text::setPreferableTarget, text::DNN_TARGET_CUDA);
    }

    at(lines.palette); bind_palette();

    for (Bound& bound : procedures) {
        at(bound.signature.line); bind_procedure(bound);
    }

    at(lines.test); bind_global(text::dunder_test, Ref::steal(PyDict_New()));
}

}  // namespace talvaro
