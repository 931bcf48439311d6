// The daemon connection: one per process, shared by every thread under one
// lock. Requests are answered in order, so a request is: send, then read
// until the reply with its serial, handling any frame pushed in between
// (INCOMING to the service host, TAP to the taps, a name's REMOVED).
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Environment.h"
#include "Errors.h"
#include "Frame.h"
#include "IBinder.h"
#include "ServiceManager.h"
#include "ThreadSafety.h"
#include "UniqueFd.h"

namespace ipc::transport {

// How often serveForever looks at its stop flag and retries a lost daemon.
constexpr int SERVE_TICK_MS = 100;

// A name this process registered, kept to register it again when the
// daemon comes back. active: the daemon accepted the latest REGISTER.
// freed: refused, and a REMOVED of it came since; it is asked for again.
struct Registration {
    std::string name;
    uint32_t handle;
    bool active;
    bool freed;
};

// Where a listed name lives, as its LIST entry gave it.
struct Listed {
    uint64_t node;
    uint32_t handle;
};

// The daemon connection and what this process knows through it. Its state
// is private and guarded by one lock; every public operation takes it.
//
// One connection carries every request in order, so a request holds the
// lock for its whole round trip. Waiting for it is bounded by the
// transaction timeout: N threads facing a hung daemon each give up after
// at most twice the timeout, not N times it.
//
// Lock order: this lock, then the service host's, the connection
// registry's and the object table's own locks (INCOMING frames are handed
// to the service host under it), never the other way round.
class DaemonLink {
  public:
    using Clock = std::chrono::steady_clock;

    // Connects unless connected, first noticing a connection the daemon
    // has closed; why not when that fails.
    status_t connect() EXCLUDES(mutex_);
    sp<IBinder> lookup(const std::string& utf8) EXCLUDES(mutex_);
    status_t registerName(const std::string& utf8, uint32_t handle) EXCLUDES(mutex_);
    // Every registered name, or nothing when any page fails.
    Vector<String16> enumerate() EXCLUDES(mutex_);
    status_t openServiceConnection(uint64_t generation, uint64_t node, int* fd) EXCLUDES(mutex_);
    void reset() EXCLUDES(mutex_);

    // One turn of serveForever: reconnects when it is time, handles
    // buffered pushed frames and asks again for refused names that were
    // freed. Returns the connection to wait on, or -1.
    int serveTurn(Clock::time_point* nextAttempt) EXCLUDES(mutex_);
    // Reads what the daemon pushed on fd, unless the connection was
    // replaced, and asks again for refused names that were freed.
    void drainIfCurrent(int fd) EXCLUDES(mutex_);

    // For fork's handlers only.
    void forkLock() ACQUIRE(mutex_) { mutex_.lock(); }
    void forkUnlock() RELEASE(mutex_) { mutex_.unlock(); }

  private:
    // Takes the lock within the transaction timeout; false when it could not.
    bool tryLock() TRY_ACQUIRE(true, mutex_) {
        return mutex_.tryLockFor(std::chrono::milliseconds(transactionTimeoutMs()));
    }
    bool ownedLocked() const REQUIRES(mutex_);
    status_t ensureConnectedLocked() REQUIRES(mutex_);
    // Makes sure there is a connection of this process's own. A process that
    // hosts services also handles what the daemon pushed and so notices a
    // connection the daemon has closed. One that hosts nothing gets nothing
    // pushed and skips that (a poll per request): a closed connection shows
    // when the request cannot be sent, and requestLocked connects again.
    // checkAlive looks for a closed connection in any case.
    status_t readyLocked(bool checkAlive = false) REQUIRES(mutex_);
    void dropLocked() REQUIRES(mutex_);
    // Sends a request and waits for its reply; OK with the reply's status
    // and payload, else the connection is dropped and the failure returned.
    // A request the daemon could not have seen, because the connection was
    // closed before it was sent, goes once more on a new connection when
    // mayReconnect.
    status_t requestLocked(uint16_t kind, const iovec* payload, int count, int32_t* replyStatus,
                           std::vector<uint8_t>* replyPayload, bool mayReconnect = true)
        REQUIRES(mutex_);
    status_t registerLocked(const std::string& name, uint32_t handle, int32_t* replyStatus,
                            bool mayReconnect) REQUIRES(mutex_);
    // Registers a name of this process on a new connection. One another
    // process holds (-EEXIST) is watched, so that its REMOVED brings the
    // next REGISTER: no polling while it is held. Fails only when the
    // connection does.
    status_t reclaimLocked(Registration& registration) REQUIRES(mutex_);
    // WATCH of one name; of every name once the daemon's watches per
    // connection are used up.
    status_t watchLocked(const std::string& name) REQUIRES(mutex_);
    // Asks again for the refused names of this process that were freed.
    // Not from within a request: a REMOVED read along with a reply only
    // marks its name.
    void reregisterFreedLocked() REQUIRES(mutex_);
    // The listed entry of a name, if the latest enumeration is recent enough.
    const Listed* findListedLocked(const std::string& name) const REQUIRES(mutex_);
    // Handles frames the daemon pushed and that were already read.
    void processBufferedLocked() REQUIRES(mutex_);
    // Reads and handles whatever the daemon pushed, without blocking.
    void drainLocked() REQUIRES(mutex_);
    // One frame the daemon pushed: INCOMING to the service host, TAP to the
    // taps, REMOVED of a refused name marks it freed. False for a malformed
    // one or another kind: the connection is then dropped.
    bool takePushedLocked(const wire::Header& header, const uint8_t* payload) REQUIRES(mutex_);
    uint32_t nextSerialLocked() REQUIRES(mutex_) {
        if (++lastSerial_ == 0) ++lastSerial_;
        return lastSerial_;
    }

    TimedMutex mutex_;
    UniqueFd fd_ GUARDED_BY(mutex_);
    // The process that connected: a forked child must not share the
    // parent's connection, so it makes its own.
    pid_t owner_ GUARDED_BY(mutex_) = 0;
    // Counts connections made, so a node id from an earlier daemon (ids
    // restart with the daemon) is never used on a later one.
    uint64_t generation_ GUARDED_BY(mutex_) = 0;
    std::optional<wire::FrameReader> reader_ GUARDED_BY(mutex_);
    int timeoutSetMs_ GUARDED_BY(mutex_) = 0;  // SO_RCVTIMEO on fd_
    uint32_t lastSerial_ GUARDED_BY(mutex_) = 0;
    std::vector<Registration> registrations_ GUARDED_BY(mutex_);
    // Some registration is freed (see reregisterFreedLocked).
    bool freedPending_ GUARDED_BY(mutex_) = false;
    // This connection watches every name (WATCH with no name).
    bool watchingAll_ GUARDED_BY(mutex_) = false;
    // The entries of the latest enumeration on this connection, and when it
    // began. Any other request, and losing the connection, empties it.
    std::unordered_map<std::string, Listed> listed_ GUARDED_BY(mutex_);
    Clock::time_point listedAt_ GUARDED_BY(mutex_);
    Clock::duration listedFor_ GUARDED_BY(mutex_){};
};

// The process's one daemon link. Never destroyed: connection threads may
// still use it while the process exits.
DaemonLink& daemonLink();

// Opens a service connection to a node: sends CONNECT with one end of a
// new socket pair over the daemon connection and returns the other end.
// Fails with -EPIPE unless the daemon connection that reported the node
// (identified by its generation) is still the current one.
status_t openServiceConnection(uint64_t generation, uint64_t node, int* fd);

// Takes (take true) or releases the daemon link's lock, for fork's handlers.
void lockDaemonLink(bool take);

}  // namespace ipc::transport
