#include "networks/body.hpp"

#include "detect/procedures.hpp"
#include "module/ops.hpp"
#include "module/procedure.hpp"

namespace talvaro {
namespace {

void bind_global(text::Id name, PyObject* value) { check(PyDict_SetItem(startup.module_namespace, str(name), value)); }

// import cv2
void import_binding() {
    Ref locals = Ref::steal(PyDict_New());
    Ref cv2 = Ref::steal(PyImport_ImportModuleLevelObject(str(text::cv2), startup.module_namespace, locals, nullptr, 0));
    bind_global(text::cv2, cv2);
}

// <kind>_net = cv2.dnn.readNetFromDarknet(<cfg>, <weights>)
void load_network(text::Id name, PyObject* files) {
    Ref cv2 = global(g::cv2);
    Ref read = attr(attr(cv2, text::dnn), text::readNetFromDarknet);
    Ref net = call(read, PyTuple_GET_ITEM(files, 0), PyTuple_GET_ITEM(files, 1));
    bind_global(name, net);
}

// <kind>_net.setPreferableBackend(cv2.dnn.DNN_BACKEND_CUDA), and the target
// alike. The network and the constant are read anew, the method first.
void prefer(g::Id net, text::Id method, text::Id constant) {
    Ref set = attr(global(net), method);
    Ref value = attr(attr(global(g::cv2), text::dnn), constant);
    call(set, value.get());
}

void bind_procedure(text::Id name, PyMethodDef* def, PyObject* code) {
    Ref procedure = Ref::steal(new_procedure(def, str(name), str(text::Talvaro), startup.module_namespace, code));
    bind_global(name, procedure);
}

}  // namespace

void run_module_body(SourceLine& at) {
    at(1);  import_binding();

    at(3);  load_network(text::breaker_net, startup.breaker_files);
    at(4);  load_network(text::junction_net, startup.junction_files);
    at(5);  load_network(text::transformer_net, startup.transformer_files);
    at(6);  load_network(text::busway_net, startup.busway_files);
    at(7);  load_network(text::fan_net, startup.fan_files);

    at(10); prefer(g::breaker_net, text::setPreferableBackend, text::DNN_BACKEND_CUDA);
    at(11); prefer(g::breaker_net, text::setPreferableTarget, text::DNN_TARGET_CUDA);
    at(12); prefer(g::junction_net, text::setPreferableBackend, text::DNN_BACKEND_CUDA);
    at(13); prefer(g::junction_net, text::setPreferableTarget, text::DNN_TARGET_CUDA);
    at(14); prefer(g::transformer_net, text::setPreferableBackend, text::DNN_BACKEND_CUDA);
    at(15); prefer(g::transformer_net, text::setPreferableTarget, text::DNN_TARGET_CUDA);
    at(16); prefer(g::busway_net, text::setPreferableBackend, text::DNN_BACKEND_CUDA);
    at(17); prefer(g::busway_net, text::setPreferableTarget, text::DNN_TARGET_CUDA);
    at(18); prefer(g::fan_net, text::setPreferableBackend, text::DNN_BACKEND_CUDA);
    at(19); prefer(g::fan_net, text::setPreferableTarget, text::DNN_TARGET_CUDA);

    at(23); {
        Ref palette = list_of({startup.breaker_colour, startup.mc_colour, startup.junction_colour, startup.transformer_colour, startup.busway_colour, startup.fan_colour});
        bind_global(text::colorList, palette);
    }

    at(25); bind_procedure(text::fan_model, &procedure_defs[0], startup.fan_code);
    at(41); bind_procedure(text::busway_model, &procedure_defs[1], startup.busway_code);
    at(57); bind_procedure(text::transformer_model, &procedure_defs[2], startup.transformer_code);
    at(73); bind_procedure(text::junction_model, &procedure_defs[3], startup.junction_code);
    at(85); bind_procedure(text::webcam_detect, &procedure_defs[4], startup.webcam_code);

    at(1);  bind_global(text::dunder_test, Ref::steal(PyDict_New()));
}

}  // namespace talvaro
