// The component procedures fan_model, busway_model and transformer_model: one
// body, run with the network, kind word, palette entry and lines of each
// table.
#include "detect/detector.hpp"
#include "detect/procedures.hpp"
#include "detect/results.hpp"

namespace talvaro::detect {

// Boxes are found in ori_img but drawn on new_img, so the marks stay out of the detection's input
// when the two are distinct images. The list returned holds one record per detection, and is empty
// when there are none.
Ref Component::run(SourceLine& at, PyObject* ori_img, PyObject* new_img) const {
    PyObject* const kind = str(word);
    // Called inside draw_box and draw_label, once their points are built: colorList is read again
    // for each drawing, and a failed read counts against that drawing's line.
    auto palette_colour = [&] { return palette_entry(colour); };

    at(lines.model);        Ref model = detection_model(network);
    at(lines.input_params); set_input_params(model);
    at(lines.detect);       Three detections = detections_of(model, ori_img, values.component_threshold);
    at(lines.output_log);   Ref outputLog = new_list();
    for (Zip3Loop loop(at, lines.loop, detections); auto element = loop.next();) {
        auto& [classId, score, box] = *element;
        auto [x_min, y_min, x_max, y_max] = box_corners(at, lines, box);
        at(lines.box);    draw_box(new_img, x_min, y_min, x_max, y_max, palette_colour, values.box_thickness);
        at(lines.text);   Ref text = label_text(kind, score);
        at(lines.label);  draw_label(new_img, text, x_min, y_min, palette_colour);
        at(lines.record); append(outputLog, detection_record(kind, score, x_min, y_min, x_max, y_max));
    }
    return outputLog;
}

}  // namespace talvaro::detect
