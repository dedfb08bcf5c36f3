#include "detect/results.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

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

// The directory part of a path: empty, or ending in "/".
Ref directory_of(PyObject* path) {
    if (!PyUnicode_Check(path)) return Ref::borrow(startup.empty_str);
    return substring(path, 0, find_char(path, '/', 0, PyUnicode_GET_LENGTH(path)) + 1);
}

// The extension of a path with its dot (".jpg"), or empty: the text from the
// last "." of its base name.
Ref extension_of(PyObject* path) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(path);
    const Py_ssize_t dot = find_char(path, '.', find_char(path, '/', 0, n) + 1, n);
    return dot < 0 ? Ref::borrow(startup.empty_str) : substring(path, dot, n);
}

// 64 bits from the operating system's random source.
unsigned long long random_bits() {
    unsigned long long bits = 0;
    auto* at = reinterpret_cast<unsigned char*>(&bits);
    std::size_t left = sizeof bits;
    while (left > 0) {
        const ssize_t got = getrandom(at, left, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            PyErr_SetFromErrno(PyExc_OSError);
            fail();
        }
        at += got;
        left -= static_cast<std::size_t>(got);
    }
    return bits;
}

// Runs a system call with the interpreter lock released (the lock keeps errno).
template <class Call>
int released(Call call) {
    int result;
    Py_BEGIN_ALLOW_THREADS
    result = call();
    Py_END_ALLOW_THREADS
    return result;
}

[[noreturn]] void os_error(PyObject* filename) {
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename);
    fail();
}

// fsync of a descriptor, which is then closed when `close` says so.
int sync_descriptor(int descriptor, bool close) {
    int status = fsync(descriptor);
    if (close) {
        const int saved = errno;
        ::close(descriptor);
        errno = saved;
    }
    return status;
}

// A directory whose file system cannot make its entries durable (or that
// may not be opened for it) is left as it is.
bool directory_sync_unsupported(int error) noexcept {
    return error == EINVAL || error == ENOTSUP || error == EROFS || error == EACCES || error == EBADF;
}

[[noreturn]] void not_written(PyObject* name) {
    PyErr_Format(PyExc_OSError, "could not write the annotated image %R", name);
    fail();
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

Replacement::Replacement(PyObject* result, PyObject* suffix) : result_(Ref::borrow(result)) {
    Ref directory = directory_of(result);
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", random_bits());
    name_ = Ref::steal(PyUnicode_FromFormat("%U.talvaro-%s%U", directory.get(), digits, suffix));
}

Replacement::~Replacement() {
    if (!exists_ || replaced_) return;
    PendingException aside;
    PyObject* path = nullptr;
    if (PyUnicode_FSConverter(name_, &path)) {
        unlink(PyBytes_AS_STRING(path));
        Py_DECREF(path);
    }
    PyErr_Clear();
}

void Replacement::create() {
    Ref path = fs_path(name_);
    const char* bytes = PyBytes_AS_STRING(path.get());
    const int descriptor =
        released([&] { return open(bytes, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666); });
    if (descriptor < 0) os_error(name_);
    ::close(descriptor);
    exists_ = true;
}

void Replacement::sync(int descriptor) {
    if (released([&] { return sync_descriptor(descriptor, false); }) != 0) os_error(result_);
}

void Replacement::sync() {
    Ref path = fs_path(name_);
    const char* bytes = PyBytes_AS_STRING(path.get());
    const int status = released([&] {
        const int descriptor = open(bytes, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        return descriptor < 0 ? -1 : sync_descriptor(descriptor, true);
    });
    if (status != 0) os_error(result_);
}

void Replacement::replace() {
    Ref from = fs_path(name_);
    Ref to = fs_path(result_);
    // A failure names the result, the only name the caller knows.
    if (released([&] { return std::rename(PyBytes_AS_STRING(from.get()), PyBytes_AS_STRING(to.get())); }) != 0)
        os_error(result_);
    replaced_ = true;
    Ref directory = directory_of(result_);
    Ref folder = PyUnicode_GET_LENGTH(directory.get()) ? fs_path(directory) : fs_path(str(text::dot));
    const char* bytes = PyBytes_AS_STRING(folder.get());
    const int status = released([&] {
        const int descriptor = open(bytes, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        return descriptor < 0 ? -1 : sync_descriptor(descriptor, true);
    });
    if (status != 0 && !directory_sync_unsupported(errno)) os_error(result_);
}

DetectionLogFile::DetectionLogFile(PyObject* log) : temporary_(log, str(text::temporary_suffix)) {
    fp_ = call(startup.open, temporary_.name(), str(text::create_mode));
    temporary_.exists();
}

DetectionLogFile::~DetectionLogFile() {
    if (closed_) return;
    PendingException aside;
    if (PyObject* closed = PyObject_CallMethodObjArgs(fp_, str(text::close), nullptr))
        Py_DECREF(closed);
    PyErr_Clear();
}

void DetectionLogFile::flush() { call_method(fp_, text::flush); }

void DetectionLogFile::close() {
    Ref descriptor = call_method(fp_, text::fileno);
    const long number = PyLong_AsLong(descriptor);
    if (number == -1 && PyErr_Occurred()) fail();
    temporary_.sync(static_cast<int>(number));
    call_method(fp_, text::close);
    closed_ = true;
    temporary_.replace();
}

void write_image(PyObject* name, PyObject* image) {
    Ref imwrite = attr(global(text::cv2), text::imwrite);
    if (!PyUnicode_Check(name)) {
        Ref written = call(imwrite, name, image);
        if (!check(PyObject_IsTrue(written))) not_written(name);
        return;
    }
    Replacement temporary(name, extension_of(name));
    temporary.create();
    Ref written = call(imwrite, temporary.name(), image);
    if (!check(PyObject_IsTrue(written))) not_written(name);
    temporary.sync();
    temporary.replace();
}

void check_utf8(PyObject* name) {
    if (PyUnicode_Check(name) && !PyUnicode_AsUTF8AndSize(name, nullptr)) fail();
}

}  // namespace talvaro
