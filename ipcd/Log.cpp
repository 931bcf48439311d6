#include "Log.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace ipcd {

namespace {

// Longer lines are cut; names are at most 255 bytes, paths 107.
constexpr size_t MAX_LOG_LINE = 1024;

}  // namespace

void Log::operator()(const char* format, ...) const {
    if (fd_ < 0) return;
    char line[MAX_LOG_LINE];
    constexpr size_t kPrefix = 6;  // "ipcd: "
    memcpy(line, "ipcd: ", kPrefix);
    va_list args;
    va_start(args, format);
    int length = vsnprintf(line + kPrefix, sizeof(line) - kPrefix - 1, format, args);
    va_end(args);
    if (length < 0) return;
    size_t size = kPrefix + std::min(size_t(length), sizeof(line) - kPrefix - 2);
    line[size++] = '\n';
    int saved = errno;  // callers often log right before reporting errno
    ssize_t ignored = write(fd_, line, size);
    (void)ignored;
    errno = saved;
}

}  // namespace ipcd
