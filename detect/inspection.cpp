// webcam_detect: the inspection of one image file, end to end.
#include "detect/detector.hpp"
#include "detect/procedures.hpp"
#include "detect/results.hpp"

namespace talvaro {
namespace {

// A slice bound limited below by 0, so that a box starting left of or above
// the image is cut at the image's edge and not counted from the far edge.
Ref at_least_zero(PyObject* bound) {
    if (check(PyObject_RichCompareBool(bound, startup.zero, Py_LT))) return Ref::borrow(startup.zero);
    return Ref::borrow(bound);
}

Ref slice(PyObject* start, PyObject* stop) { return Ref::steal(PySlice_New(start, stop, nullptr)); }

// True when the crop has no rows or no columns.
bool is_empty(PyObject* crop) {
    Ref shape = attr(crop, text::shape);
    for (Py_ssize_t axis : {0, 1}) {
        Ref extent = item(shape, axis);
        if (check(PyObject_RichCompareBool(extent, startup.zero, Py_EQ))) return true;
    }
    return false;
}

// outputLog += <procedure>(args...), the procedure read afresh.
template <class... A>
void gather(Ref& outputLog, g::Id procedure, A... args) {
    Ref run = global(procedure);
    Ref records = call(run, args...);
    extend_in_place(outputLog, records);
}

}  // namespace

Ref webcam_detect(SourceLine& at, PyObject* filename) {
    at(86);  Ref classes = list_of({str(text::breaker), str(text::mc)});
    at(87);  Ref model = detection_model(g::breaker_net);
    at(88);  set_input_params(model);
    at(90);  Ref imread = attr(global(g::cv2), text::imread);
               Ref frame = call(imread, filename);
    at(91);  Ref outputFrame = call_method(frame, text::copy);
    at(93);  Ref w = split_name(filename);
    at(94);  Ref writeImgFileName = image_name(w);
    at(95);  Ref writeLogFileName = log_name(w);
    at(96);  DetectionLogFile fp(writeLogFileName);
    at(98);  Three detections = detect(model, outputFrame, startup.first_stage_threshold);
               PyObject* const boxes = detections.third;
    at(99);  Ref outputLog = new_list();
    for (Zip3Loop loop(at, 101, detections); auto element = loop.next();) {
        auto& [classId, score, box] = *element;
        auto colour = [&] { return palette_entry(classId.get()); };
        at(102); Ref x_min = item(box, 0);
        at(103); Ref y_min = item(box, 1);
        at(104); Ref x_max = far_corner(box, 0, 2);
        at(105); Ref y_max = far_corner(box, 1, 3);
        at(107); draw_box(outputFrame, x_min, y_min, x_max, y_max, colour, startup.box_thickness);
        at(109); Ref label = subscript(classes, classId);
                   Ref text = label_text(label, score);
        at(110); draw_label(outputFrame, text, x_min, y_min, colour);
        at(111); {
            Ref write = attr(fp.fp(), text::write);
            Ref word = subscript(classes, classId);
            call(write, detection_record(word, score, x_min, y_min, x_max, y_max).get());
        }
        at(113); Ref top = at_least_zero(y_min);
                   Ref rows = slice(top, at_least_zero(y_max));
                   Ref left = at_least_zero(x_min);
                   Ref columns = slice(left, at_least_zero(x_max));
                   Ref boximg = subscript(outputFrame, pair(rows, columns));
                   const bool empty = is_empty(boximg);
        at(114); if (!empty)
                       gather(outputLog, g::junction_model, boximg.get(), outputFrame.get(),
                              left.get(), top.get());
    }
    at(116); gather(outputLog, g::busway_model, frame.get(), outputFrame.get());
    at(118); if (length(boxes) == 0) {
        at(119); gather(outputLog, g::transformer_model, frame.get(), outputFrame.get());
        at(120); gather(outputLog, g::fan_model, frame.get(), outputFrame.get());
    }
    for (Loop loop(at, 122, outputLog); Ref i = loop.next();) {
        at(123); call_method(fp.fp(), text::write, i.get());
    }
    at(125); fp.flush();
    at(126); fp.close();
    at(128); write_image(writeImgFileName, outputFrame);
    return Ref::borrow(Py_None);
}

}  // namespace talvaro
