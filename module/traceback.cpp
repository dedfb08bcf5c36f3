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
struct Entry {
    int line;
    PyCodeObject* code;
};

Entry* entries = nullptr;
Py_ssize_t used = 0;
Py_ssize_t capacity = 0;
constexpr Py_ssize_t step = 64;

Entry* find_slot(int line) noexcept {
    return std::lower_bound(entries, entries + used, line,
                            [](const Entry& e, int l) { return e.line < l; });
}

void remember(Entry* slot, int line, PyCodeObject* code) noexcept {
    if (used == capacity) {
        const Py_ssize_t at = slot - entries;
        auto* grown = static_cast<Entry*>(PyMem_Realloc(entries, sizeof(Entry) * (capacity + step)));
        if (!grown) return;  // the entry stays uncached
        entries = grown;
        capacity += step;
        slot = entries + at;
    }
    std::move_backward(slot, entries + used, entries + used + 1);
    Py_INCREF(code);
    *slot = Entry{line, code};
    ++used;
}

PyCodeObject* code_for(const char* function, int line) noexcept {
    Entry* slot = find_slot(line);
    if (slot != entries + used && slot->line == line) {
        Py_INCREF(slot->code);
        return slot->code;
    }
    PyCodeObject* code = PyCode_NewEmpty(text::chars(text::source_file), function, line);
    if (code) remember(slot, line, code);
    return code;
}

}  // namespace

void add_traceback(const char* function, int line) noexcept {
    PyFrameObject* frame = nullptr;
    {
        PendingException aside;
        PyCodeObject* code = code_for(function, line);
        if (code) {
            frame = PyFrame_New(PyThreadState_Get(), code, startup.module_namespace, nullptr);
            Py_DECREF(code);
        }
        PyErr_Clear();
    }
    if (!frame) return;
    compat::set_frame_line(frame, line);
    PyTraceBack_Here(frame);
    Py_DECREF(frame);
}

}  // namespace talvaro
