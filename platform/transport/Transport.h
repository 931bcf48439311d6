// Internals shared by the transport's parts: the daemon connection
// (ServiceManager.cpp), service connections (RemoteBinder.cpp) and the
// service host (ServiceHost.cpp). Not part of the platform interface.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "ConnectionRegistry.h"
#include "DaemonLink.h"
#include "Environment.h"
#include "Errors.h"
#include "IBinder.h"
#include "Protocol.h"
#include "RemoteBinder.h"
#include "StrongPointer.h"

namespace ipc::transport {

// Service connections served at once by one process. A newcomer displaces a
// waiting one; it is closed only when every one is running a handler.
constexpr size_t MAX_SERVICE_CONNECTIONS = 256;
// Request and reply bytes one service process holds for all its connections.
// Past it the waiting connections that hold the most are displaced; a
// request that still does not fit closes its connection.
constexpr size_t MAX_SERVICE_BUFFER_BYTES = 32u << 20;
// A connection quiet for this long frees the buffers kept from its last
// transaction, when they hold more than KEEP_SMALL_BUFFER_BYTES.
constexpr int KEEP_BUFFERS_MS = 1'000;
// Buffers up to this size stay for the life of the connection (256
// connections: 4 MiB at most, counted against MAX_SERVICE_BUFFER_BYTES).
// Freeing them takes a timer on every wait for a request, and arming one
// costs a small round trip 10 % of its time.
constexpr size_t KEEP_SMALL_BUFFER_BYTES = 16u << 10;
// A service thread whose connection ended waits this long for another.
constexpr int IDLE_THREAD_LINGER_MS = 2'000;
// Threads that wait on a connection of their own for its next request, so
// that a client calling again and again pays no hand-over. Other waiting
// connections hold no thread: one watcher thread polls them all and hands
// a connection to a thread once its next frame arrives.
constexpr size_t MAX_THREADS_WAITING_FOR_A_REQUEST = 16;
// New service connections a process takes from the daemon per second, and
// how many it takes at once after a quiet spell. Past that it leaves the
// daemon's INCOMING frames unread for a while: the daemon queues them,
// sharing its queue fairly between uids, so a CONNECT flood costs the
// service at most this many accepts a second.
constexpr int ACCEPT_RATE_PER_SECOND = 4'000;
constexpr int ACCEPT_BURST = 256;
// Once the accepts are spent, reading stops until this many are back, so
// a flood wakes the process a few hundred times a second, not per accept.
constexpr int ACCEPT_RESUME = 32;

// A point in time after which waiting stops.
class Deadline {
  public:
    explicit Deadline(int timeoutMs)
        : end_(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs)) {}
    // Milliseconds left, rounded up, never negative.
    int remainingMs() const;

  private:
    std::chrono::steady_clock::time_point end_;
};

// The reads below wait in a blocking recvmsg, bounded by the socket's
// SO_RCVTIMEO rather than by a poll before each read. *timeoutSetMs is the
// receive timeout last set on the socket (0 for none, as on a new socket);
// it is set again only when it must change. A null deadline waits for ever.
//
// They return OK; -ETIMEDOUT; -EPIPE at end of stream or on a reset; -EPROTO
// for a malformed frame or an fd-passing fault; any other receive error as
// its -errno.

// Waits for the next whole frame.
status_t readFrame(int fd, wire::FrameReader& reader, const Deadline& deadline, int* timeoutSetMs,
                   wire::Header* header, const uint8_t** payload);
// Waits for the next frame's header and consumes it; its payload, which
// must then be read with readPayload, stays in the stream.
status_t readHeader(int fd, wire::FrameReader& reader, const Deadline* deadline, int* timeoutSetMs,
                    wire::Header* header);
// Reads the next size bytes of the stream into out: the buffered ones, then
// straight from the socket.
status_t readPayload(int fd, wire::FrameReader& reader, const Deadline* deadline, int* timeoutSetMs,
                     uint8_t* out, size_t size);

// Takes (take true) or releases one of the transport's process-wide locks,
// for fork's handlers: a child must not inherit a lock held by a thread it
// does not have. Taken in this order before fork, released in the parent
// and the child after it. A child may use the platform at once (it makes
// its own daemon connection); proxies it inherited that another thread was
// calling at the fork must not be used in it: look the name up again.
void lockObjectTable(bool take);

// Counts the forks this process went through, so that a forked child can
// tell the connections it inherited (which its parent still uses) from its own.
uint32_t forkGeneration();
// getpid(), kept up to date across fork: glibc makes every getpid a system
// call, and the daemon connection checks its owner on each request.
pid_t processId();

// Bounds blocking sends (and a connect to a listener with a full backlog).
void setSendTimeout(int fd, int timeoutMs);

// This process's table of hosted objects, keyed by the handle the daemon
// knows them by. Objects stay in it for the life of the process.
uint32_t assignHandle(const sp<IBinder>& object);
sp<IBinder> lookupHandle(uint32_t handle);
bool hostsObjects();

// Takes ownership of the service end of a new service connection and serves
// it: on a thread once a request arrives, until it waits again.
void acceptIncoming(int fd);
// Milliseconds to wait before taking more INCOMING frames from the daemon:
// 0 while accepts are left for this second (ACCEPT_RATE_PER_SECOND).
int acceptPauseMs();

}  // namespace ipc::transport
