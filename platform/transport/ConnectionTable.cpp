#include "ConnectionTable.h"

#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "Trim.h"
#include "Workers.h"

namespace ipc::transport {

namespace {

using Clock = std::chrono::steady_clock;

// Freed buffers go back to the system once this much has been freed.
constexpr size_t TRIM_AFTER_BYTES = 1u << 20;

// The watcher: waits on every parked connection at once.
void* watch(void* handed) {
    const int epollFd = *static_cast<int*>(handed);
    delete static_cast<int*>(handed);
    constexpr int BATCH = 64;
    epoll_event events[BATCH];
    while (true) {
        int ready = epoll_wait(epollFd, events, BATCH, -1);
        if (ready < 0 && errno != EINTR) return nullptr;
        for (int i = 0; i < ready; ++i) connectionTable().woken(events[i].data.u64);
    }
}

void closePidfd(const Connection& connection) {
    if (connection.caller.pidfd >= 0) close(connection.caller.pidfd);
}

ConnectionTable*& instance() {
    static ConnectionTable* table = new ConnectionTable;
    return table;
}

}  // namespace

bool hasPendingInput(int fd) {
    int pending = 0;
    return ioctl(fd, FIONREAD, &pending) == 0 && pending > 0;
}

ConnectionTable& connectionTable() {
    return *instance();
}

void lockConnectionTable(bool take) NO_THREAD_SAFETY_ANALYSIS {
    if (take) {
        connectionTable().mutex_.lock();
    } else {
        connectionTable().mutex_.unlock();
    }
}

void renewConnectionTableInChild() NO_THREAD_SAFETY_ANALYSIS {
    // Locked by the fork's prepare handler until now, so whole; no other
    // thread is left to touch it. The parent serves these connections; the
    // child's copies of their fds would only keep the parent's clients from
    // seeing them end. The inherited table is left behind: its waits name
    // threads the child lacks.
    ConnectionTable* inherited = instance();
    for (const Connection& connection : inherited->entries_) {
        close(connection.fd);
        closePidfd(connection);
    }
    if (inherited->epollFd_ >= 0) close(inherited->epollFd_);
    instance() = new ConnectionTable;
}

bool ConnectionTable::admit(int fd, const Caller& caller, Entry* entry) {
    MutexLock lock(mutex_);
    // Started with the first connection, so that it is there, and
    // counted, before anything must wait on it.
    watcherLocked();
    if (live_ >= MAX_SERVICE_CONNECTIONS && !evictLongestWaiting()) return false;
    ++live_;
    ++perUid_[caller.uid];
    entries_.push_front(Connection{fd, caller, ++lastId_});
    *entry = entries_.begin();
    return true;
}

bool ConnectionTable::park(Entry entry) {
    MutexLock lock(mutex_);
    int epollFd = watcherLocked();
    if (entry->evicted || epollFd < 0) return false;
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    event.data.u64 = entry->id;
    if (epoll_ctl(epollFd, EPOLL_CTL_ADD, entry->fd, &event) != 0) return false;
    entry->parked = true;
    parked_[entry->id] = entry;
    return true;
}

void ConnectionTable::woken(uint64_t id) {
    MutexLock lock(mutex_);
    auto found = parked_.find(id);
    if (found == parked_.end()) return;  // evicted meanwhile
    Entry entry = found->second;
    if (!hasPendingInput(entry->fd)) {
        dropParked(entry);
        return;
    }
    unpark(entry);
    Job job{UniqueFd(entry->fd), entry, entry->caller};
    lock.unlock();
    // Unserved, the entry goes before the fd (with job) closes.
    if (!runJob(job)) remove(entry);
}

bool ConnectionTable::startWaiting() {
    MutexLock lock(mutex_);
    if (waitingThreads_ >= MAX_THREADS_WAITING_FOR_A_REQUEST) return false;
    ++waitingThreads_;
    return true;
}

void ConnectionTable::stopWaiting() {
    MutexLock lock(mutex_);
    --waitingThreads_;
}

bool ConnectionTable::enter(Entry entry, ConnectionState state) {
    MutexLock lock(mutex_);
    if (entry->evicted) return false;
    if (state != ConnectionState::Running) entry->since = Clock::now();
    entry->state = state;
    return true;
}

bool ConnectionTable::hold(Entry entry, size_t bytes, bool force, const Deadline& deadline) {
    MutexLock lock(mutex_);
    while (!entry->evicted) {
        if (force || heldBytes_ + bytes <= MAX_SERVICE_BUFFER_BYTES) {
            entry->heldBytes += bytes;
            heldBytes_ += bytes;
            return true;
        }
        // Bytes of displaced connections are counted until their
        // threads have freed them.
        if (heldBytes_ - leavingBytes_ + bytes > MAX_SERVICE_BUFFER_BYTES && evictHeaviest(entry)) {
            continue;
        }
        if (leavingBytes_ == 0 ||
            !lock.waitUntil(bytesFreed_,
                            Clock::now() + std::chrono::milliseconds(deadline.remainingMs()))) {
            return false;
        }
    }
    return false;
}

void ConnectionTable::releaseBytes(Entry entry) {
    MutexLock lock(mutex_);
    forget(*entry);
    bool trim = trimDue(TRIM_AFTER_BYTES);
    lock.unlock();
    if (trim) trimAllocator();
}

void ConnectionTable::remove(Entry entry) {
    MutexLock lock(mutex_);
    if (!entry->evicted) release(*entry);
    forget(*entry);
    closePidfd(*entry);
    entries_.erase(entry);
    bool trim = trimDue(TRIM_AFTER_BYTES);
    lock.unlock();
    if (trim) trimAllocator();
}

void ConnectionTable::trimIfFreed() {
    MutexLock lock(mutex_);
    bool trim = freedSinceTrim_ != 0 && trimDue(0);
    lock.unlock();
    if (trim) trimAllocator();
}

void ConnectionTable::forget(Connection& connection) {
    heldBytes_ -= connection.heldBytes;
    if (connection.evicted) leavingBytes_ -= connection.heldBytes;
    freedSinceTrim_ += connection.heldBytes;
    if (connection.heldBytes != 0) bytesFreed_.notify_all();
    connection.heldBytes = 0;
}

// The allocator keeps freed memory for reuse; after a burst of big parcels
// (an attack, say) that would leave the process at its peak for good, so
// once little is held it goes back.
bool ConnectionTable::trimDue(size_t enough) {
    if (freedSinceTrim_ < enough || heldBytes_ > MAX_SERVICE_BUFFER_BYTES / 8) return false;
    freedSinceTrim_ = 0;
    return true;
}

void ConnectionTable::release(const Connection& connection) {
    --live_;
    if (--perUid_[connection.caller.uid] == 0) perUid_.erase(connection.caller.uid);
}

// The watcher's epoll set, made with its thread on first use.
int ConnectionTable::watcherLocked() {
    if (epollFd_ >= 0) return epollFd_;
    epollFd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epollFd_ < 0) return -1;
    pthread_attr_t attributes;
    pthread_t thread;
    bool started = pthread_attr_init(&attributes) == 0;
    if (started) {
        pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
        // The watcher owns the copy of the number it is handed.
        auto* handed = new int(epollFd_);
        started = pthread_create(&thread, &attributes, &watch, handed) == 0;
        if (!started) delete handed;
        pthread_attr_destroy(&attributes);
    }
    if (!started) {
        close(epollFd_);
        epollFd_ = -1;
    }
    return epollFd_;
}

void ConnectionTable::unpark(Entry entry) {
    parked_.erase(entry->id);
    // Closing our fd would not take it out of the set while the client
    // holds a copy of it.
    epoll_ctl(epollFd_, EPOLL_CTL_DEL, entry->fd, nullptr);
    entry->parked = false;
}

// Ends a parked connection: no thread knows it.
void ConnectionTable::dropParked(Entry entry) {
    unpark(entry);
    if (!entry->evicted) release(*entry);
    close(entry->fd);
    closePidfd(*entry);
    entries_.erase(entry);
}

// A connection waiting for its client. One waiting with a request already
// in its socket is about to be served: closing it would fail a request sent
// in good faith.
bool ConnectionTable::displaceable(const Connection& candidate) {
    if (candidate.evicted || candidate.state == ConnectionState::Running) return false;
    return candidate.state != ConnectionState::Waiting || !hasPendingInput(candidate.fd);
}

void ConnectionTable::evict(Entry victimEntry) {
    if (victimEntry->parked) {
        dropParked(victimEntry);
        return;
    }
    Connection& victim = *victimEntry;
    victim.evicted = true;
    release(victim);
    leavingBytes_ += victim.heldBytes;
    // A victim waiting for room in hold() must learn it is gone.
    bytesFreed_.notify_all();
    // Wakes its thread from its poll; the client sees the stream end. The
    // thread, not this one, closes the fd, so it cannot be reused while the
    // entry still names it.
    shutdown(victim.fd, SHUT_RDWR);
}

// The socket of a waiting connection is asked for pending input only once
// it is the chosen victim: asking all 256 on every newcomer made a CONNECT
// flood cost the service a CPU.
bool ConnectionTable::evictLongestWaiting() {
    std::vector<const Connection*> spared;
    while (true) {
        std::optional<Entry> victim;
        size_t victimShare = 0;
        for (Entry candidate = entries_.begin(); candidate != entries_.end(); ++candidate) {
            if (candidate->evicted || candidate->state == ConnectionState::Running ||
                std::find(spared.begin(), spared.end(), &*candidate) != spared.end()) {
                continue;
            }
            size_t share = perUid_[candidate->caller.uid];
            if (!victim || share > victimShare ||
                (share == victimShare && candidate->since < (*victim)->since)) {
                victim = candidate;
                victimShare = share;
            }
        }
        if (!victim) return false;
        if (displaceable(**victim)) {
            evict(*victim);
            return true;
        }
        spared.push_back(&**victim);
    }
}

bool ConnectionTable::evictHeaviest(Entry keep) {
    std::optional<Entry> victim;
    for (Entry candidate = entries_.begin(); candidate != entries_.end(); ++candidate) {
        if (candidate == keep || candidate->heldBytes == 0 || !displaceable(*candidate)) {
            continue;
        }
        if (!victim || candidate->heldBytes > (*victim)->heldBytes ||
            (candidate->heldBytes == (*victim)->heldBytes && candidate->since < (*victim)->since)) {
            victim = candidate;
        }
    }
    if (!victim) return false;
    evict(*victim);
    return true;
}

}  // namespace ipc::transport
