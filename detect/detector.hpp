// The statements every detection procedure shares: the detection model, its
// input parameters, the detection, the box corners and the drawings.
#pragma once

#include "detect/detection_texts.hpp"
#include "detect/values.hpp"
#include "module/ops.hpp"

#include <pthread.h>

#include <mutex>

namespace talvaro::detect {

// The binding's networks keep the state of a detection inside them, and the
// networks are shared by every call: two threads detecting on one network at
// once get each other's boxes. Wrapping a network and detecting on it take
// turns, one thread at a time. The turn is re-entrant (a callee of the binding
// may call a procedure again on the same thread), and a thread that waits for
// it lets the others run.
class NetworkTurn {
public:
    NetworkTurn() {
        if (depth == 0 && lock.try_lock()) {
            owner = pthread_self();
            depth = 1;
        } else {
            take_turn();
        }
    }
    ~NetworkTurn() {
        if (--depth == 0) lock.unlock();
    }
    NetworkTurn(const NetworkTurn&) = delete;
    NetworkTurn& operator=(const NetworkTurn&) = delete;

    // Held by one thread at a time; `owner` and `depth` change only under
    // the interpreter lock.
    static std::mutex lock;
    static pthread_t owner;
    static long depth;

private:
    // The turn is taken already: by this thread (once more), or by another
    // (then this one waits for it without the interpreter lock).
    static void take_turn();
};

// In a child forked while a procedure ran: cv2.setNumThreads(0), so that
// OpenCV does all its work on the child's one thread. The threads of OpenCV's
// pool (TBB's, in Debian's build) are not in the child, and a child whose
// parent's pool was at work at the fork can wait for them for ever: in its
// first call that OpenCV spreads over the pool, or in starting a new pool.
void run_opencv_on_one_thread();

// model = cv2.dnn_DetectionModel(<net>)
[[gnu::always_inline]] inline Ref detection_model(text::Id net) {
    Ref make = attr(global(text::cv2), text::dnn_DetectionModel);
    Ref network = global(net);
    NetworkTurn turn;
    return call(make, network.get());
}

// model.setInputParams(scale=1/255, size=(416, 416), swapRB=True)
inline void set_input_params(PyObject* model) {
    Ref set = attr(model, text::setInputParams);
    call_kw(set, values.input_params_keywords, values.input_scale, values.input_size, Py_True);
}

// classIds, scores, boxes = model.detect(image, confThreshold=..., nmsThreshold=0.4)
inline Three detections_of(PyObject* model, PyObject* image, PyObject* confidence) {
    Ref run = attr(model, text::detect);
    Ref result;
    {
        NetworkTurn turn;
        result = call_kw(run, values.detect_keywords, image, confidence, values.nms_threshold);
    }
    return unpack3(result);
}

// box[i] + box[j]
inline Ref far_corner(PyObject* box, Py_ssize_t i, Py_ssize_t j) {
    Ref near = item(box, i);
    Ref extent = item(box, j);
    return add(near, extent);
}

// The corners of a detection's box, four statements at the four lines that
// `lines` names:
//     x_min = box[0]
//     y_min = box[1]
//     x_max = box[0] + box[2]
//     y_max = box[1] + box[3]
struct Corners {
    Ref x_min, y_min, x_max, y_max;
};
template <class Lines>
Corners box_corners(SourceLine& at, const Lines& lines, PyObject* box) {
    Corners corners;
    at(lines.x_min); corners.x_min = item(box, 0);
    at(lines.y_min); corners.y_min = item(box, 1);
    at(lines.x_max); corners.x_max = far_corner(box, 0, 2);
    at(lines.y_max); corners.y_max = far_corner(box, 1, 3);
    return corners;
}

// colorList[i] and colorList[key], read afresh
inline Ref palette_entry(Py_ssize_t i) {
    Ref palette = global(text::colorList);
    return item(palette, i);
}
inline Ref palette_entry(PyObject* key) {
    Ref palette = global(text::colorList);
    return subscript(palette, key);
}

// cv2.rectangle(image, (x_min, y_min), (x_max, y_max), color=..., thickness=...)
// The colour is read after the points are built.
template <class Colour>
void draw_box(PyObject* image, PyObject* x_min, PyObject* y_min, PyObject* x_max,
              PyObject* y_max, Colour colour, PyObject* thickness) {
    Ref rectangle = attr(global(text::cv2), text::rectangle);
    Ref top_left = pair(x_min, y_min);
    Ref bottom_right = pair(x_max, y_max);
    Ref color = colour();
    call_kw(rectangle, values.draw_keywords, image, top_left.get(), bottom_right.get(), color.get(),
            thickness);
}

// cv2.putText(image, text, (x_min, y_min - 5), cv2.FONT_HERSHEY_SIMPLEX, 0.35,
//             color=..., thickness=1)
template <class Colour>
void draw_label(PyObject* image, PyObject* text, PyObject* x_min, PyObject* y_min, Colour colour) {
    Ref put_text = attr(global(text::cv2), text::putText);
    Ref baseline = subtract(y_min, values.label_rise);
    Ref origin = pair(x_min, baseline);
    Ref font = attr(global(text::cv2), text::FONT_HERSHEY_SIMPLEX);
    Ref color = colour();
    call_kw(put_text, values.draw_keywords, image, text, origin.get(), font.get(), values.font_scale,
            color.get(), values.label_thickness);
}

// "%s: %.2f" % (word, score)
inline Ref label_text(PyObject* word, PyObject* score) { return percent(text::label_format, {word, score}); }

}  // namespace talvaro::detect
