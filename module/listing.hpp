// What the module's listing says of its statements, as the build reads it
// from the listing (build_scripts/listing_lines.py writes the tables into the
// generated header "listing_lines.hpp"), and the compile-time lookups that
// the tables of the layers above make in it. No C++ source spells a line
// number: each names a statement by the start of its text.
#pragma once

#include <span>
#include <string_view>

namespace talvaro::listing {

// One statement: its line, and the text of that line from where it starts.
struct Statement {
    int line;
    std::string_view text;
};

// One procedure as the listing defines it.
struct Procedure {
    std::string_view name;
    int line;             // of its definition
    int parameter_count;  // the first names of `locals`
    std::span<const char* const> locals;  // in the order of the host's compiler, parameters first
    std::span<const Statement> statements;  // in the order of the listing
};

// Reached at compile time only when a table asks for something the listing
// does not have: the build stops at the call, naming this function.
void the_listing_has_no_such_statement_or_more_than_one();
void the_listing_has_no_such_procedure();

// The line of the one statement among `statements` whose text starts with
// `start` followed by `more`. Tables call it in the constant expression that
// makes them, so that none, or more than one, stops the build.
constexpr int line_of(std::span<const Statement> statements, std::string_view start,
                      std::string_view more = {}) {
    int found = 0, line = 0;
    for (const Statement& s : statements)
        if (s.text.size() >= start.size() + more.size() && s.text.substr(0, start.size()) == start &&
            s.text.substr(start.size(), more.size()) == more) {
            ++found;
            line = s.line;
        }
    if (found != 1) the_listing_has_no_such_statement_or_more_than_one();
    return line;
}

// The procedure named `name`; a name the listing does not define stops the build.
constexpr const Procedure& procedure_named(std::span<const Procedure> procedures, std::string_view name) {
    for (const Procedure& p : procedures)
        if (p.name == name) return p;
    the_listing_has_no_such_procedure();
    return procedures[0];
}

}  // namespace talvaro::listing
