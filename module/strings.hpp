// The string tables. Each layer states its texts in one file of its own, a
// table of entries (id, text) made with TALVARO_TEXT_TABLE: names, made into
// interned str objects, and plain texts, made into str objects; start-up
// makes the objects of every table once (make_texts), and the code names
// them by id, str(text::<id>) or, as UTF-8, chars(text::<id>). Texts the
// code needs only as C strings (messages, names used before any object
// exists) stand in the same file as `inline constexpr char` constants.
#pragma once

#include "module/ref.hpp"

#include <cstddef>
#include <span>

namespace talvaro {

struct TextEntry {
    const char* chars;  // UTF-8
    bool interned;
};

#define TALVARO_TEXT_ID(id, chars) id,
#define TALVARO_TEXT_NAME(id, chars) {chars, true},
#define TALVARO_TEXT_PLAIN(id, chars) {chars, false},
// Inside a layer's namespace `text`: the enum Id of its entries, names first,
// and the entries in that order. NAMES and TEXTS are X-macros of (id, text).
#define TALVARO_TEXT_TABLE(NAMES, TEXTS)                                                          \
    enum Id : int { NAMES(TALVARO_TEXT_ID) TEXTS(TALVARO_TEXT_ID) count };                       \
    inline constexpr ::talvaro::TextEntry entries[count] = {NAMES(TALVARO_TEXT_NAME)            \
                                                                TEXTS(TALVARO_TEXT_PLAIN)};      \
    constexpr std::span<const ::talvaro::TextEntry, count> table_of(Id) noexcept { return entries; }

template <class Id>
inline constexpr std::size_t text_count = decltype(table_of(Id{}))::extent;

// The str objects of a table, by id; null until start-up has made them.
template <class Id>
inline PyObject* text_objects[text_count<Id>] = {};

// The str of a table entry.
template <class Id>
PyObject* str(Id id) noexcept {
    return text_objects<Id>[id];
}

// The text of a table entry, as UTF-8.
template <class Id>
constexpr const char* chars(Id id) noexcept {
    return table_of(id)[static_cast<std::size_t>(id)].chars;
}

// Makes the str of an entry and hashes it at once, so the hash is cached
// before its first use as a key. Throws Failed when it cannot be made.
PyObject* make_text(const TextEntry& entry);

// Makes the str objects of the table of `Id`, in table order.
template <class Id>
void make_texts() {
    for (std::size_t id = 0; id < text_count<Id>; ++id)
        text_objects<Id>[id] = make_text(table_of(Id{})[id]);
}

}  // namespace talvaro
