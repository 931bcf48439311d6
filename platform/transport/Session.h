// One service connection served by one thread at a time, which answers its
// transactions in order with the handler inline, so a slow call delays only
// its own client.
#pragma once

#include <cstddef>

#include "Workers.h"

namespace ipc::transport {

// A connection quiet for this long frees the buffers kept from its last
// transaction, when they hold more than KEEP_SMALL_BUFFER_BYTES.
constexpr int KEEP_BUFFERS_MS = 1'000;
// Buffers up to this size stay for the life of the connection (256
// connections: 4 MiB at most, counted against MAX_SERVICE_BUFFER_BYTES).
// Freeing them takes a timer on every wait for a request, and arming one
// costs a small round trip 10 % of its time.
constexpr size_t KEEP_SMALL_BUFFER_BYTES = 16u << 10;

// Serves the job's connection, whose request has begun to arrive, until it
// waits again (then parked) or ends (then removed and closed).
void serveJob(Job& job);

}  // namespace ipc::transport
