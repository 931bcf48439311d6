// Pieces shared by the fuzz targets.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace fuzzsupport {

// Stops the run: libFuzzer keeps the input that broke a check. The line
// is printed first: the stack of a trap in an inlined check names only the
// target's entry point.
inline void check(bool condition, const char* file = __builtin_FILE(),
                  int line = __builtin_LINE()) {
    if (condition) return;
    fprintf(stderr, "check failed: %s:%d\n", file, line);
    __builtin_trap();
}

// Reads a fuzz input front to back; past its end every byte is 0.
class Input {
  public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return pos_ >= size_; }
    uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    // Up to n bytes (fewer at the end of the input).
    std::vector<uint8_t> bytes(size_t n) {
        n = std::min(n, size_ - pos_);
        std::vector<uint8_t> out(data_ + pos_, data_ + pos_ + n);
        pos_ += n;
        return out;
    }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// The fds this process has open.
inline size_t openFdCount() {
    size_t count = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return 0;
    while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
    closedir(dir);
    return count - 1;  // the directory's own
}

// The sockets this process has open. What a run must leave as it found it:
// libFuzzer itself opens pipes and files between inputs (the symbolizer it
// starts to print a newly covered function keeps two pipes), which a count
// of every fd would take for a connection left open.
inline size_t openSocketCount() {
    size_t count = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return 0;
    const int own = dirfd(dir);
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.' || atoi(entry->d_name) == own) continue;
        char target[64];
        ssize_t length = readlinkat(own, entry->d_name, target, sizeof(target) - 1);
        count += length > 0 && std::string_view(target, size_t(length)).starts_with("socket:");
    }
    closedir(dir);
    return count;
}

}  // namespace fuzzsupport
