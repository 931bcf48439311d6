// Readable names for status values, as listed in docs/wire-format.md.
#include "Errors.h"

#include <cstddef>

namespace ipc {

namespace {

// "error " plus a sign and the ten digits of an int32, plus the terminator.
constexpr size_t UNKNOWN_NAME_SIZE = 6 + 1 + 10 + 1;

// Formats by hand: snprintf would pull stdio into the statically linked client.
const char* unknownStatusName(status_t status) {
    thread_local char name[UNKNOWN_NAME_SIZE];
    char digits[10];
    size_t count = 0;
    // Widen first: negating INT32_MIN as an int32 overflows.
    int64_t magnitude = status < 0 ? -static_cast<int64_t>(status) : status;
    do {
        digits[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);

    char* out = name;
    for (const char* prefix = "error "; *prefix; ++prefix) *out++ = *prefix;
    if (status < 0) *out++ = '-';
    while (count > 0) *out++ = digits[--count];
    *out = '\0';
    return name;
}

}  // namespace

const char* statusToString(status_t status) {
    switch (status) {
        case OK:
            return "OK";
        case -EPIPE:
            return "service has gone";
        case -ETIMEDOUT:
            return "timed out";
        case -EBADMSG:
            return "unknown transaction code";
        case -EMSGSIZE:
            return "parcel too large";
        case -EPROTO:
            return "malformed message";
        case -EPERM:
            return "permission denied";
        case -EEXIST:
            return "name already registered";
        case -ENOENT:
            return "no such service";
        case -EINVAL:
            return "invalid argument";
        case -ENOSPC:
            return "limit reached";
        case -ENODATA:
            return "not enough data";
        case -ECONNREFUSED:
            return "connection refused";
        case -EAGAIN:
            return "try again";
        case -EMFILE:
            return "too many open files";
        case -ENOMEM:
            return "out of memory";
        case -ENAMETOOLONG:
            return "name too long";
        default:
            return unknownStatusName(status);
    }
}

}  // namespace ipc
