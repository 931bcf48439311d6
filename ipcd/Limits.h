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

// Names one connection may WATCH (watching every name counts none); more
// answers -ENOSPC. What the watches take is counted as held bytes
// (WATCH_HELD_BYTES a name besides its bytes), so they stay under the
// memory ceilings below.
constexpr size_t MAX_WATCHES_PER_CONNECTION = 64;
constexpr size_t WATCH_HELD_BYTES = 96;

// Bytes waiting to be written to one peer; past it the peer is dropped.
constexpr size_t MAX_OUTPUT_QUEUE = 1 << 20;
// INCOMING fds waiting in one peer's output queue, so a service that stops
// reading cannot pin the daemon's fds. Past it a CONNECT from a uid holding
// fewer of them than another uid displaces that uid's newest one; otherwise
// its own fd is closed. Either way the client whose fd is closed sees end of
// stream.
constexpr size_t MAX_QUEUED_FDS = 256;
// Output buffer capacity kept after the queue drains; a larger one is freed.
constexpr size_t OUTPUT_KEEP_CAPACITY = 1024;

// Bytes ipcd holds for its peers (output queues and read buffers, as
// allocated), over all peers and for the peers of one uid. Past either, the
// peer holding the most (of that uid) is dropped, until back under it: one
// uid's connections that never read cannot take the daemon's memory.
// They sit below the ceilings on peak resident memory that follow by what
// the allocator and each connection's bookkeeping add: under bursts of 1,
// 4 and 8 uids of 1000 peers each, up to 1.15 times the bytes held plus
// 2.5 MiB for the connections themselves.
constexpr size_t MAX_HELD_BYTES = 44u << 20;
constexpr size_t MAX_HELD_BYTES_PER_UID = 10u << 20;
// ipcd's peak resident memory (VmHWM) above its idle level, with peers of
// any number of uids and with those of one uid alone (docs/ipcd.md).
constexpr size_t PEAK_MEMORY_CEILING = 64u << 20;
constexpr size_t PEAK_MEMORY_CEILING_PER_UID = 16u << 20;
// Freed peer memory after which ipcd, once idle, gives free heap pages back
// to the system, so an attack leaves no resident memory behind.
constexpr size_t TRIM_AFTER_FREEING = 1u << 20;

// File descriptors kept free for the connected peers: one round reads from
// at most MAX_EVENTS peers, each read taking at most 4 fds (Frame.h). A
// newcomer that would eat into them is refused (REFUSED, -EMFILE), so the
// kernel never has to truncate a registered service's CONNECT for want of an
// fd. INCOMING fds waiting to be sent may use half of them; past that a
// CONNECT's fd is closed. With a small fd limit, a quarter of it.
constexpr size_t FD_HEADROOM = 256 * 4 + 16;

// A frame begun but not completed within this time drops the peer
// (--partial-timeout-ms changes it, for tests).
constexpr int PARTIAL_FRAME_TIMEOUT_MS = 5000;
constexpr int MAX_PARTIAL_TIMEOUT_OPTION_MS = 3600 * 1000;

// epoll events taken per wake-up, and connections accepted per wake-up (so a
// connection storm cannot starve the peers already connected). Both are
// cheap: an event only reads, the requests read wait for the peer's turn;
// a newcomer is accepted and read within a few rounds even when thousands
// connect at once.
constexpr int MAX_EVENTS = 256;
constexpr int MAX_ACCEPTS_PER_WAKEUP = 256;

// One peer's turn: frames handled and reply bytes queued before the other
// ready peers are served. A peer that pipelines many requests (say a LIST
// for every page of a long enumeration) cannot hold up the rest for longer.
constexpr size_t MAX_FRAMES_PER_TURN = 64;
constexpr size_t MAX_REPLY_PER_TURN = 64 * 1024;
// Turns per round, taken by uid in rotation (one peer of each uid with
// requests waiting, then the next of each): thousands of pipelining peers
// of a few uids cannot make a round long, nor make another uid's caller
// wait behind all of theirs.
constexpr size_t MAX_TURNS_PER_ROUND = 64;

// Repeated log lines about refused connections: at most one per interval.
constexpr int REFUSAL_LOG_INTERVAL_MS = 1000;

// Start-up and shutdown wait at most this long for the socket's lock file.
constexpr int LOCK_TIMEOUT_MS = 5000;

}  // namespace ipcd
