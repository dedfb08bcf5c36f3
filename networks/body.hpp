// The module body: what importing the module builds once.
#pragma once

#include "module/traceback.hpp"

namespace talvaro {

// Imports the binding, loads and configures the five networks, binds the
// palette, the five procedures and __test__. Names the source line before each
// statement; throws Failed when a statement fails.
void run_module_body(SourceLine& at);

}  // namespace talvaro
