// The module body: what importing the module builds once, statement by
// statement, each at its line of the listing; the start-up steps of the
// layers below it; and the module's init entry, which hands all of it to
// the frame.
#include "detect/detection_texts.hpp"
#include "detect/detector.hpp"
#include "detect/procedures.hpp"
#include "detect/values.hpp"
#include "listing_lines.hpp"
#include "module/compat.hpp"
#include "module/module_body.hpp"
#include "module/ops.hpp"
#include "module/procedure.hpp"
#include "module/startup.hpp"
#include "networks/network_texts.hpp"

namespace talvaro::networks {
namespace {

namespace names = detect::text;

// The networks, in the order they are loaded and configured: the module
// global each is bound to, its files, and the lines of its loading statement
// and of its two preference statements.
struct Network {
    names::Id name;
    text::Id configuration, weights;
    int load, backend, target;
};

constexpr Network network(names::Id name, text::Id configuration, text::Id weights) {
    const std::string_view global = chars(name);
    return {name,
            configuration,
            weights,
            listing::line_of(listing::module_body, global, " = "),
            listing::line_of(listing::module_body, global, ".setPreferableBackend("),
            listing::line_of(listing::module_body, global, ".setPreferableTarget(")};
}

#define TALVARO_NETWORK_ROW(X, name, configuration, weights) \
    network(names::name, text::configuration, text::name##_weights),
constexpr Network networks[] = {TALVARO_NETWORKS(TALVARO_NETWORK_ROW, _)};
#undef TALVARO_NETWORK_ROW

// The lines of the other statements. Binding each procedure stands on the
// line of its definition, which its table holds. The doctest table, bound
// last, reports a failure at the first statement's line, as start-up does.
constexpr struct {
    int import_binding, palette, test;
} lines = [] {
    const int import_binding = listing::line_of(listing::module_body, "import ", chars(names::cv2));
    return decltype(lines){import_binding, listing::line_of(listing::module_body, chars(names::colorList), " = "),
                           import_binding};
}();

PyObject* module_name = nullptr;  // the procedures' __module__

void bind_global(PyObject* name, PyObject* value) {
    check(PyDict_SetItem(startup.module_namespace, name, value));
}

// import cv2
void import_binding() {
    Ref locals = Ref::steal(PyDict_New());
    Ref cv2 = Ref::steal(
        PyImport_ImportModuleLevelObject(str(names::cv2), startup.module_namespace, locals, nullptr, 0));
    bind_global(str(names::cv2), cv2);
}

// <kind>_net = cv2.dnn.readNetFromDarknet(<cfg>, <weights>)
void load_network(const Network& network) {
    Ref cv2 = global(names::cv2);
    Ref read = attr(attr(cv2, text::dnn), text::readNetFromDarknet);
    Ref net = call(read, str(network.configuration), str(network.weights));
    bind_global(str(network.name), net);
}

// <kind>_net.setPreferableBackend(cv2.dnn.DNN_BACKEND_CUDA), and the target
// alike. The network and the constant are read anew, the method first.
void prefer(names::Id net, text::Id method, text::Id constant) {
    Ref set = attr(global(net), method);
    Ref value = attr(attr(global(names::cv2), text::dnn), constant);
    call(set, value.get());
}

// colorList = [...]: the colours by their index (detect/values.hpp).
void bind_palette() {
    Ref palette = Ref::steal(PyList_New(static_cast<Py_ssize_t>(detect::palette_size)));
    for (std::size_t i = 0; i < detect::palette_size; ++i)
        PyList_SET_ITEM(palette.get(), static_cast<Py_ssize_t>(i), new_ref(detect::values.palette[i]));
    bind_global(str(names::colorList), palette);
}

// def <name>(...): the procedure object, bound under its name.
void bind_procedure(BoundProcedure& bound) {
    Ref object = procedure_object(bound, module_name, startup.module_namespace);
    Ref name = Ref::steal(PyUnicode_InternFromString(bound.signature.name));
    bind_global(name, object);
}

void make_values() {
    detect::make_texts_and_numbers();
    make_texts<text::Id>();
    module_name = make_text({listing::module_name.data(), true});
}

void make_constants() {
    detect::make_constant_tuples();
    make_procedure_code(detect::bound_procedures());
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

    for (BoundProcedure& bound : detect::bound_procedures()) {
        at(bound.signature.line); bind_procedure(bound);
    }

    at(lines.test); bind_global(str(text::dunder_test), Ref::steal(PyDict_New()));
}

// The listing's file name and the module's name are literals of the
// generated header, each ending in a NUL.
constexpr ModuleBody body{
    .name = listing::module_name.data(),
    .source_file = listing::source_file.data(),
    .start_line = lines.import_binding,
    .make_values = make_values,
    .make_constants = make_constants,
    .run = run_module_body,
    .after_fork_during_a_procedure = detect::run_opencv_on_one_thread,
};

}  // namespace
}  // namespace talvaro::networks

// The init entry is named after the module, which is named after its listing.
static_assert(talvaro::listing::module_name == "Talvaro", "PyInit_Talvaro is the init entry of module Talvaro");
PyMODINIT_FUNC PyInit_Talvaro(void) { return talvaro::init_module(talvaro::networks::body); }
