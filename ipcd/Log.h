// ipcd's event log: one line per event, "ipcd: " first, one write(2) each.
// Outside the journal each line starts with the UTC time:
// "2026-12-08T18:04:29.123Z ipcd: listening on ...".
#pragma once

#include <sys/types.h>

#include <cstdarg>

namespace ipcd {

class Log {
  public:
    // fd -1 discards every line (the fuzz target runs silent).
    explicit Log(int fd = 2) : fd_(fd) {}
    void operator()(const char* format, ...) const __attribute__((format(printf, 2, 3)));

    // Whether lines carry the time; off until the program turns it on.
    static void stampTime(bool on);

  private:
    int fd_;
};

// True when fd is the journal's stream: JOURNAL_STREAM ("DEVICE:INODE", as
// systemd sets it) names the file that fd is. A child whose stderr was
// redirected elsewhere inherits the variable but not the stream.
bool isJournalStream(const char* journalStream, int fd);

}  // namespace ipcd
