// The signatures and method entries of the five procedures.
#include "detect/procedures.hpp"
#include "module/procedure.hpp"

namespace talvaro {
namespace {

// Namespace scope gives each signature static storage, which it needs because method_entry takes
// it by reference as a template argument.
constexpr Signature fan_sig{"fan_model", "Talvaro.fan_model", 25, 2, {text::ori_img, text::new_img}};
constexpr Signature busway_sig{"busway_model", "Talvaro.busway_model", 41, 2,
                               {text::ori_img, text::new_img}};
constexpr Signature transformer_sig{"transformer_model", "Talvaro.transformer_model", 57, 2,
                                    {text::ori_img, text::new_img}};
// The count 4 matches the four names in the braces.
constexpr Signature junction_sig{"junction_model", "Talvaro.junction_model", 73, 4,
                                 {text::box_img, text::img, text::x_min, text::y_min}};
constexpr Signature webcam_sig{"webcam_detect", "Talvaro.webcam_detect", 85, 1, {text::filename}};

template <const Signature& sig, auto body>
PyMethodDef method_entry() {
    // The cast through a plain function pointer only changes the stored type. The two flags tell
    // the host to pass an argument array, a count and a tuple of keyword names, so they must agree
    // with the entry's real parameters.
    return {sig.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(entry<sig, body>)),
            METH_FASTCALL | METH_KEYWORDS, nullptr};
}

}  // namespace

// There is no null entry at the end, so walk it by count.
PyMethodDef procedure_defs[5] = {
    method_entry<fan_sig, fan_model>(),
    method_entry<busway_sig, busway_model>(),
    method_entry<transformer_sig, transformer_model>(),
    method_entry<junction_sig, junction_model>(),
    method_entry<webcam_sig, webcam_detect>(),
};

}  // namespace talvaro
