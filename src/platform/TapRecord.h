// One transaction as a service process reports it on a tap: what came in,
// what went out, who sent it and how long the service took. Byte layout:
// docs/wire-format.md, "Tap connection".
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Errors.h"

namespace ipc {

// The most bytes of each parcel a tap may ask for.
constexpr uint32_t MAX_TAP_BYTES = 16u << 10;

struct TapRecord {
    // Records the service could not send since the previous one (the tap's
    // reader was too slow); saturates.
    uint32_t dropped = 0;
    int64_t timeNs = 0;      // CLOCK_REALTIME when the request was read whole
    int64_t durationNs = 0;  // from then until the reply was sent
    pid_t pid = 0;
    uid_t uid = 0;
    std::string comm;  // the caller's command name; empty when unknown
    uint32_t handle = 0;
    uint32_t code = 0;
    uint32_t flags = 0;
    int32_t status = 0;
    uint32_t dataSize = 0;      // the whole request parcel
    uint32_t replySize = 0;     // the whole reply parcel
    std::vector<uint8_t> data;  // its first bytes, at most the tap's limit
    std::vector<uint8_t> reply;
};

// A record's fixed part: its frame header and fields before the kept
// parcel bytes. A record with parcels kept up to maxBytes each takes at most
// this plus twice maxBytes (each padded to 4).
constexpr size_t TAP_RECORD_HEAD_SIZE = 88;

// Decodes one record as read from a tap socket (one message). -EPROTO for
// anything that is not exactly one well-formed record.
status_t decodeTapRecord(const uint8_t* bytes, size_t size, TapRecord* out);
// Reads the next record from a tap socket, waiting up to timeoutMs (-1: no
// limit, 0: only one already there). -ETIMEDOUT, -EPIPE when the service has
// gone or closed the tap, -EPROTO for a malformed record. When none is
// queued it first sleeps TAP_READ_PAUSE_MS (within the limit) before it
// waits to be woken.
status_t readTapRecord(int fd, int timeoutMs, TapRecord* out);

// A reader of a busy tap woken for every record costs the service's callers
// a context switch each (half their round trip on one CPU); one that sleeps
// this long whenever it has read all there is wakes once per batch. The
// service keeps what comes meanwhile in the socket's send buffer. A reader
// that polls the tap itself should pause as much after draining it.
constexpr int TAP_READ_PAUSE_MS = 2;

}  // namespace ipc
