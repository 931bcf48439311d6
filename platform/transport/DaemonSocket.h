// Opening a daemon connection: the socket the environment names, connected
// within the transaction timeout, and the HELLO that tells whether ipcd
// serves it. The process's daemon link and every observer open theirs here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Errors.h"
#include "Frame.h"
#include "Receive.h"
#include "UniqueFd.h"

namespace ipc::transport {

// Most names one walk of the registry's pages (LIST, OWNERS) collects, so a
// daemon that pages forever cannot exhaust memory.
constexpr size_t MAX_ENUMERATED_NAMES = 1u << 20;

// A connected socket to the daemon, its sends bounded by the transaction
// timeout. -ENOENT (no path, or nothing at it), -EPERM (an untrusted
// directory), -ENAMETOOLONG, or connect's errno.
status_t connectDaemonSocket(UniqueFd* out);

// Sends HELLO with serial and features (none: an empty payload, as the
// oldest daemons expect) and reads the first frame, waiting as wait says:
// OK when the daemon serves the connection, REFUSED's status when it does
// not (-ENOSPC at a connection limit, -EMFILE when it has no fd to spare),
// -EPROTO for any other frame, or why the read failed.
status_t greetDaemon(int fd, wire::FrameReader& reader, const ReceiveWait& wait, uint32_t serial,
                     uint32_t features);

}  // namespace ipc::transport
