// The versions of watched dictionaries, which the lookup caches of module
// attributes rest on (ops.hpp). A host with dictionary watchers (3.12 and
// later) reports every change of a watched dictionary before it is made;
// each change advances the dictionary's version here. Without watchers
// (before 3.12) nothing is watched: see LookupCache in ops.hpp.
#pragma once

#include "module/ref.hpp"

#include <cstdint>

namespace talvaro {

// The version of `dict`, watching it from now on: it changes before any
// change of the dictionary, its deallocation included, and never goes back.
// Null when the dictionary cannot be watched (no watcher, or no room for
// another watched dictionary): then nothing of it may be cached. Never fails.
const std::uint64_t* watched_version(PyObject* dict) noexcept;

}  // namespace talvaro
