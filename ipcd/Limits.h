// Every limit and timeout of ipcd, with its default. docs/ipcd.md lists them.
#pragma once

#include <cstddef>

namespace ipcd {

// Connections open at once, over all peers (--max-connections).
constexpr size_t DEFAULT_MAX_CONNECTIONS = 4096;
// Connections open at once from one uid (--max-per-uid).
constexpr size_t DEFAULT_MAX_PER_UID = 1024;
// Upper bound accepted for either option.
constexpr size_t MAX_CONNECTIONS_OPTION = 1 << 20;

// Names one connection may hold; more answers -ENOSPC.
constexpr size_t MAX_NAMES_PER_CONNECTION = 4096;
// Names registered in total; more answers -ENOSPC.
constexpr size_t MAX_NAMES_TOTAL = 65536;

// Bytes waiting to be written to one peer; past it the peer is dropped.
constexpr size_t MAX_OUTPUT_QUEUE = 1 << 20;
// INCOMING fds waiting in one peer's output queue; a CONNECT past it has its
// fd closed, so a service that stops reading cannot pin the daemon's fds.
constexpr size_t MAX_QUEUED_FDS = 256;
// Output buffer capacity kept after the queue drains; a larger one is freed.
constexpr size_t OUTPUT_KEEP_CAPACITY = 1024;

// A frame begun but not completed within this time drops the peer
// (--partial-timeout-ms changes it, for tests).
constexpr int PARTIAL_FRAME_TIMEOUT_MS = 5000;
constexpr int MAX_PARTIAL_TIMEOUT_OPTION_MS = 3600 * 1000;

// epoll events taken per wake-up, and connections accepted per wake-up (so a
// connection storm cannot starve the peers already connected).
constexpr int MAX_EVENTS = 64;
constexpr int MAX_ACCEPTS_PER_WAKEUP = 64;

// One peer's turn: frames handled and reply bytes queued before the other
// ready peers are served. A peer that pipelines many requests (say a LIST
// for every page of a long enumeration) cannot hold up the rest for longer.
constexpr size_t MAX_FRAMES_PER_TURN = 64;
constexpr size_t MAX_REPLY_PER_TURN = 64 * 1024;

// Repeated log lines about refused connections: at most one per interval.
constexpr int REFUSAL_LOG_INTERVAL_MS = 1000;

// Start-up and shutdown wait at most this long for the socket's lock file.
constexpr int LOCK_TIMEOUT_MS = 5000;

}  // namespace ipcd
