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
    s::Id word;
    Py_ssize_t colour;  // entry of colorList
    int def;            // line of the definition; the body follows it
};

constexpr Component fan{g::fan_net, s::fan, 5, 25};
constexpr Component busway{g::busway_net, s::busway, 4, 41};
constexpr Component transformer{g::transformer_net, s::transformer, 3, 57};

Ref component(Frame& f, const Component& c, PyObject* ori_img, PyObject* new_img) {
    const int at = c.def;
    PyObject* const word = str(c.word);
    auto colour = [&] { return palette_entry(c.colour); };

    f.at(at + 1); Ref model = detection_model(c.net);
    f.at(at + 2); set_input_params(model);
    f.at(at + 3); Three detections = detect(model, ori_img, R.f0_9);
    f.at(at + 4); Ref outputLog = new_list();
    for (Zip3Loop loop(f, at + 5, detections); auto element = loop.next();) {
        auto& [classId, score, box] = *element;
        f.at(at + 6);  Ref x_min = item(box, 0);
        f.at(at + 7);  Ref y_min = item(box, 1);
        f.at(at + 8);  Ref x_max = far_corner(box, 0, 2);
        f.at(at + 9);  Ref y_max = far_corner(box, 1, 3);
        f.at(at + 10); draw_box(new_img, x_min, y_min, x_max, y_max, colour, R.i3);
        f.at(at + 11); Ref text = label_text(word, score);
        f.at(at + 12); draw_label(new_img, text, x_min, y_min, colour);
        f.at(at + 13); append(outputLog, detection_record(word, score, x_min, y_min, x_max, y_max));
    }
    return outputLog;
}

}  // namespace

Ref fan_model(Frame& f, PyObject* ori_img, PyObject* new_img) {
    return component(f, fan, ori_img, new_img);
}

Ref busway_model(Frame& f, PyObject* ori_img, PyObject* new_img) {
    return component(f, busway, ori_img, new_img);
}

Ref transformer_model(Frame& f, PyObject* ori_img, PyObject* new_img) {
    return component(f, transformer, ori_img, new_img);
}

}  // namespace talvaro
