// Traceback entries that name the source line of the listing where a
// procedure, or the module's start-up, failed.
#pragma once

#include "module/ref.hpp"

namespace talvaro {

// Adds one entry to the pending exception's traceback: the function name,
// the listing and the line. Never fails in a way the caller sees: when the
// entry cannot be made, the exception stays as it was.
void add_traceback(const char* function, int line) noexcept;

// The source line of the listing that a running procedure, or start-up, is
// at. The body names the line before each statement, at(line); the boundary
// that catches the failure reports it.
class SourceLine {
public:
    SourceLine(const char* function, int line) noexcept : function_(function), line_(line) {}
    // The statement on `line` runs next.
    void operator()(int line) noexcept { line_ = line; }
    int line() const noexcept { return line_; }
    // Called with the failure pending: adds the entry for the current line.
    void report() const noexcept { add_traceback(function_, line_); }

private:
    const char* function_;
    int line_;
};

}  // namespace talvaro
