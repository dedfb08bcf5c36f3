// The five procedures, one table each. A table holds everything known of its
// procedure: the signature (name, definition line, parameters and locals,
// from which the method entry, the argument binding, the code object and the
// traceback name are made), the line of each statement of the body, and the
// values the body uses besides. Names, lines, parameters and locals are the
// listing's (listing_lines.hpp, made from module/Talvaro.py at build time):
// a table names each statement by the start of its text, and a statement
// the listing lacks stops the build. The definition line is also the line of
// the module body that binds the procedure. The bodies, `run`, are in
// components.cpp, junction.cpp and inspection.cpp: each runs with its
// arguments bound, names the source line before each statement, at(line),
// and throws Failed when one fails.
#pragma once

#include "detect/detection_texts.hpp"
#include "listing_lines.hpp"
#include "module/procedure.hpp"
#include "module/ref.hpp"
#include "module/traceback.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <string_view>

namespace talvaro::detect {

constexpr const listing::Procedure& listed(std::string_view name) {
    return listing::procedure_named(listing::procedures, name);
}

constexpr Signature signature(const listing::Procedure& listed) {
    return signature_of(listed, listing::module_name);
}

// ---- fan_model, busway_model, transformer_model -----------------------------

struct ComponentLines {
    int model, input_params, detect, output_log, loop, x_min, y_min, x_max, y_max, box, text, label,
        record;
};

constexpr ComponentLines component_lines(const listing::Procedure& p) {
    auto at = [&](std::string_view start) { return listing::line_of(p.statements, start); };
    return {.model = at("model ="), .input_params = at("model.setInputParams("),
            .detect = at("classIds, scores, boxes ="), .output_log = at("outputLog ="), .loop = at("for "),
            .x_min = at("x_min ="), .y_min = at("y_min ="), .x_max = at("x_max ="), .y_max = at("y_max ="),
            .box = at("cv2.rectangle("), .text = at("text ="), .label = at("cv2.putText("),
            .record = at("outputLog.append(")};
}

// When webcam_detect runs a component: always after the first stage, or
// only when the first stage found nothing.
enum class Stage { always, when_nothing_found };

struct Component {
    Signature signature;
    ComponentLines lines;
    text::Id name;      // the procedure's module-level name
    text::Id network;   // the module global detected with
    text::Id word;      // the kind word of its labels and records
    Py_ssize_t colour;  // its entry of colorList
    Stage stage;

    Ref run(SourceLine& at, PyObject* ori_img, PyObject* new_img) const;
};

constexpr Component component(text::Id name, text::Id network, text::Id word, Py_ssize_t colour,
                              Stage stage) {
    const listing::Procedure& p = listed(chars(name));
    return {signature(p), component_lines(p), name, network, word, colour, stage};
}

#define TALVARO_COMPONENT_TABLE(X, procedure, network, word, index, blue, green, red, stage) \
    inline constexpr Component procedure =                                                   \
        component(text::procedure, text::network, text::word, index, Stage::stage);
TALVARO_COMPONENTS(TALVARO_COMPONENT_TABLE, _)
#undef TALVARO_COMPONENT_TABLE

#define TALVARO_COMPONENT_ADDRESS(X, procedure, ...) &procedure,
inline constexpr const Component* components[] = {TALVARO_COMPONENTS(TALVARO_COMPONENT_ADDRESS, _)};
#undef TALVARO_COMPONENT_ADDRESS

// ---- junction_model ----------------------------------------------------------

struct Junction {
    Signature signature;
    struct {
        int model, input_params, detect, output_log, loop, box, record;
    } lines;

    Ref run(SourceLine& at, PyObject* box_img, PyObject* img, PyObject* x_min, PyObject* y_min) const;
};

inline constexpr Junction junction_model = []() {
    const listing::Procedure& p = listed(chars(text::junction_model));
    auto at = [&](std::string_view start) { return listing::line_of(p.statements, start); };
    return Junction{.signature = signature(p),
                    .lines = {.model = at("model ="), .input_params = at("model.setInputParams("),
                              .detect = at("classIds, scores, boxes ="), .output_log = at("outputLog ="),
                              .loop = at("for "), .box = at("cv2.rectangle("), .record = at("outputLog.append(")}};
}();

// ---- webcam_detect -------------------------------------------------------------

// One component run after the first stage: its line (outputLog += <name>(...))
// and its module-level name.
struct Gathering {
    int line;
    text::Id procedure;
};

inline constexpr std::size_t count_of(Stage stage) {
    return static_cast<std::size_t>(
        std::count_if(std::begin(components), std::end(components), [&](auto* c) { return c->stage == stage; }));
}

// Reached at compile time only when the components of a stage do not stand
// where webcam_detect runs them (those run always between the first stage's
// loop and the condition, the others inside it): the build stops there.
void a_component_stands_outside_its_stage();

struct Inspection {
    Signature signature;
    struct {
        int classes, model, input_params, imread, copy, split, image_name, log_name, open, detect,
            output_log, loop, x_min, y_min, x_max, y_max, box, text, label, record, crop, junction,
            nothing_found, write_loop, write, flush, close, imwrite;
    } lines;
    // The components of each stage, in the order of their lines.
    std::array<Gathering, count_of(Stage::always)> always;
    std::array<Gathering, count_of(Stage::when_nothing_found)> when_nothing_found;

    Ref run(SourceLine& at, PyObject* filename) const;
};

inline constexpr Inspection webcam_detect = []() {
    const listing::Procedure& p = listed(chars(text::webcam_detect));
    auto at = [&](std::string_view start) { return listing::line_of(p.statements, start); };
    Inspection inspection{
        .signature = signature(p),
        .lines = {.classes = at("classes ="), .model = at("model ="), .input_params = at("model.setInputParams("),
                  .imread = at("frame ="), .copy = at("outputFrame ="), .split = at("w ="),
                  .image_name = at("writeImgFileName ="), .log_name = at("writeLogFileName ="),
                  .open = at("with "), .detect = at("classIds, scores, boxes ="), .output_log = at("outputLog ="),
                  .loop = at("for classId"), .x_min = at("x_min ="), .y_min = at("y_min ="),
                  .x_max = at("x_max ="), .y_max = at("y_max ="), .box = at("cv2.rectangle("),
                  .text = at("text ="), .label = at("cv2.putText("), .record = at("fp.write(\""),
                  .crop = at("boximg ="), .junction = at("if boximg"), .nothing_found = at("if len(boxes)"),
                  .write_loop = at("for i "), .write = at("fp.write(i)"), .flush = at("fp.flush()"),
                  .close = at("fp.close()"), .imwrite = at("write_image(")},
        .always = {},
        .when_nothing_found = {}};
    std::size_t always = 0, later = 0;
    for (const Component* c : components) {
        const Gathering g{listing::line_of(p.statements, "outputLog += ", chars(c->name)), c->name};
        if (c->stage == Stage::always)
            inspection.always[always++] = g;
        else
            inspection.when_nothing_found[later++] = g;
    }
    auto by_line = [](const Gathering& a, const Gathering& b) { return a.line < b.line; };
    std::sort(inspection.always.begin(), inspection.always.end(), by_line);
    std::sort(inspection.when_nothing_found.begin(), inspection.when_nothing_found.end(), by_line);
    for (const Gathering& g : inspection.always)
        if (g.line <= inspection.lines.junction || g.line >= inspection.lines.nothing_found)
            a_component_stands_outside_its_stage();
    for (const Gathering& g : inspection.when_nothing_found)
        if (g.line <= inspection.lines.nothing_found || g.line >= inspection.lines.write_loop)
            a_component_stands_outside_its_stage();
    return inspection;
}();

// ---- all five ------------------------------------------------------------------

// The procedures as the module body binds them, in the order the listing
// defines them.
std::span<BoundProcedure> bound_procedures();

}  // namespace talvaro::detect
