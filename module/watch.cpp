#include "module/watch.hpp"

#if PY_VERSION_HEX >= 0x030C0000

namespace talvaro {
namespace {

// The watched dictionaries: the module's namespace and the modules whose
// attributes the procedures read (the binding and its submodules). A slot
// whose dictionary is gone is free again; its version goes on from where it
// was, so an entry cached against the old dictionary never matches again.
struct Watched {
    PyObject* dict;
    std::uint64_t version;
};
constexpr int room = 16;
Watched watched[room];
int watcher = -1;  // the host's id of the callback below, once added
bool no_watcher = false;  // the host had no watcher left

int on_change(PyDict_WatchEvent event, PyObject* dict, PyObject*, PyObject*) noexcept {
    for (Watched& w : watched)
        if (w.dict == dict) {
            ++w.version;
            if (event == PyDict_EVENT_DEALLOCATED) w.dict = nullptr;
            break;
        }
    return 0;
}

}  // namespace

const std::uint64_t* watched_version(PyObject* dict) noexcept {
    Watched* free_slot = nullptr;
    for (Watched& w : watched) {
        if (w.dict == dict) return &w.version;
        if (!w.dict && !free_slot) free_slot = &w;
    }
    if (!free_slot || no_watcher) return nullptr;
    if (watcher < 0) {
        watcher = PyDict_AddWatcher(on_change);
        if (watcher < 0) {
            PyErr_Clear();
            no_watcher = true;
            return nullptr;
        }
    }
    if (PyDict_Watch(watcher, dict) < 0) {
        PyErr_Clear();
        return nullptr;
    }
    free_slot->dict = dict;
    ++free_slot->version;
    return &free_slot->version;
}

}  // namespace talvaro

#else

namespace talvaro {

const std::uint64_t* watched_version(PyObject*) noexcept { return nullptr; }

}  // namespace talvaro

#endif
