// A daemon connection of its own for tools that look at the registry rather
// than use it: who owns each name, notices when names come and go, and taps
// on the transactions a service process receives.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Errors.h"

namespace ipc {

// One registered name and what ipcd knows of the process that holds it.
struct ServiceOwner {
    std::string name;  // UTF-8
    uint64_t node = 0;
    uint32_t handle = 0;
    // 0 when ipcd cannot vouch for it: the owner has exited (its pidfd says
    // so), even if another process now has the number.
    pid_t pid = 0;
    uid_t uid = 0;
    bool tappable = false;           // its library takes taps (monitor, capture)
    int64_t registeredNs = 0;        // CLOCK_REALTIME when the name was registered
    uint64_t connectionsHanded = 0;  // service connections ipcd handed the node
};

// A name that was registered (Added) or freed (Removed) after watch().
struct NameEvent {
    enum class Kind { Added, Removed };
    Kind kind = Kind::Added;
    std::string name;  // UTF-8
    uint64_t node = 0;
    uint32_t handle = 0;
};

class Observer {
  public:
    // Connects to the daemon found as defaultServiceManager() finds it.
    // -ENOENT, -ECONNREFUSED, -EPERM, ... as connecting does.
    static status_t open(std::unique_ptr<Observer>* out);
    virtual ~Observer() = default;

    // Every registered name with its owner, sorted as the registry sorts.
    virtual status_t owners(std::vector<ServiceOwner>* out) = 0;
    // Asks for notices about name, or about every name when name is empty.
    // Watches add up. -EINVAL for a bad name, -ENOSPC past the daemon's limit.
    virtual status_t watch(const std::string& name) = 0;
    // Asks the service process behind node for a tap: *fd receives a socket
    // on which the process sends one record per transaction (TapRecord.h),
    // each parcel cut to maxBytes. -EPERM when this uid may not monitor,
    // -ENOENT when the node is gone, -EOPNOTSUPP when its library takes no
    // taps, -EINVAL when maxBytes is over MAX_TAP_BYTES.
    virtual status_t tap(uint64_t node, uint32_t maxBytes, int* fd) = 0;
    // To poll for POLLIN: readable while a notice is queued (one may have
    // come with a reply) or the daemon connection has something to read.
    virtual int fd() const = 0;
    // The next notice, waiting up to timeoutMs (-1: no limit, 0: only one
    // already here). -ETIMEDOUT when none came, -EPIPE when the daemon has
    // gone.
    virtual status_t nextEvent(NameEvent* event, int timeoutMs) = 0;
};

}  // namespace ipc
