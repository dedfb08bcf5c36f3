#include "module/traceback.hpp"

#include "module/compat.hpp"
#include "module/startup.hpp"
#include "module/text.hpp"

#include <algorithm>

namespace talvaro {
namespace {

// Code objects by source line, sorted by line and searched by bisection. Each
// line of "Talvaro.py" belongs to one procedure or to start-up, so the line
// alone is the key. The cache only grows; it lives until the process ends.
// Where the host's frames stand alone (compat::frames_stand_alone), an entry
// also keeps the last frame made for its line, and lends it again while no
// traceback holds it: a frame that only the cache holds is as good as a new
// one, and costs nothing to make.
struct Entry {
    int line;
    PyCodeObject* code;
    PyFrameObject* frame;  // or null
};

Entry* entries = nullptr;
Py_ssize_t used = 0;
Py_ssize_t capacity = 0;
constexpr Py_ssize_t step = 64;

Entry* find_slot(int line) noexcept {
    return std::lower_bound(entries, entries + used, line,
                            [](const Entry& e, int l) { return e.line < l; });
}

// The entry made for `line` at `slot`, or null when the cache cannot grow.
Entry* remember(Entry* slot, int line, PyCodeObject* code) noexcept {
    if (used == capacity) {
        const Py_ssize_t at = slot - entries;
        auto* grown = static_cast<Entry*>(PyMem_Realloc(entries, sizeof(Entry) * (capacity + step)));
        if (!grown) return nullptr;  // the entry stays uncached
        entries = grown;
        capacity += step;
        slot = entries + at;
    }
    std::move_backward(slot, entries + used, entries + used + 1);
    Py_INCREF(code);
    *slot = Entry{line, code, nullptr};
    ++used;
    return slot;
}

PyFrameObject* new_frame(PyCodeObject* code) noexcept {
    return PyFrame_New(PyThreadState_Get(), code, startup.module_namespace, nullptr);
}

// A frame of the line's code object, made with the code object on the
// line's first entry.
PyFrameObject* frame_at(const char* function, int line) noexcept {
    Entry* entry = find_slot(line);
    if (entry == entries + used || entry->line != line) {
        PyCodeObject* code = PyCode_NewEmpty(text::chars(text::source_file), function, line);
        if (!code) return nullptr;
        entry = remember(entry, line, code);
        if (!entry) {
            PyFrameObject* frame = new_frame(code);
            Py_DECREF(code);
            return frame;
        }
        Py_DECREF(code);
    }
    if (entry->frame && Py_REFCNT(entry->frame) == 1) {
        Py_INCREF(entry->frame);
        return entry->frame;
    }
    PyFrameObject* frame = new_frame(entry->code);
    if (frame && compat::frames_stand_alone && !entry->frame) {
        Py_INCREF(frame);
        entry->frame = frame;
    }
    return frame;
}

}  // namespace

void add_traceback(const char* function, int line) noexcept {
    PyFrameObject* frame = nullptr;
    {
        PendingException aside;
        frame = frame_at(function, line);
        PyErr_Clear();
    }
    if (!frame) return;
    compat::set_frame_line(frame, line);
    PyTraceBack_Here(frame);
    Py_DECREF(frame);
}

}  // namespace talvaro
