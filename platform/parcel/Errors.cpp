// Readable names for status values, as listed in docs/wire-format.md.
#include "Errors.h"

#include <charconv>
#include <cstddef>
#include <cstring>

namespace ipc {

namespace {

// "error " plus a sign and the ten digits of an int32, plus the terminator.
constexpr size_t UNKNOWN_NAME_SIZE = 6 + 1 + 10 + 1;

// std::to_chars, not snprintf: stdio would grow the statically linked client.
const char* unknownStatusName(status_t status) {
    thread_local char name[UNKNOWN_NAME_SIZE];
    constexpr char prefix[] = "error ";
    memcpy(name, prefix, sizeof(prefix) - 1);
    // Room for every int32 (sign and ten digits) is reserved above.
    char* end = std::to_chars(name + sizeof(prefix) - 1, name + UNKNOWN_NAME_SIZE - 1, status).ptr;
    *end = '\0';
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
