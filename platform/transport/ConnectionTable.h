// The connections this process serves, and the limits that share them
// fairly. Connections and the bytes of requests and replies are bounded
// resources shared by every client of the process, so none may be held for
// nothing:
// - when the table is full a newcomer displaces a connection that is waiting
//   (idle, stalled mid-frame or with a reply not taken), never one whose
//   request has been read and not yet answered. The victim is the
//   longest-waiting connection of the uid holding the most, so a peer that
//   hoards connections loses its own;
// - when the bytes held for requests and replies would pass their ceiling,
//   the connections holding the most that are waiting are displaced first;
// - a connection waiting for its next request holds no thread, except for
//   a few (MAX_THREADS_WAITING_FOR_A_REQUEST) that keep a busy client's
//   round trips free of a hand-over. The rest wait in one epoll set, and
//   one whose client ends with nothing sent is closed there: a flood of
//   idle or half-closed connections costs no thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>

#include "Caller.h"
#include "Receive.h"
#include "Taps.h"
#include "ThreadSafety.h"

namespace ipc::transport {

// Service connections served at once by one process. A newcomer displaces a
// waiting one; it is closed only when every one is running a handler.
constexpr size_t MAX_SERVICE_CONNECTIONS = 256;
// Request and reply bytes one service process holds for all its connections.
// Past it the waiting connections that hold the most are displaced; a
// request that still does not fit closes its connection.
constexpr size_t MAX_SERVICE_BUFFER_BYTES = 32u << 20;
// Threads that wait on a connection of their own for its next request, so
// that a client calling again and again pays no hand-over. Other waiting
// connections hold no thread: one watcher thread polls them all and hands
// a connection to a thread once its next frame arrives.
constexpr size_t MAX_THREADS_WAITING_FOR_A_REQUEST = 16;

// Waiting: between frames, nothing of the next one read. Receiving: a frame
// begun. Running: a whole request read, its handler not yet answered.
// Replying: the reply partly sent. Only Running is never displaced.
enum class ConnectionState { Waiting, Receiving, Running, Replying };

struct Connection {
    int fd;
    // Its pidfd, when not -1, is the table's: closed with the connection.
    Caller caller;
    // Its key in the watcher's epoll set while parked.
    uint64_t id;
    ConnectionState state = ConnectionState::Waiting;
    // Waiting in the watcher's epoll set with no thread: the table owns fd.
    bool parked = false;
    // When the connection last began to wait, to receive or to reply.
    std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
    // Request and reply bytes this connection holds, counted against
    // MAX_SERVICE_BUFFER_BYTES.
    size_t heldBytes = 0;
    // Displaced: its thread ends without serving more.
    bool evicted = false;
    // The caller's command name for tap records, read on the first record:
    // touched only by the thread serving the connection.
    bool commRead = false;
    char comm[TAP_COMM_SIZE] = {};
};

using Entry = std::list<Connection>::iterator;

// Whether fd has bytes waiting to be read.
bool hasPendingInput(int fd);

// An entry lives as long as a thread serves it or the watcher holds it
// parked; an evicted one no longer counts against the limits. The table
// hands a parked connection whose request arrives to the worker pool.
class ConnectionTable {
  public:
    // Counts a new connection, displacing a waiting one when the table is
    // full. False when every live connection is running a handler; the
    // caller's pidfd is then still the caller's to close.
    bool admit(int fd, const Caller& caller, Entry* entry) EXCLUDES(mutex_);
    // Leaves a waiting connection to the watcher, which owns its fd from
    // now on. False when it was evicted or cannot be watched: its thread
    // then ends it.
    bool park(Entry entry) EXCLUDES(mutex_);
    // The watcher saw parked connection id stir: a request goes to a
    // thread; an end with nothing to serve is closed here, threadless.
    void woken(uint64_t id) EXCLUDES(mutex_);
    // A thread may wait on its own connection for the next request while
    // fewer than MAX_THREADS_WAITING_FOR_A_REQUEST do; it then calls
    // stopWaiting once the wait is over.
    bool startWaiting() EXCLUDES(mutex_);
    void stopWaiting() EXCLUDES(mutex_);
    // Moves a connection on to state; false when it has been evicted, in
    // which case its thread must stop.
    bool enter(Entry entry, ConnectionState state) EXCLUDES(mutex_);
    // Counts bytes more held by entry. While the total would pass the
    // ceiling, the heaviest waiting connections are displaced and their
    // buffers waited for until the deadline. Without room, a request (force
    // false) is refused; a reply, which exists already, is counted anyway.
    // False when entry was evicted or refused.
    bool hold(Entry entry, size_t bytes, bool force, const Deadline& deadline) EXCLUDES(mutex_);
    // Forgets the bytes entry held; its buffers have been freed.
    void releaseBytes(Entry entry) EXCLUDES(mutex_);
    // After the connection's buffers have been freed.
    void remove(Entry entry) EXCLUDES(mutex_);
    // When a thread leaves: the memory its connections freed goes back.
    void trimIfFreed() EXCLUDES(mutex_);

  private:
    friend void lockConnectionTable(bool take);
    friend void renewConnectionTableInChild();

    void forget(Connection& connection) REQUIRES(mutex_);
    // Whether freed memory is due back to the system: once enough has been
    // freed since the last time and little is held.
    bool trimDue(size_t enough) REQUIRES(mutex_);
    void release(const Connection& connection) REQUIRES(mutex_);
    int watcherLocked() REQUIRES(mutex_);
    void unpark(Entry entry) REQUIRES(mutex_);
    void dropParked(Entry entry) REQUIRES(mutex_);
    static bool displaceable(const Connection& candidate);
    void evict(Entry victim) REQUIRES(mutex_);
    bool evictLongestWaiting() REQUIRES(mutex_);
    bool evictHeaviest(Entry keep) REQUIRES(mutex_);

    Mutex mutex_;
    std::list<Connection> entries_ GUARDED_BY(mutex_);
    size_t live_ GUARDED_BY(mutex_) = 0;
    // Bytes held by all connections, and by the displaced ones among them.
    size_t heldBytes_ GUARDED_BY(mutex_) = 0;
    size_t leavingBytes_ GUARDED_BY(mutex_) = 0;
    std::condition_variable bytesFreed_;
    // Bytes freed since the allocator was last trimmed.
    size_t freedSinceTrim_ GUARDED_BY(mutex_) = 0;
    std::map<uid_t, size_t> perUid_ GUARDED_BY(mutex_);
    uint64_t lastId_ GUARDED_BY(mutex_) = 0;
    // The watcher's set, and the connections in it by id.
    int epollFd_ GUARDED_BY(mutex_) = -1;
    std::map<uint64_t, Entry> parked_ GUARDED_BY(mutex_);
    size_t waitingThreads_ GUARDED_BY(mutex_) = 0;
};

ConnectionTable& connectionTable();

// For fork's handlers: the table stays whole across the fork, and the
// child, which has none of the threads serving it, gets a table of its own,
// the inherited connections' fds closed.
void lockConnectionTable(bool take);
void renewConnectionTableInChild();

}  // namespace ipc::transport
