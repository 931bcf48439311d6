// Text output streams: aout (standard output) and aerr (standard error).
#pragma once

#include <cstddef>
#include <cstdint>

namespace ipc {

class TextOutput {
  public:
    virtual ~TextOutput() = default;
    virtual void print(const char* text, size_t length) = 0;
};

// aout is buffered and written out when the buffer fills, at endl when it
// is a terminal, before anything is written to aerr, and at exit. aerr
// writes each line out at endl.
extern TextOutput& aout;
extern TextOutput& aerr;

// Writes the text with its strlen length; a null pointer prints nothing.
TextOutput& operator<<(TextOutput& out, const char* text);
// Writes the number in decimal.
TextOutput& operator<<(TextOutput& out, uint32_t number);

// Writes one "\n".
TextOutput& endl(TextOutput& out);
inline TextOutput& operator<<(TextOutput& out, TextOutput& (*manipulator)(TextOutput&)) {
    return manipulator(out);
}

// Writes out whatever aout holds; for callers about to exit abruptly.
void flushStandardOutput();

}  // namespace ipc
