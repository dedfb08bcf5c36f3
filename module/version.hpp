// The host version check: the dotted version number at the start of the
// host's version text, one byte per number.
#pragma once

#include <cstdint>

namespace talvaro {

// Parses up to four dot-separated decimal numbers from the start of `text`
// into major, minor, micro and a fourth byte, from the top byte down. A number
// ends at its first non-digit; parsing ends at a number not followed by ".".
constexpr std::uint32_t parse_version(const char* text) noexcept {
    std::uint32_t version = 0;
    for (int part = 0; part < 4; ++part) {
        std::uint32_t number = 0;
        while (*text >= '0' && *text <= '9') number = number * 10 + static_cast<std::uint32_t>(*text++ - '0');
        version |= (number & 0xFFu) << (24 - 8 * part);
        if (*text != '.') break;
        ++text;
    }
    return version;
}

// Only major and minor are compared.
constexpr bool same_minor_version(std::uint32_t a, std::uint32_t b) noexcept {
    return (a >> 16) == (b >> 16);
}

}  // namespace talvaro
