// The result files of an inspection: their names, the detection record, the
// detection log and the annotated image.
#pragma once

#include "module/ops.hpp"

namespace talvaro {

// The detection record "{}\t{}\t{},{},{},{}\n" of word, score, left, top,
// right and bottom, each field in its ordinary text form, str(value): the
// score of a float32 detector reads as the float32 it is ("0.87"), never
// rounded and never widened to the digits of a double. For ints, floats and
// strs this is what str.format with empty fields gives.
inline Ref detection_record(PyObject* word, PyObject* score, PyObject* left, PyObject* top,
                            PyObject* right, PyObject* bottom) {
    return Ref::steal(PyUnicode_FromFormat("%S\t%S\t%S,%S,%S,%S\n", word, score, left, top, right, bottom));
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

// The detection log. Records go to a temporary file next to the log, which
// replaces the log only when it is complete: a failed inspection leaves an
// earlier log as it was, and no partial one.
class DetectionLogFile {
public:
    // fp = open(<temporary file next to log>, "w")
    explicit DetectionLogFile(PyObject* log);
    // On failure: closes and removes the temporary file, keeping the pending
    // exception.
    ~DetectionLogFile();
    DetectionLogFile(const DetectionLogFile&) = delete;
    DetectionLogFile& operator=(const DetectionLogFile&) = delete;

    PyObject* fp() const noexcept { return fp_; }
    // fp.flush()
    void flush();
    // fp.close(), then the temporary file replaces the log.
    void close();

private:
    Ref log_;
    Ref temporary_;
    Ref fp_;
    bool done_ = false;
};

// cv2.imwrite(name, image); a false result is an OSError naming the file.
void write_image(PyObject* name, PyObject* image);

}  // namespace talvaro
