// The component procedures fan_model, busway_model and transformer_model:
// one procedure that differs only in its network, kind word, palette entry
// and source lines.
#include "detect/detector.hpp"
#include "detect/procedures.hpp"
#include "detect/results.hpp"

namespace talvaro {
namespace {

struct Component {
    g::Id net;
    text::Id word;
    Py_ssize_t colour;  // entry of colorList
    int def;            // line of the definition; the body follows it
};

constexpr Component fan{g::fan_net, text::fan, 5, 25};
constexpr Component busway{g::busway_net, text::busway, 4, 41};
constexpr Component transformer{g::transformer_net, text::transformer, 3, 57};

Ref component(SourceLine& at, const Component& c, PyObject* ori_img, PyObject* new_img) {
    const int def = c.def;
    PyObject* const word = str(c.word);
    auto colour = [&] { return palette_entry(c.colour); };

    at(def + 1); Ref model = detection_model(c.net);
    at(def + 2); set_input_params(model);
    at(def + 3); Three detections = detect(model, ori_img, startup.component_threshold);
    at(def + 4); Ref outputLog = new_list();
    for (Zip3Loop loop(at, def + 5, detections); auto element = loop.next();) {
        auto& [classId, score, box] = *element;
        at(def + 6);  Ref x_min = item(box, 0);
        at(def + 7);  Ref y_min = item(box, 1);
        at(def + 8);  Ref x_max = far_corner(box, 0, 2);
        at(def + 9);  Ref y_max = far_corner(box, 1, 3);
        at(def + 10); draw_box(new_img, x_min, y_min, x_max, y_max, colour, startup.box_thickness);
        at(def + 11); Ref text = label_text(word, score);
        at(def + 12); draw_label(new_img, text, x_min, y_min, colour);
        at(def + 13); append(outputLog, detection_record(word, score, x_min, y_min, x_max, y_max));
    }
    return outputLog;
}

}  // namespace

Ref fan_model(SourceLine& at, PyObject* ori_img, PyObject* new_img) {
    return component(at, fan, ori_img, new_img);
}

Ref busway_model(SourceLine& at, PyObject* ori_img, PyObject* new_img) {
    return component(at, busway, ori_img, new_img);
}

Ref transformer_model(SourceLine& at, PyObject* ori_img, PyObject* new_img) {
    return component(at, transformer, ori_img, new_img);
}

}  // namespace talvaro
