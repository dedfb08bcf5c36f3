// What the frame asks of the layers above it: the module's name and the
// steps that make its values and run its body. The top layer defines one
// ModuleBody and hands it over from its init entry (PyInit_<name>), so the
// frame never names anything a higher layer defines.
#pragma once

#include "module/traceback.hpp"

namespace talvaro {

struct ModuleBody {
    const char* name;         // the module's name, as the host imports it
    const char* source_file;  // its listing's file name, which traceback entries carry
    // Failures of start-up before the module body (the module's entry in
    // sys.modules, the cached built-ins, the constants and the code
    // objects) are reported at this line.
    int start_line;
    // Makes the str objects and numbers of the layers above; runs before a
    // failure gets a traceback entry.
    void (*make_values)();
    // Makes their constant tuples and the procedures' code objects, in the
    // order the module body binds them.
    void (*make_constants)();
    // Runs the module body, naming the source line before each statement.
    void (*run)(SourceLine& at);
    // Runs in a child of fork before any code of the child's own, when a
    // procedure was running at the fork (in another thread, as a rule).
    void (*after_fork_during_a_procedure)();
};

// The init entry's result: the module definition, for `body`, which must
// live as long as the process. Each step of `body` throws Failed when it fails.
PyObject* init_module(const ModuleBody& body) noexcept;

// The body handed over, or null before the init entry ran.
const ModuleBody* module_body() noexcept;

}  // namespace talvaro
