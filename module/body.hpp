// What the exec slot asks of the layers above the frame: the procedures' code
// objects and the module body. The frame only declares them; the layer that
// binds the procedures defines them, and the linker joins the two.
#pragma once

#include "module/traceback.hpp"

namespace talvaro {

// The first line of "Talvaro.py". Start-up failures before the module body
// (the module's entry in sys.modules, the cached built-ins, the constant
// tuples and the code objects) are reported at it.
inline constexpr int first_line = 1;

// Makes the tuples of local names and the code objects of the procedures,
// in the order the module body binds them. Throws Failed when one cannot be
// made.
void make_procedure_code();

// Runs the module body: imports the binding, loads and configures the
// networks, binds the palette, the procedures and __test__. Names the source
// line before each statement; throws Failed when a statement fails.
void run_module_body(SourceLine& at);

}  // namespace talvaro
