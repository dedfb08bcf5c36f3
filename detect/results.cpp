#include "detect/results.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace talvaro::detect {
namespace {

// A path in the file system's encoding, as the characters a system call
// takes. An exact str of ASCII text without a NUL is its own encoding (every
// file system encoding the host runs with extends ASCII, and the errors
// handler is never reached), so its characters are used as they stand; any
// other path is encoded by PyUnicode_FSConverter, with its errors.
class FsPath {
public:
    explicit FsPath(PyObject* path) {
        if (PyUnicode_CheckExact(path) && PyUnicode_IS_READY(path) && PyUnicode_IS_ASCII(path)) {
            const auto* chars = static_cast<const char*>(PyUnicode_DATA(path));
            if (std::strlen(chars) == static_cast<std::size_t>(PyUnicode_GET_LENGTH(path))) {
                held_ = Ref::borrow(path);
                chars_ = chars;
                return;
            }
        }
        PyObject* encoded = nullptr;
        if (!PyUnicode_FSConverter(path, &encoded)) fail();
        held_ = Ref::maybe(encoded);
        chars_ = PyBytes_AS_STRING(encoded);
    }

    const char* chars() const noexcept { return chars_; }

private:
    Ref held_;
    const char* chars_;
};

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

// The 16 hex digits of 64 bits, as a str.
Ref hex_digits(unsigned long long bits) {
    constexpr char digit[] = "0123456789abcdef";
    Ref digits = Ref::steal(PyUnicode_New(16, 127));
    auto* chars = static_cast<char*>(PyUnicode_DATA(digits.get()));
    for (int i = 15; i >= 0; --i, bits >>= 4) chars[i] = digit[bits & 15];
    return digits;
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
    PyErr_Format(PyExc_OSError, text::not_written, name);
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
    Ref digits = hex_digits(random_bits());
    name_ = percent(text::hidden_name_format, {directory, digits, suffix});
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
    const FsPath path(name_);
    const int descriptor =
        released([&] { return open(path.chars(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666); });
    if (descriptor < 0) os_error(name_);
    ::close(descriptor);
    exists_ = true;
}

void Replacement::sync(int descriptor) {
    if (released([&] { return sync_descriptor(descriptor, false); }) != 0) os_error(result_);
}

void Replacement::replace() { move_into_place(false); }

void Replacement::sync_and_replace() { move_into_place(true); }

// In one release of the interpreter lock: the file made durable (when
// `sync_file`: opened anew, without following a link), renamed over the
// result, and the directory entry made durable where the file system allows
// it. A failure names the result, the only name the caller knows.
void Replacement::move_into_place(bool sync_file) {
    const FsPath from(name_);
    const FsPath to(result_);
    Ref directory = directory_of(result_);
    const FsPath folder(PyUnicode_GET_LENGTH(directory.get()) ? directory.get() : str(text::dot));
    const char* file = from.chars();
    enum class Step { none, sync, rename, directory } failed = Step::none;
    int error = 0;
    released([&] {
        auto failing = [&](Step step) {
            failed = step;
            error = errno;
            return -1;
        };
        if (sync_file) {
            const int descriptor = open(file, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            if (descriptor < 0 || sync_descriptor(descriptor, true) != 0) return failing(Step::sync);
        }
        if (std::rename(file, to.chars()) != 0) return failing(Step::rename);
        const int descriptor = open(folder.chars(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (descriptor < 0 || sync_descriptor(descriptor, true) != 0) return failing(Step::directory);
        return 0;
    });
    errno = error;
    if (failed == Step::sync || failed == Step::rename) os_error(result_);
    replaced_ = true;
    if (failed == Step::directory && !directory_sync_unsupported(error)) os_error(result_);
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
    temporary.sync_and_replace();
}

void check_utf8(PyObject* name) {
    if (PyUnicode_Check(name) && !PyUnicode_AsUTF8AndSize(name, nullptr)) fail();
}

}  // namespace talvaro::detect
