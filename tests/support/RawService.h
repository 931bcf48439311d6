// A service process with no platform library: it registers names with the
// daemon itself and answers every way a reply can be wrong.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "PlatformSupport.h"

namespace ipctest {

// How the raw service answers a TRANSACT: by its code, or for the
// interface query by the handle the name was registered with.
enum RawReply : uint32_t {
    RIGHT = 1,           // echoes the parcel; the query gets RAW_DESCRIPTOR
    GARBAGE = 101,       // bytes that are no frame (reserved field set)
    TRUNCATED_HELD,      // half a reply, then silence
    TRUNCATED_CLOSED,    // half a reply, then the connection closes
    BOGUS_LENGTH,        // a header announcing 2 GiB
    OVERSIZED,           // a header announcing one byte over the reply limit
    WRONG_SERIAL,        // the right reply under another serial
    STALE_FIRST,         // the previous request's serial first, then the right reply
    WRONG_KIND,          // a daemon REPLY instead of TRANSACT_REPLY
    WITH_FD,             // the right reply with an fd attached
    FD_IN_REPLY,         // a RAW_REPLY_SIZE reply with an fd attached halfway
    TWO_REPLIES,         // the right reply and another frame in one write
    ERROR_WITH_PAYLOAD,  // status -EINVAL, yet with bytes
    CLOSE,               // no reply: the connection closes
    STALLED,             // the header and half of a RAW_REPLY_SIZE reply, then silence
    PIECES,              // the right reply in pieces 20 ms apart, cut inside the header too
    TRICKLE,             // a reply dribbling in a byte every 50 ms
    MUTE,                // never answers
    SLOW,                // the right reply, RAW_SLOW_REPLY late
    OWN_TIMED_OUT,       // status -ETIMEDOUT at once: the service's own answer
    BAD_STRING,          // status 0 and a String16 whose length does not fit
    POSITIVE_STATUS,     // status 5: a service's own, not an errno
    HUGE_STATUS,         // status -100000: no errno either, passed on as well
};
constexpr const char* RAW_DESCRIPTOR = "raw.IGood";
// Bytes of the replies FD_IN_REPLY and STALLED announce.
constexpr size_t RAW_REPLY_SIZE = 256 * 1024;
// Far past the query timeout: a service that is busy, not stopped.
constexpr auto RAW_SLOW_REPLY = 1500ms;

// Forks the raw service: registers each name with its handle, takes INCOMING
// connections and answers on each, on a thread of its own, as RawReply
// says. connections, when given, gets a 1 per connection. Returns once the
// names are registered; throws otherwise.
Forked startRawService(const std::string& socketPath,
                       const std::vector<std::pair<std::string, uint32_t>>& names,
                       const Pipe* connections = nullptr);

}  // namespace ipctest
