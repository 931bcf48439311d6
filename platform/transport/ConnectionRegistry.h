// The service connections of the proxies alive in this process, one per
// node, and the idle ones kept open for a while.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "ServiceConnection.h"
#include "ThreadSafety.h"

namespace ipc::transport {

// Idle service connections a client keeps open, one per service process,
// least recently used closed first.
constexpr size_t MAX_IDLE_SERVICE_CONNECTIONS = 64;

// Node to connection. A connection lives while a proxy uses it; the most
// recently used ones stay open while idle, so that a client visiting the
// services of several processes in turn (a listing) opens one connection
// per process, not one per switch between them.
//
// Lock order: the daemon link's lock, then this one (proxies are made
// under the former). A connection closes outside this lock.
class ConnectionRegistry {
  public:
    static ConnectionRegistry& instance();

    // The connection to a node, made unless there is one; the caller
    // counts as one of its users until it calls release.
    std::shared_ptr<ServiceConnection> acquire(uint64_t generation, uint64_t node) EXCLUDES(mutex_);
    // Ends one use; a connection that has no users left becomes idle.
    void release(const ServiceConnection& connection) EXCLUDES(mutex_);
    // Closes every idle connection.
    void dropIdle() EXCLUDES(mutex_);

    // For fork's handlers only.
    void forkLock() ACQUIRE(mutex_) { mutex_.lock(); }
    void forkUnlock() RELEASE(mutex_) { mutex_.unlock(); }

  private:
    using Key = std::pair<uint64_t, uint64_t>;  // daemon link generation, node
    struct Entry {
        std::shared_ptr<ServiceConnection> connection;
        size_t users = 0;
        // Its place among the idle ones, while it has no users.
        std::optional<std::list<Key>::iterator> idleEntry;
    };

    TimedMutex mutex_;
    std::map<Key, Entry> entries_ GUARDED_BY(mutex_);
    // Connections no proxy uses, most recently used first.
    std::list<Key> idle_ GUARDED_BY(mutex_);
    uint64_t latestGeneration_ GUARDED_BY(mutex_) = 0;
};

// Closes the service connections no proxy uses (see resetForTesting).
void dropIdleConnections();

// Takes (take true) or releases the registry's lock, for fork's handlers.
void lockProxyRegistry(bool take);

}  // namespace ipc::transport
