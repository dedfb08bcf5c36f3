#include "networks/body.hpp"

#include "detect/procedures.hpp"
#include "module/ops.hpp"
#include "module/procedure.hpp"

namespace talvaro {
namespace {

void bind_global(s::Id name, PyObject* value) { check(PyDict_SetItem(R.ns, str(name), value)); }

// import cv2
void import_binding() {
    Ref locals = Ref::steal(PyDict_New());
    Ref cv2 = Ref::steal(PyImport_ImportModuleLevelObject(str(s::cv2), R.ns, locals, nullptr, 0));
    bind_global(s::cv2, cv2);
}

// <kind>_net = cv2.dnn.readNetFromDarknet(<cfg>, <weights>)
void load_network(s::Id name, PyObject* files) {
    Ref cv2 = global(g::cv2);
    Ref read = attr(attr(cv2, s::dnn), s::readNetFromDarknet);
    Ref net = call(read, PyTuple_GET_ITEM(files, 0), PyTuple_GET_ITEM(files, 1));
    bind_global(name, net);
}

// <kind>_net.setPreferableBackend(cv2.dnn.DNN_BACKEND_CUDA), and the target
// alike. The network and the constant are read anew, the method first.
void prefer(g::Id net, s::Id method, s::Id constant) {
    Ref set = attr(global(net), method);
    Ref value = attr(attr(global(g::cv2), s::dnn), constant);
    call(set, value.get());
}

void bind_procedure(s::Id name, PyMethodDef* def, PyObject* code) {
    Ref procedure = Ref::steal(new_procedure(def, str(name), str(s::Talvaro), R.ns, code));
    bind_global(name, procedure);
}

}  // namespace

void run_module_body(Frame& f) {
    f.at(1);  import_binding();

    f.at(3);  load_network(s::breaker_net, R.breaker_files);
    f.at(4);  load_network(s::junction_net, R.junction_files);
    f.at(5);  load_network(s::transformer_net, R.transformer_files);
    f.at(6);  load_network(s::busway_net, R.busway_files);
    f.at(7);  load_network(s::fan_net, R.fan_files);

    f.at(10); prefer(g::breaker_net, s::setPreferableBackend, s::DNN_BACKEND_CUDA);
    f.at(11); prefer(g::breaker_net, s::setPreferableTarget, s::DNN_TARGET_CUDA);
    f.at(12); prefer(g::junction_net, s::setPreferableBackend, s::DNN_BACKEND_CUDA);
    f.at(13); prefer(g::junction_net, s::setPreferableTarget, s::DNN_TARGET_CUDA);
    f.at(14); prefer(g::transformer_net, s::setPreferableBackend, s::DNN_BACKEND_CUDA);
    f.at(15); prefer(g::transformer_net, s::setPreferableTarget, s::DNN_TARGET_CUDA);
    f.at(16); prefer(g::busway_net, s::setPreferableBackend, s::DNN_BACKEND_CUDA);
    f.at(17); prefer(g::busway_net, s::setPreferableTarget, s::DNN_TARGET_CUDA);
    f.at(18); prefer(g::fan_net, s::setPreferableBackend, s::DNN_BACKEND_CUDA);
    f.at(19); prefer(g::fan_net, s::setPreferableTarget, s::DNN_TARGET_CUDA);

    f.at(23); {
        Ref palette = list_of({R.green, R.red, R.blue, R.yellow, R.cyan, R.mixed});
        bind_global(s::colorList, palette);
    }

    f.at(25); bind_procedure(s::fan_model, &procedure_defs[0], R.fan_code);
    f.at(41); bind_procedure(s::busway_model, &procedure_defs[1], R.busway_code);
    f.at(57); bind_procedure(s::transformer_model, &procedure_defs[2], R.transformer_code);
    f.at(73); bind_procedure(s::junction_model, &procedure_defs[3], R.junction_code);
    f.at(85); bind_procedure(s::webcam_detect, &procedure_defs[4], R.webcam_code);

    f.at(1);  bind_global(s::dunder_test, Ref::steal(PyDict_New()));
}

}  // namespace talvaro
