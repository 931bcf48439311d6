// Text output streams: aout (standard output) and aerr (standard error).
#pragma once

#include <cstddef>
#include <cstdint>

#include "Errors.h"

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

// Writes out whatever aout holds. OK, or the negative errno of the first
// write to standard output that failed; from that one on, nothing more is
// written. A program checks it before it exits: the exit handler cannot
// report a failure.
status_t flushStandardOutput();

// Writes out aout as a program ends. Returns exitStatus when all of it was
// written, else failureStatus: output that was lost is not a result. Sets
// *writeError to the failure the program reports, or to OK when there is none
// to report: a closed pipe ends the program quietly, as SIGPIPE does when it
// is not ignored.
int finishStandardOutput(int exitStatus, int failureStatus, status_t* writeError);

// Puts /dev/null, read-only, in place of any of fds 0, 1 and 2 that is
// closed, so that no socket the process opens later takes that number and
// receives what was meant for standard output or error. A write to it fails
// with EBADF, as it would have on the closed descriptor.
status_t reserveStandardDescriptors();

}  // namespace ipc
