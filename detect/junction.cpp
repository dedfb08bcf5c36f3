// junction_model: junctions found in a crop, drawn and recorded in the
// coordinates of the whole image.
#include "detect/detector.hpp"
#include "detect/procedures.hpp"
#include "detect/results.hpp"

namespace talvaro::detect {
namespace {

// box[i] + offset
Ref shifted(PyObject* box, Py_ssize_t i, PyObject* offset) {
    Ref near = item(box, i);
    return add(near, offset);
}

// box[i] + box[j] + offset
Ref shifted_far(PyObject* box, Py_ssize_t i, Py_ssize_t j, PyObject* offset) {
    // With box (10, 20, 30, 40) and an x offset of 100, the right edge is 10 + 30 + 100 = 140.
    Ref far = far_corner(box, i, j);
    return add(far, offset);
}

}  // namespace

// x_min and y_min are the place of box_img's top left corner within img, not corners of a
// junction. Detection sees only the crop; each coordinate drawn or recorded has the offset added,
// so it is valid in img.
Ref Junction::run(SourceLine& at, PyObject* box_img, PyObject* img, PyObject* x_min, PyObject* y_min) const {
    at(lines.model);        Ref model = detection_model(text::junction_net);
    at(lines.input_params); set_input_params(model);
    at(lines.detect);       Three detections = detections_of(model, box_img, values.junction_threshold);
    at(lines.output_log);   Ref outputLog = new_list();
    for (Zip3Loop loop(at, lines.loop, detections); auto element = loop.next();) {
        auto& [classId, score, box] = *element;
        at(lines.box); {
            // The function is looked up before the corners are computed, so a failed lookup is
            // raised ahead of a failed addition. All of it is reported at the one line of the
            // drawing.
            Ref rectangle = attr(global(text::cv2), text::rectangle);
            Ref left = shifted(box, 0, x_min);
            Ref top = shifted(box, 1, y_min);
            Ref top_left = pair(left, top);
            Ref right = shifted_far(box, 0, 2, x_min);
            Ref bottom = shifted_far(box, 1, 3, y_min);
            Ref bottom_right = pair(right, bottom);
            call_kw(rectangle, values.draw_keywords, img, top_left.get(), bottom_right.get(),
                    values.junction_colour(), values.junction_box_thickness());
        }
        at(lines.record); {
            // The corners are computed a second time rather than kept from the drawing, so a
            // failure in these sums is reported at the record's line.
            Ref left = shifted(box, 0, x_min);
            Ref top = shifted(box, 1, y_min);
            Ref right = shifted_far(box, 0, 2, x_min);
            Ref bottom = shifted_far(box, 1, 3, y_min);
            // The word is fixed: classId plays no part in the record.
            append(outputLog, detection_record(str(text::junction), score, left, top, right, bottom));
        }
    }
    return outputLog;
}

}  // namespace talvaro::detect
