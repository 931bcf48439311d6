// ipcd's event log: one line per event, "ipcd: " first, one write(2) each.
#pragma once

#include <cstdarg>

namespace ipcd {

class Log {
  public:
    // fd -1 discards every line (the fuzz target runs silent).
    explicit Log(int fd = 2) : fd_(fd) {}
    void operator()(const char* format, ...) const __attribute__((format(printf, 2, 3)));

  private:
    int fd_;
};

}  // namespace ipcd
