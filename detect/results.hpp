// The result files of an inspection: their names, the detection record, the
// detection log and the annotated image.
#pragma once

#include "detect/detection_texts.hpp"
#include "module/ops.hpp"

namespace talvaro::detect {

// The detection record "%s\t%s\t%s,%s,%s,%s\n" % (word, score, left, top,
// right, bottom): each field in its ordinary text form, str(value), so that
// the score of a float32 detector reads as the float32 it is ("0.87"), never
// rounded and never widened to the digits of a double.
inline Ref detection_record(PyObject* word, PyObject* score, PyObject* left, PyObject* top,
                            PyObject* right, PyObject* bottom) {
    return percent(text::record_format, {word, score, left, top, right, bottom});
}

// w: the stem and the extension of an image name, split at the last "." of
// its base name (the part after the last "/"), so that the results land next
// to the image whatever dots its directories hold. A base name without "."
// gives a list of one part. A name that is not a str is split by its own
// split(".").
Ref split_name(PyObject* filename);

// w[0] + "_ai." + w[1]
Ref image_name(PyObject* w);
// w[0] + "_ai.txt"
Ref log_name(PyObject* w);

// A hidden temporary file beside a result file, ".talvaro-<16 hex digits>"
// and a suffix, in the result's directory: 64 bits of the operating
// system's random source, so that neither a second process (in another
// container, on another machine sharing the folder) nor anyone planting a
// link can know its name. It replaces the result in one rename, after its
// data and then the directory entry are made durable; until then the result
// keeps its earlier content, and a replacement that is dropped removes its
// file.
class Replacement {
public:
    Replacement(PyObject* result, PyObject* suffix);
    ~Replacement();
    Replacement(const Replacement&) = delete;
    Replacement& operator=(const Replacement&) = delete;

    PyObject* name() const noexcept { return name_; }
    // Creates the file empty, refusing any name that exists (a planted link
    // included): FileExistsError.
    void create();
    // Makes the data of the open descriptor durable.
    void sync(int descriptor);
    // The file takes the result's name; then the directory entry is made
    // durable where the file system allows it.
    void replace();
    // The data of the (closed) file made durable, without following a link,
    // and then replace().
    void sync_and_replace();
    // The file was created by someone else's call (open with "x"): it is
    // now this replacement's to remove.
    void exists() noexcept { exists_ = true; }

private:
    void move_into_place(bool sync_file);

    Ref result_;
    Ref name_;
    bool exists_ = false;
    bool replaced_ = false;
};

// The detection log. Records go to a hidden temporary file beside the log,
// which replaces the log only when it is complete: a failed inspection
// leaves an earlier log as it was, and no partial one.
class DetectionLogFile {
public:
    // fp = open(<hidden temporary file beside log>, "x")
    explicit DetectionLogFile(PyObject* log);
    // On failure: closes the temporary file, which the replacement removes,
    // keeping the pending exception.
    ~DetectionLogFile();
    DetectionLogFile(const DetectionLogFile&) = delete;
    DetectionLogFile& operator=(const DetectionLogFile&) = delete;

    PyObject* fp() const noexcept { return fp_; }
    // fp.flush()
    void flush();
    // The data made durable, fp.close(), then the temporary file replaces
    // the log.
    void close();

private:
    Replacement temporary_;
    Ref fp_;
    bool closed_ = false;
};

// cv2.imwrite into a hidden temporary file beside `name` with the same
// extension (so the binding picks the same encoder), which then replaces
// `name`: a reader never sees a partial image, and a failed write leaves an
// earlier image as it was. A false result is an OSError naming `name`. A
// name that is not a str is handed to the binding as it is.
void write_image(PyObject* name, PyObject* image);

// A str name that cannot be encoded as UTF-8 (lone surrogates, as os.listdir
// spells undecodable bytes) raises the host's UnicodeEncodeError: the
// binding cannot open such a name.
void check_utf8(PyObject* name);

}  // namespace talvaro::detect
