#include "module/traceback.hpp"

#include "module/compat.hpp"
#include "module/frame_texts.hpp"
#include "module/module_body.hpp"
#include "module/startup.hpp"

#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>
#endif

#include <algorithm>
#include <cstring>

namespace talvaro {
namespace {

// Code objects by source line, sorted by line and searched by bisection. Each
// line of the listing belongs to one procedure or to start-up, so the line
// alone is the key. The cache only grows; it lives until the process ends.
// Where the host's frames stand alone (compat::frames_stand_alone), an entry
// also keeps the last frame made for its line and lends it again when it is
// as good as a new one (see reusable).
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

// One attribute of the frame type, read through the type's own accessor
// (found by name in its attribute tables, so that no layout of the frame is
// assumed): a getter or a member.
class FrameAttribute {
public:
    explicit FrameAttribute(const char* name) noexcept {
        for (PyGetSetDef* g = PyFrame_Type.tp_getset; g && g->name; ++g)
            if (std::strcmp(g->name, name) == 0) {
                getset_ = g;
                return;
            }
        for (PyMemberDef* m = PyFrame_Type.tp_members; m && m->name; ++m)
            if (std::strcmp(m->name, name) == 0) {
                member_ = m;
                return;
            }
    }
    bool found() const noexcept { return getset_ || member_; }
    // A new reference, or null with an exception.
    PyObject* read(PyFrameObject* frame) const noexcept {
        PyObject* o = reinterpret_cast<PyObject*>(frame);
        return getset_ ? getset_->get(o, getset_->closure)
                       : PyMember_GetOne(reinterpret_cast<const char*>(o), member_);
    }
    bool is(PyFrameObject* frame, PyObject* expected) const noexcept {
        PyObject* value = read(frame);
        Py_XDECREF(value);
        return value == expected;
    }

private:
    PyGetSetDef* getset_ = nullptr;
    PyMemberDef* member_ = nullptr;
};

// Whether a frame that only the cache holds shows nothing a user left on it
// while a traceback held it: no trace function, the tracing flags as a new
// frame has them, and a locals dictionary that is empty and held by the
// frame alone. Such a frame cannot be told from a new one. (Its line cannot
// be moved: f_lineno is only set from a trace function of the running
// frame.) Reading f_locals makes the frame's dictionary once; it stays.
bool reusable(PyFrameObject* frame) noexcept {
    static const FrameAttribute trace(text::f_trace), trace_lines(text::f_trace_lines),
        trace_opcodes(text::f_trace_opcodes), locals(text::f_locals);
    if (Py_REFCNT(frame) != 1 || !trace.found() || !trace_lines.found() || !trace_opcodes.found() ||
        !locals.found())
        return false;
    if (!trace.is(frame, Py_None) || !trace_lines.is(frame, Py_True) || !trace_opcodes.is(frame, Py_False))
        return false;
    PyObject* names = locals.read(frame);
    const bool untouched = names && PyDict_CheckExact(names) && PyDict_GET_SIZE(names) == 0 &&
                           Py_REFCNT(names) == 2;  // the frame's and this one
    Py_XDECREF(names);
    return untouched;
}

PyFrameObject* new_frame(PyCodeObject* code) noexcept {
    return PyFrame_New(PyThreadState_Get(), code, startup.module_namespace, nullptr);
}

// A frame of the line's code object, made with the code object on the
// line's first entry.
PyFrameObject* frame_at(const char* function, int line) noexcept {
    Entry* entry = find_slot(line);
    if (entry == entries + used || entry->line != line) {
        PyCodeObject* code = PyCode_NewEmpty(module_body()->source_file, function, line);
        if (!code) return nullptr;
        entry = remember(entry, line, code);
        if (!entry) {
            PyFrameObject* frame = new_frame(code);
            Py_DECREF(code);
            return frame;
        }
        Py_DECREF(code);
    }
    if (entry->frame && reusable(entry->frame)) {
        Py_INCREF(entry->frame);
        return entry->frame;
    }
    PyFrameObject* frame = new_frame(entry->code);
    if (frame && compat::frames_stand_alone) {
        Py_INCREF(frame);
        Py_XSETREF(entry->frame, frame);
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
