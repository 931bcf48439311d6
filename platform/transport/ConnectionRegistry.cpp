#include "ConnectionRegistry.h"

#include <vector>

namespace ipc::transport {

ConnectionRegistry& ConnectionRegistry::instance() {
    // Never destroyed: connection threads may still use it while the process exits.
    static ConnectionRegistry* registry = new ConnectionRegistry;
    return *registry;
}

std::shared_ptr<ServiceConnection> ConnectionRegistry::acquire(uint64_t generation, uint64_t node) {
    // Declared before the lock, so they close after it is released.
    std::vector<std::shared_ptr<ServiceConnection>> stale;
    LockHold lock(mutex_);
    // Idle connections made through an earlier daemon connection can never
    // be used again (their nodes' ids meant something to that one only).
    if (generation > latestGeneration_) {
        latestGeneration_ = generation;
        for (auto it = idle_.begin(); it != idle_.end();) {
            if (it->first >= generation) {
                ++it;
                continue;
            }
            auto found = entries_.find(*it);
            stale.push_back(std::move(found->second.connection));
            entries_.erase(found);
            it = idle_.erase(it);
        }
    }
    Entry& entry = entries_[{generation, node}];
    if (!entry.connection) entry.connection = std::make_shared<ServiceConnection>(generation, node);
    if (entry.idleEntry) {
        idle_.erase(*entry.idleEntry);
        entry.idleEntry.reset();
    }
    ++entry.users;
    return entry.connection;
}  // the lock goes first, then the stale connections close

void ConnectionRegistry::release(const ServiceConnection& connection) {
    std::shared_ptr<ServiceConnection> evicted;
    LockHold lock(mutex_);
    Entry& entry = entries_.at(connection.key());
    if (--entry.users != 0) return;
    idle_.push_front(connection.key());
    entry.idleEntry = idle_.begin();
    if (idle_.size() <= MAX_IDLE_SERVICE_CONNECTIONS) return;
    auto oldest = entries_.find(idle_.back());
    idle_.pop_back();
    evicted = std::move(oldest->second.connection);
    entries_.erase(oldest);
}  // the lock goes first, then the evicted connection closes

void ConnectionRegistry::dropIdle() {
    std::vector<std::shared_ptr<ServiceConnection>> dropped;
    LockHold lock(mutex_);
    for (const Key& key : idle_) {
        auto found = entries_.find(key);
        dropped.push_back(std::move(found->second.connection));
        entries_.erase(found);
    }
    idle_.clear();
}

void dropIdleConnections() {
    ConnectionRegistry::instance().dropIdle();
}

// Taken before fork and released after it, in separate calls.
void lockProxyRegistry(bool take) NO_THREAD_SAFETY_ANALYSIS {
    if (take) {
        ConnectionRegistry::instance().forkLock();
    } else {
        ConnectionRegistry::instance().forkUnlock();
    }
}

}  // namespace ipc::transport
