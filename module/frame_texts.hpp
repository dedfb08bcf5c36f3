// The frame's texts: the names it gives or reads in the module's namespace,
// its spec and the builtins, the names of the procedure objects' attributes,
// and its messages. The texts of the layers above are theirs
// (detect/detection_texts.hpp, networks/network_texts.hpp).
#pragma once

#include "module/strings.hpp"

namespace talvaro::text {

#define TALVARO_FRAME_NAMES(X) X(zip, "zip") X(open, "open")
#define TALVARO_FRAME_TEXTS(X)
TALVARO_TEXT_TABLE(TALVARO_FRAME_NAMES, TALVARO_FRAME_TEXTS)

// Used as UTF-8 only: the create slot and the start of exec run before any
// str of the tables exists.
inline constexpr char builtins[] = "builtins";
inline constexpr char dunder_builtins[] = "__builtins__";
// The module spec's attributes, and the module attributes they become.
inline constexpr char name[] = "name";
inline constexpr char loader[] = "loader";
inline constexpr char origin[] = "origin";
inline constexpr char parent[] = "parent";
inline constexpr char submodule_search_locations[] = "submodule_search_locations";
inline constexpr char dunder_loader[] = "__loader__";
inline constexpr char dunder_file[] = "__file__";
inline constexpr char dunder_package[] = "__package__";
inline constexpr char dunder_path[] = "__path__";

// The procedure objects' attributes and methods.
inline constexpr char dunder_name[] = "__name__";
inline constexpr char dunder_qualname[] = "__qualname__";
inline constexpr char dunder_module[] = "__module__";
inline constexpr char dunder_doc[] = "__doc__";
inline constexpr char dunder_globals[] = "__globals__";
inline constexpr char dunder_code[] = "__code__";
inline constexpr char dunder_closure[] = "__closure__";
inline constexpr char dunder_defaults[] = "__defaults__";
inline constexpr char dunder_kwdefaults[] = "__kwdefaults__";
inline constexpr char dunder_annotations[] = "__annotations__";
inline constexpr char dunder_dict[] = "__dict__";
inline constexpr char dunder_reduce[] = "__reduce__";

// The attributes of the host's frames that a traceback's frame is read by.
inline constexpr char f_trace[] = "f_trace";
inline constexpr char f_trace_lines[] = "f_trace_lines";
inline constexpr char f_trace_opcodes[] = "f_trace_opcodes";
inline constexpr char f_locals[] = "f_locals";

// What the module registers to run in a child of fork: os.register_at_fork(after_in_child=...).
inline constexpr char os[] = "os";
inline constexpr char register_at_fork[] = "register_at_fork";
inline constexpr char after_in_child[] = "after_in_child";
inline constexpr char after_fork_in_child[] = "after_fork_in_child";

// The errors handler of a message decoded from C++ (an invalid byte is replaced).
inline constexpr char replace_errors[] = "replace";

// Names made from the module's name (%s): its start-up's traceback entries,
// and the type of its procedure objects.
inline constexpr char start_function_format[] = "init %s";
inline constexpr char procedure_type_format[] = "%s.procedure";

// Messages, with the host's wording where the host has one.
inline constexpr char version_mismatch[] =
    "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d";
inline constexpr char does_not_match[] = "does not match";
inline constexpr char another_interpreter[] =
    "Interpreter change detected - this module can only be loaded into one interpreter per process.";
inline constexpr char reinitialisation[] =
    "Module '%s' has already been imported. Re-initialisation is not supported.";
inline constexpr char unknown_exception[] = "a C++ exception of unknown type reached the host's call of %s";
inline constexpr char not_defined[] = "name '%U' is not defined";
inline constexpr char too_many_values[] = "too many values to unpack (expected %zd)";
inline constexpr char need_more_values[] = "need more than %zd value%.1s to unpack";
inline constexpr char null_result[] = "NULL result without error in PyObject_Call";
inline constexpr char not_callable[] = "'%.200s' object is not callable";
inline constexpr char in_call[] = " while calling a Python object";
inline constexpr char wrong_count[] = "%.200s() takes %.8s %zd positional argument%.1s (%zd given)";
inline constexpr char exactly[] = "exactly";
inline constexpr char keywords_not_strings[] = "%.200s() keywords must be strings";
inline constexpr char multiple_values[] = "%s() got multiple values for keyword argument '%U'";
inline constexpr char unexpected_keyword[] = "%s() got an unexpected keyword argument '%U'";
inline constexpr char procedure_repr[] = "<procedure %s.%s>";

}  // namespace talvaro::text
