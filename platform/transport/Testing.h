// Hooks for the transport's own tests. Not part of the platform interface.
#pragma once

#include "Errors.h"

namespace ipc::transport {

// Forgets the daemon connection (closing the idle service connections made
// through it), this process's registrations and the timeout
// read from the environment, so the next use finds the daemon (and reads
// IPCD_SOCKET and IPCD_TIMEOUT_MS) afresh. Proxies made before stay bound to
// the old daemon connection and cannot open new service connections.
void resetForTesting();

// Connects to the daemon unless connected already; the status a caller of
// defaultServiceManager() would have been refused with.
status_t connectForTesting();

}  // namespace ipc::transport
