#include "detect/results.hpp"

#include <cstdio>
#include <unistd.h>

namespace talvaro {
namespace {

// A path in the file system's encoding.
Ref fs_path(PyObject* path) {
    PyObject* encoded = nullptr;
    if (!PyUnicode_FSConverter(path, &encoded)) fail();
    return Ref::maybe(encoded);
}

Ref substring(PyObject* text, Py_ssize_t start, Py_ssize_t end) {
    return Ref::steal(PyUnicode_Substring(text, start, end));
}

Py_ssize_t find_char(PyObject* text, Py_UCS4 ch, Py_ssize_t start, Py_ssize_t end) {
    const Py_ssize_t at = PyUnicode_FindChar(text, ch, start, end, -1);
    if (at == -2) fail();
    return at;
}

}  // namespace

Ref split_name(PyObject* filename) {
    if (!PyUnicode_Check(filename)) return call_method(filename, text::split, str(text::dot));
    const Py_ssize_t n = PyUnicode_GET_LENGTH(filename);
    const Py_ssize_t base = find_char(filename, '/', 0, n) + 1;
    const Py_ssize_t dot = find_char(filename, '.', base, n);
    if (dot < 0) return list_of({filename});
    Ref stem = substring(filename, 0, dot);
    Ref extension = substring(filename, dot + 1, n);
    return list_of({stem, extension});
}

Ref image_name(PyObject* w) {
    Ref stem = item(w, 0);
    Ref named = add(stem, str(text::image_suffix));
    Ref extension = item(w, 1);
    return add(named, extension);
}

Ref log_name(PyObject* w) {
    Ref stem = item(w, 0);
    return add(stem, str(text::log_suffix));
}

DetectionLogFile::DetectionLogFile(PyObject* log) : log_(Ref::borrow(log)) {
    // A hidden name in the log's directory, as short as the process and call
    // make it unique, so that any log name that fits the directory fits it too.
    static unsigned long serial = 0;
    Ref directory = PyUnicode_Check(log) ? substring(log, 0, find_char(log, '/', 0, PyUnicode_GET_LENGTH(log)) + 1)
                                         : Ref::borrow(startup.empty_str);
    temporary_ = Ref::steal(PyUnicode_FromFormat("%U.talvaro-%ld-%lu.tmp", directory.get(),
                                                 static_cast<long>(getpid()), ++serial));
    fp_ = call(startup.open, temporary_.get(), str(text::w));
}

DetectionLogFile::~DetectionLogFile() {
    if (done_) return;
    PendingException aside;
    if (PyObject* closed = PyObject_CallMethodObjArgs(fp_, str(text::close), nullptr))
        Py_DECREF(closed);
    PyErr_Clear();
    PyObject* path = nullptr;
    if (PyUnicode_FSConverter(temporary_, &path)) {
        unlink(PyBytes_AS_STRING(path));
        Py_DECREF(path);
    }
    PyErr_Clear();
}

void DetectionLogFile::flush() { call_method(fp_, text::flush); }

void DetectionLogFile::close() {
    call_method(fp_, text::close);
    Ref from = fs_path(temporary_);
    Ref to = fs_path(log_);
    int status;
    Py_BEGIN_ALLOW_THREADS
    status = std::rename(PyBytes_AS_STRING(from.get()), PyBytes_AS_STRING(to.get()));
    Py_END_ALLOW_THREADS
    if (status != 0) {
        PyErr_SetFromErrnoWithFilenameObjects(PyExc_OSError, temporary_, log_);
        fail();
    }
    done_ = true;
}

void write_image(PyObject* name, PyObject* image) {
    Ref imwrite = attr(global(text::cv2), text::imwrite);
    Ref written = call(imwrite, name, image);
    if (check(PyObject_IsTrue(written))) return;
    Ref message = Ref::steal(PyUnicode_FromFormat("could not write the annotated image %R", name));
    Ref error = call(PyExc_OSError, message.get());
    check(PyObject_SetAttrString(error, "filename", name));
    PyErr_SetObject(PyExc_OSError, error);
    fail();
}

}  // namespace talvaro
