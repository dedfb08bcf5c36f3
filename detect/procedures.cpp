/*
 * Builds the array of bound procedures handed to the module body, and stops the build if the
 * signatures do not follow the listing's order. Two arrays are spelled out in parallel, and only
 * the signature array is compared with the listing, so a change to one must be made in the other.
 */
#include "detect/procedures.hpp"

namespace talvaro::detect {
namespace {

#define TALVARO_COMPONENT_SIGNATURE(X, procedure, ...) &procedure.signature,
constexpr const Signature* in_binding_order[] = {
    TALVARO_COMPONENTS(TALVARO_COMPONENT_SIGNATURE, _) &junction_model.signature, &webcam_detect.signature};
#undef TALVARO_COMPONENT_SIGNATURE

constexpr bool as_the_listing_defines_them() {
    // Equal sizes are established first, which keeps the index below within both arrays.
    if (std::size(in_binding_order) != std::size(listing::procedures)) return false;
    for (std::size_t i = 0; i < std::size(in_binding_order); ++i)
        if (in_binding_order[i]->line != listing::procedures[i].line) return false;
    return true;
}
static_assert(as_the_listing_defines_them(),
              "the procedures are bound in the order the listing defines them, and it defines no other");

#define TALVARO_COMPONENT_BOUND(X, procedure, ...) bound_procedure<procedure>(),
BoundProcedure bound[] = {TALVARO_COMPONENTS(TALVARO_COMPONENT_BOUND, _) bound_procedure<junction_model>(),
                          bound_procedure<webcam_detect>()};
#undef TALVARO_COMPONENT_BOUND

}  // namespace

std::span<BoundProcedure> bound_procedures() { return bound; }

}  // namespace talvaro::detect
