// webcam_detect: the inspection of one image file, end to end.
#include "detect/detector.hpp"
#include "detect/procedures.hpp"
#include "detect/results.hpp"

namespace talvaro::detect {
namespace {

// A slice bound limited below by 0, so that a box starting left of or above
// the image is cut at the image's edge and not counted from the far edge.
Ref at_least_zero(PyObject* bound) {
    // A bound of -7 gives 0, while 0 and above come back as the same object.
    if (check(PyObject_RichCompareBool(bound, values.zero, Py_LT))) return Ref::borrow(values.zero);
    return Ref::borrow(bound);
}

// The null step stands for None, so the slice takes every row or column.
Ref slice(PyObject* start, PyObject* stop) { return Ref::steal(PySlice_New(start, stop, nullptr)); }

// True when the crop has no rows or no columns.
bool is_empty(PyObject* crop) {
    Ref shape = attr(crop, text::shape);
    // Rows are tested first, then columns. A box wholly left of the image, with x from -30 to -5,
    // has both bounds raised to 0; its crop has no columns, and the answer is true.
    for (Py_ssize_t axis : {0, 1}) {
        Ref extent = item(shape, axis);
        if (check(PyObject_RichCompareBool(extent, values.zero, Py_EQ))) return true;
    }
    return false;
}

// outputLog += <procedure>(args...), the procedure read afresh.
template <class... A>
void gather(Ref& outputLog, text::Id procedure, A... args) {
    // The name is looked up at the moment of the call, so a procedure rebound in the module is the
    // one that runs.
    Ref run = global(procedure);
    Ref records = call(run, args...);
    extend_in_place(outputLog, records);
}

}  // namespace

// Two images are kept apart: frame stays as read and is what the component procedures detect on,
// while outputFrame collects the drawings of every stage and is the one written out.
Ref Inspection::run(SourceLine& at, PyObject* filename) const {
    at(lines.classes);      Ref classes = list_of({str(text::breaker), str(text::mc)});
    at(lines.model);        Ref model = detection_model(text::breaker_net);
    at(lines.input_params); set_input_params(model);
    at(lines.imread);       Ref imread = attr(global(text::cv2), text::imread);
                            check_utf8(filename);
                            Ref frame = call(imread, filename);
    at(lines.copy);         Ref outputFrame = call_method(frame, text::copy);
    // For "shots/a.b.jpg", w is ["shots/a.b", "jpg"]. A name without a dot gives one entry, and
    // image_name, which needs w[1], then fails before a log file is opened.
    at(lines.split);        Ref w = split_name(filename);
    at(lines.image_name);   Ref writeImgFileName = image_name(w);
    at(lines.log_name);     Ref writeLogFileName = log_name(w);
    // Lines go to a temporary file until fp.close() below. If a statement before that throws, the
    // destructors close and remove it, and an earlier log of the same name is left untouched.
    at(lines.open);         DetectionLogFile fp(writeLogFileName);
    at(lines.detect);       Three detections = detections_of(model, outputFrame, values.first_stage_threshold);
                            PyObject* const boxes = detections.third;
    at(lines.output_log);   Ref outputLog = new_list();
    for (Zip3Loop loop(at, lines.loop, detections); auto element = loop.next();) {
        auto& [classId, score, box] = *element;
        auto colour = [&] { return palette_entry(classId.get()); };
        auto [x_min, y_min, x_max, y_max] = box_corners(at, lines, box);
        at(lines.box);    draw_box(outputFrame, x_min, y_min, x_max, y_max, colour, values.box_thickness);
        at(lines.text);   Ref label = subscript(classes, classId);
                          Ref text = label_text(label, score);
        at(lines.label);  draw_label(outputFrame, text, x_min, y_min, colour);
        // First-stage records go straight to the log, whereas those of the other procedures wait
        // in outputLog, so they follow the first-stage lines in the file.
        at(lines.record); {
            Ref write = attr(fp.fp(), text::write);
            Ref word = subscript(classes, classId);
            call(write, detection_record(word, score, x_min, y_min, x_max, y_max).get());
        }
        // The limited top and left are kept because they are also the crop's origin, which
        // junction_model adds to its boxes. With x_min -7, left is 0, and a junction at crop
        // column 12 is drawn at column 12, not 5. The crop is cut after the drawing above, so it
        // contains those marks.
        at(lines.crop);   Ref top = at_least_zero(y_min);
                          Ref rows = slice(top, at_least_zero(y_max));
                          Ref left = at_least_zero(x_min);
                          Ref columns = slice(left, at_least_zero(x_max));
                          Ref boximg = subscript(outputFrame, pair(rows, columns));
        at(lines.junction); if (!is_empty(boximg))
                                gather(outputLog, text::junction_model, boximg.get(), outputFrame.get(),
                                       left.get(), top.get());
    }
    for (const Gathering& component : always) {
        at(component.line); gather(outputLog, component.procedure, frame.get(), outputFrame.get());
    }
    // Only first-stage boxes count here; what the procedures just run have found makes no
    // difference.
    at(lines.nothing_found); if (length(boxes) == 0) {
        for (const Gathering& component : when_nothing_found) {
            at(component.line); gather(outputLog, component.procedure, frame.get(), outputFrame.get());
        }
    }
    for (Loop loop(at, lines.write_loop, outputLog); Ref i = loop.next();) {
        at(lines.write); call_method(fp.fp(), text::write, i.get());
    }
    // Must come before close, which syncs the descriptor first: text still in the file object's
    // buffer would miss that sync and reach the disk unsynced before the rename.
    at(lines.flush);   fp.flush();
    at(lines.close);   fp.close();
    // The log already stands under its final name here, so a failure to write the image leaves the
    // new log in place.
    at(lines.imwrite); write_image(writeImgFileName, outputFrame);
    return Ref::borrow(Py_None);
}

}  // namespace talvaro::detect
