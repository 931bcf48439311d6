/*
 * Formats event lines and writes each one with a single write to the fd given at construction, so
 * lines from one process do not interleave mid-line. A timestamp prefix is switched on or off for
 * every Log at once through one shared atomic flag that stampTime sets. isJournalStream compares
 * the device and inode named by a "DEVICE:INODE" string with those of an fd.
 */
#include "Log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>

namespace ipcd {

namespace {

// Longer lines are cut; names are at most 255 bytes, paths 107.
constexpr size_t MAX_LOG_LINE = 1024;

// Shared by every Log instance, so one stampTime call changes all of them; atomic so it can be
// read while another thread sets it.
std::atomic<bool> stampingTime{false};

// "YYYY-MM-DDTHH:MM:SS.mmmZ " at out; returns its length (0 if the clock fails).
size_t formatTime(char* out, size_t room) {
    timespec now{};
    tm utc{};
    if (clock_gettime(CLOCK_REALTIME, &now) != 0 || !gmtime_r(&now.tv_sec, &utc)) return 0;
    size_t length = strftime(out, room, "%Y-%m-%dT%H:%M:%S", &utc);
    if (length == 0) return 0;
    // Milliseconds come from tv_nsec, for example 123456789 ns gives ".123Z "; if this part does
    // not fit, 0 is returned and the line starts at the tag with no partial stamp.
    int more = snprintf(out + length, room - length, ".%03ldZ ", now.tv_nsec / 1000000);
    return more > 0 && size_t(more) < room - length ? length + size_t(more) : 0;
}

}  // namespace

void Log::stampTime(bool on) {
    stampingTime = on;
}

void Log::operator()(const char* format, ...) const {
    if (fd_ < 0) return;
    char line[MAX_LOG_LINE];
    size_t prefix = stampingTime ? formatTime(line, 64) : 0;
    constexpr std::string_view tag = "ipcd: ";
    prefix += tag.copy(line + prefix, tag.size());
    va_list args;
    va_start(args, format);
    int length = vsnprintf(line + prefix, sizeof(line) - prefix - 1, format, args);
    va_end(args);
    if (length < 0) return;
    // vsnprintf returns the full length even when it truncated, so it is clamped to what was
    // stored; the newline then lands at most at byte 1022 of the 1024.
    size_t size = prefix + std::min(size_t(length), sizeof(line) - prefix - 2);
    line[size++] = '\n';
    int saved = errno;  // callers often log right before reporting errno
    ssize_t ignored = write(fd_, line, size);
    (void)ignored;
    errno = saved;
}

bool isJournalStream(const char* journalStream, int fd) {
    uintmax_t device = 0, inode = 0;
    char end = 0;
    // The trailing %c matches only if something follows the inode, making the count 3, so "12:34x"
    // is rejected while "12:34" passes.
    if (!journalStream || sscanf(journalStream, "%ju:%ju%c", &device, &inode, &end) != 2) {
        return false;
    }
    struct stat info;
    return fstat(fd, &info) == 0 && uintmax_t(info.st_dev) == device &&
           uintmax_t(info.st_ino) == inode;
}

}  // namespace ipcd
