// Status values shared by every platform operation.
#pragma once

#include <cerrno>
#include <cstdint>

namespace ipc {

// 0 for success, otherwise a negative errno value; a service's answer to a
// transaction may also be any other non-zero value of its own.
using status_t = int32_t;

constexpr status_t OK = 0;

// A short readable name for a status, e.g. "service has gone" for -EPIPE.
// Never null; unknown values get a generic name.
const char* statusToString(status_t status);

}  // namespace ipc
