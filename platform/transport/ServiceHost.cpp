// The service side: the table of objects this process hosts, and the
// connections that bring it transactions. A connection is served by one
// thread at a time, which answers its transactions in order with the handler
// inline, so a slow call delays only its own client.
//
// The client holds the other end of each connection and may hold a copy of
// ours too, so nothing it can set on the shared socket is trusted: every
// receive and send is MSG_DONTWAIT whatever O_NONBLOCK says, and every wait
// is a poll bounded by a deadline of our own, never by SO_RCVTIMEO or
// SO_SNDTIMEO. Waiting between frames arms no timer at all.
//
// Connections, threads and the bytes of requests and replies are bounded
// resources shared by every client of the process, so none may be held for
// nothing:
// - a frame begun must be finished within the transaction timeout, and a
//   reply must be taken whole within the same time from its first byte;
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
//   idle or half-closed connections costs no thread;
// - new connections are taken from the daemon at a bounded rate, so a
//   CONNECT flood costs a bounded share of a CPU (the daemon queues the
//   rest, fairly between uids);
// - a thread whose connection ended waits a little for the next one before
//   it exits, so a stream of short connections does not create a thread each.
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Caller.h"
#include "LocalBinder.h"
#include "Parcel.h"
#include "Protocol.h"
#include "Transport.h"
#include "Trim.h"

namespace ipc {

namespace transport {

namespace {

using Clock = std::chrono::steady_clock;

// A connection's read buffer: requests bigger than this are received
// straight into their parcel, so a buffer per connection stays small.
constexpr size_t READ_BUFFER_BYTES = 4096;
// Freed buffers go back to the system once this much has been freed.
constexpr size_t TRIM_AFTER_BYTES = 1u << 20;

struct ObjectTable {
    std::mutex mutex;
    std::map<uint32_t, sp<IBinder>> byHandle;
    std::map<const IBinder*, uint32_t> handles;
    uint32_t lastHandle = 0;
};

ObjectTable& objectTable() {
    static ObjectTable* table = new ObjectTable;
    return *table;
}

// Waiting: between frames, nothing of the next one read. Receiving: a frame
// begun. Running: a whole request read, its handler not yet answered.
// Replying: the reply partly sent. Only Running is never displaced.
enum class ConnectionState { Waiting, Receiving, Running, Replying };

struct Connection {
    int fd;
    Caller caller;
    // Its key in the watcher's epoll set while parked.
    uint64_t id;
    ConnectionState state = ConnectionState::Waiting;
    // Waiting in the watcher's epoll set with no thread: the table owns fd.
    bool parked = false;
    // When the connection last began to wait, to receive or to reply.
    Clock::time_point since = Clock::now();
    // Request and reply bytes this connection holds, counted against
    // MAX_SERVICE_BUFFER_BYTES.
    size_t heldBytes = 0;
    // Displaced: its thread ends without serving more.
    bool evicted = false;
};

using Entry = std::list<Connection>::iterator;

bool hasPendingInput(int fd) {
    int pending = 0;
    return ioctl(fd, FIONREAD, &pending) == 0 && pending > 0;
}

// A connection handed to a thread, which owns fd until it parks it again.
struct Job {
    UniqueFd fd;
    Entry entry;
    Caller caller;
};

// Hands the job to a thread; false when none could be started, in which
// case the job, fd included, stays with the caller.
bool runJob(Job& job);
void* watch(void* handed);

// The connections served by this process. An entry lives as long as a
// thread serves it or the watcher holds it parked; an evicted one no longer
// counts against the limits.
class ConnectionTable {
  public:
    // Counts a new connection, displacing a waiting one when the table is
    // full. False when every live connection is running a handler.
    bool admit(int fd, const Caller& caller, Entry* entry) {
        std::lock_guard lock(mutex_);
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

    // Leaves a waiting connection to the watcher, which owns its fd from
    // now on. False when it was evicted or cannot be watched: its thread
    // then ends it.
    bool park(Entry entry) {
        std::lock_guard lock(mutex_);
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

    // The watcher saw parked connection id stir: a request goes to a
    // thread; an end with nothing to serve is closed here, threadless.
    void woken(uint64_t id) {
        std::unique_lock lock(mutex_);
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

    // A thread may wait on its own connection for the next request while
    // fewer than MAX_THREADS_WAITING_FOR_A_REQUEST do; it then calls
    // stopWaiting once the wait is over.
    bool startWaiting() {
        std::lock_guard lock(mutex_);
        if (waitingThreads_ >= MAX_THREADS_WAITING_FOR_A_REQUEST) return false;
        ++waitingThreads_;
        return true;
    }
    void stopWaiting() {
        std::lock_guard lock(mutex_);
        --waitingThreads_;
    }

    // Moves a connection on to state; false when it has been evicted, in
    // which case its thread must stop.
    bool enter(Entry entry, ConnectionState state) {
        std::lock_guard lock(mutex_);
        if (entry->evicted) return false;
        if (state != ConnectionState::Running) entry->since = Clock::now();
        entry->state = state;
        return true;
    }

    // Counts bytes more held by entry. While the total would pass the
    // ceiling, the heaviest waiting connections are displaced and their
    // buffers waited for until the deadline. Without room, a request (force
    // false) is refused; a reply, which exists already, is counted anyway.
    // False when entry was evicted or refused.
    bool hold(Entry entry, size_t bytes, bool force, const Deadline& deadline) {
        std::unique_lock lock(mutex_);
        while (!entry->evicted) {
            if (force || heldBytes_ + bytes <= MAX_SERVICE_BUFFER_BYTES) {
                entry->heldBytes += bytes;
                heldBytes_ += bytes;
                return true;
            }
            // Bytes of displaced connections are counted until their
            // threads have freed them.
            if (heldBytes_ - leavingBytes_ + bytes > MAX_SERVICE_BUFFER_BYTES &&
                evictHeaviest(entry)) {
                continue;
            }
            if (leavingBytes_ == 0 ||
                bytesFreed_.wait_for(lock, std::chrono::milliseconds(deadline.remainingMs())) ==
                    std::cv_status::timeout) {
                return false;
            }
        }
        return false;
    }

    // Forgets the bytes entry held; its buffers have been freed.
    void releaseBytes(Entry entry) {
        std::unique_lock lock(mutex_);
        forget(*entry);
        freed(lock);
    }

    // After the connection's buffers have been freed.
    void remove(Entry entry) {
        std::unique_lock lock(mutex_);
        if (!entry->evicted) release(*entry);
        forget(*entry);
        entries_.erase(entry);
        freed(lock);
    }

    // When a thread leaves: the memory its connections freed goes back.
    void trimIfFreed() {
        std::unique_lock lock(mutex_);
        if (freedSinceTrim_ != 0) freed(lock, 0);
    }

  private:
    void forget(Connection& connection) {
        heldBytes_ -= connection.heldBytes;
        if (connection.evicted) leavingBytes_ -= connection.heldBytes;
        freedSinceTrim_ += connection.heldBytes;
        if (connection.heldBytes != 0) bytesFreed_.notify_all();
        connection.heldBytes = 0;
    }

    // The allocator keeps freed memory for reuse; after a burst of big
    // parcels (an attack, say) that would leave the process at its peak
    // for good, so once little is held it goes back.
    void freed(std::unique_lock<std::mutex>& lock, size_t enough = TRIM_AFTER_BYTES) {
        if (freedSinceTrim_ < enough || heldBytes_ > MAX_SERVICE_BUFFER_BYTES / 8) {
            return;
        }
        freedSinceTrim_ = 0;
        lock.unlock();
        trimAllocator();
    }

    void release(const Connection& connection) {
        --live_;
        if (--perUid_[connection.caller.uid] == 0) perUid_.erase(connection.caller.uid);
    }

    // The watcher's epoll set, made with its thread on first use (again in
    // a forked child, whose copy of the set is its parent's).
    int watcherLocked() {
        if (epollFd_ >= 0 && epollGeneration_ == forkGeneration()) return epollFd_;
        if (epollFd_ >= 0) {
            // Inherited: the parent's watcher serves those connections, and
            // taking them out of the set would take them from the parent.
            for (auto& [id, entry] : std::map<uint64_t, Entry>(parked_)) {
                dropParked(entry, false);
            }
            close(epollFd_);
        }
        epollGeneration_ = forkGeneration();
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

    void unpark(Entry entry, bool unwatch = true) {
        parked_.erase(entry->id);
        // Closing our fd would not take it out of the set while the client
        // holds a copy of it.
        if (unwatch) epoll_ctl(epollFd_, EPOLL_CTL_DEL, entry->fd, nullptr);
        entry->parked = false;
    }

    // Ends a parked connection: no thread knows it.
    void dropParked(Entry entry, bool unwatch = true) {
        unpark(entry, unwatch);
        if (!entry->evicted) release(*entry);
        close(entry->fd);
        entries_.erase(entry);
    }

    // A connection waiting for its client. One waiting with a request
    // already in its socket is about to be served: closing it would fail a
    // request sent in good faith.
    static bool displaceable(const Connection& candidate) {
        if (candidate.evicted || candidate.state == ConnectionState::Running) return false;
        return candidate.state != ConnectionState::Waiting || !hasPendingInput(candidate.fd);
    }

    void evict(Entry victimEntry) {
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
        // Wakes its thread from its poll; the client sees the stream end.
        // The thread, not this one, closes the fd, so it cannot be reused
        // while the entry still names it.
        shutdown(victim.fd, SHUT_RDWR);
    }

    // The socket of a waiting connection is asked for pending input only
    // once it is the chosen victim: asking all 256 on every newcomer made a
    // CONNECT flood cost the service a CPU.
    bool evictLongestWaiting() {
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

    bool evictHeaviest(Entry keep) {
        std::optional<Entry> victim;
        for (Entry candidate = entries_.begin(); candidate != entries_.end(); ++candidate) {
            if (candidate == keep || candidate->heldBytes == 0 || !displaceable(*candidate)) {
                continue;
            }
            if (!victim || candidate->heldBytes > (*victim)->heldBytes ||
                (candidate->heldBytes == (*victim)->heldBytes &&
                 candidate->since < (*victim)->since)) {
                victim = candidate;
            }
        }
        if (!victim) return false;
        evict(*victim);
        return true;
    }

    std::mutex mutex_;
    std::list<Connection> entries_;
    size_t live_ = 0;
    // Bytes held by all connections, and by the displaced ones among them.
    size_t heldBytes_ = 0;
    size_t leavingBytes_ = 0;
    std::condition_variable bytesFreed_;
    // Bytes freed since the allocator was last trimmed.
    size_t freedSinceTrim_ = 0;
    std::map<uid_t, size_t> perUid_;
    uint64_t lastId_ = 0;
    // The watcher's set, the fork generation it was made in, and the
    // connections in it by id.
    int epollFd_ = -1;
    uint32_t epollGeneration_ = 0;
    std::map<uint64_t, Entry> parked_;
    size_t waitingThreads_ = 0;
};

ConnectionTable& connectionTable() {
    static ConnectionTable* table = new ConnectionTable;
    return *table;
}

// The client of the remote transaction running on this thread, if any.
thread_local const Caller* currentRemoteCaller = nullptr;

status_t dispatch(uint32_t handle, uint32_t code, const Parcel& data, Parcel* reply,
                  uint32_t flags) {
    sp<IBinder> object = lookupHandle(handle);
    LocalBinder* local = object ? object->localBinder() : nullptr;
    if (!local) return -ENOENT;
    // LocalBinder answers the interface query itself and passes the rest on.
    status_t status = local->sendTransaction(code, data, reply, flags);
    if (status == OK) {
        if (reply->errorCheck() != OK || reply->dataSize() > Parcel::MAX_SIZE) return -EMSGSIZE;
        if (!reply->references().empty()) return -EINVAL;
    }
    return status;
}

// Waits until fd is ready for events (or has hung up, which the next
// receive or send then reports). A null deadline waits for ever.
status_t waitFor(int fd, short events, const Deadline* deadline) {
    while (true) {
        pollfd waiting{fd, events, 0};
        int ready = poll(&waiting, 1, deadline ? deadline->remainingMs() : -1);
        if (ready > 0) return OK;
        if (ready == 0) return -ETIMEDOUT;
        if (errno != EINTR) return -EPIPE;
    }
}

// One service connection, from its first byte to its end.
class Session {
  public:
    Session(int fd, Entry entry) : fd_(fd), entry_(entry) {}

    // Serves the connection, whose request has begun to arrive. True when
    // it is to be parked (waiting, nothing buffered, its buffers freed),
    // false when it is done.
    bool serve() {
        while (serveOne()) {
            if (reader_.buffered() != 0) continue;
            switch (waitForFrame()) {
                case Wait::Frame:
                    break;
                case Wait::Park:
                    return true;
                case Wait::End:
                    return false;
            }
        }
        return false;
    }

  private:
    enum class Wait { Frame, Park, End };

    // One transaction; false when the connection is done.
    bool serveOne() {
        // Marked before a byte of the frame is taken from the socket: until
        // then a displacement finds it there and passes this one over.
        if (!table_.enter(entry_, ConnectionState::Receiving)) return false;
        // A frame has begun: it must be whole within the timeout, the same
        // one after which its sender has given up on it.
        Deadline deadline(transactionTimeoutMs());
        wire::Header header;
        if (receiveHeader(deadline, &header) != OK || header.kind != wire::TRANSACT ||
            header.size < wire::TRANSACT_HEAD_SIZE || reader_.pendingFds() != 0) {
            return false;
        }
        uint8_t head[wire::TRANSACT_HEAD_SIZE];
        if (receive(deadline, head, sizeof(head)) != OK) return false;
        uint32_t handle = 0;
        uint32_t flags = 0;
        wire::decodeTransactHead(head, &handle, &flags);
        // The parcel is received in place. Fits: the reader refuses payloads
        // over the handle, flags and MAX_SIZE.
        size_t size = header.size - wire::TRANSACT_HEAD_SIZE;
        if (!holdBuffer(&dataBytes_, size, false, deadline) ||
            receive(deadline, data_->receiveBuffer(size), size) != OK ||
            reader_.pendingFds() != 0) {
            return false;
        }
        // Displaced while receiving: the client gets no answer, so the call
        // must not take effect either.
        if (!table_.enter(entry_, ConnectionState::Running)) return false;
        reply_->clear();
        status_t status = dispatch(handle, uint32_t(header.arg), *data_, reply_.get(), flags);

        bool withParcel = status == OK && reply_->dataSize() != 0;
        // The whole reply is due within the timeout from its first byte, so
        // a client that reads slowly or not at all cannot keep it for longer.
        Deadline replyDeadline(transactionTimeoutMs());
        if (withParcel && !holdBuffer(&replyBytes_, reply_->dataSize(), false, Deadline(0))) {
            // No room to keep the request's buffer beside the reply: the
            // reply, which exists already, takes its place.
            data_ = std::make_unique<Parcel>();
            dataBytes_ = 0;
            table_.releaseBytes(entry_);
            replyBytes_ = 0;
            if (!holdBuffer(&replyBytes_, reply_->dataSize(), true, replyDeadline)) return false;
        }
        if (!table_.enter(entry_, ConnectionState::Replying)) return false;
        wire::Header answer;
        answer.kind = wire::TRANSACT_REPLY;
        answer.serial = header.serial;
        answer.arg = status;
        iovec piece{const_cast<uint8_t*>(reply_->data()), reply_->dataSize()};
        if (wire::sendFrame(fd_, answer, &piece, withParcel ? 1 : 0, -1, MSG_DONTWAIT,
                            [&] { return waitFor(fd_, POLLOUT, &replyDeadline); }) != OK) {
            return false;
        }
        return table_.enter(entry_, ConnectionState::Waiting);
    }

    // Waits between frames with no timer, except once to free big buffers
    // of a connection that has gone quiet; or, when enough threads wait
    // already, frees the buffers and leaves the wait to the watcher.
    Wait waitForFrame() {
        if (!table_.startWaiting()) {
            if (hasPendingInput(fd_)) return Wait::Frame;
            freeBuffers();
            return Wait::Park;
        }
        Wait result = waitWithThread();
        table_.stopWaiting();
        return result;
    }

    Wait waitWithThread() {
        if (dataBytes_ + replyBytes_ > KEEP_SMALL_BUFFER_BYTES) {
            Deadline keep(KEEP_BUFFERS_MS);
            // Usually the next request comes first: no second poll for it.
            if (status_t status = waitFor(fd_, POLLIN, &keep); status != -ETIMEDOUT) {
                return status == OK ? Wait::Frame : Wait::End;
            }
            freeBuffers();
        }
        return waitFor(fd_, POLLIN, nullptr) == OK ? Wait::Frame : Wait::End;
    }

    void freeBuffers() {
        data_ = std::make_unique<Parcel>();
        reply_ = std::make_unique<Parcel>();
        dataBytes_ = replyBytes_ = 0;
        table_.releaseBytes(entry_);
        reader_.releaseIfEmpty();
    }

    // Buffers are kept from one transaction to the next (a stream of big
    // parcels would otherwise fault in a mebibyte for each), so only growth
    // is counted.
    bool holdBuffer(size_t* held, size_t size, bool force, const Deadline& deadline) {
        if (size <= *held) return true;
        if (!table_.hold(entry_, size - *held, force, deadline)) return false;
        *held = size;
        return true;
    }

    // One receive into the reader (or straight into out); waits within the
    // deadline while there is nothing to read. The byte count, or a status.
    ssize_t fill(const Deadline& deadline, uint8_t* out, size_t size) {
        while (true) {
            ssize_t got = out ? reader_.fillDirect(fd_, out, size) : reader_.fill(fd_);
            if (got > 0) return got;
            if (got != -EAGAIN) return got == -EPROTO ? -EPROTO : -EPIPE;
            if (status_t status = waitFor(fd_, POLLIN, &deadline); status != OK) return status;
        }
    }

    status_t receiveHeader(const Deadline& deadline, wire::Header* header) {
        while (true) {
            switch (reader_.peek(header)) {
                case wire::FrameReader::Result::Frame:
                    reader_.dropHeader();
                    return OK;
                case wire::FrameReader::Result::Invalid:
                    return -EPROTO;
                case wire::FrameReader::Result::NeedMore:
                    break;
            }
            if (ssize_t got = fill(deadline, nullptr, 0); got < 0) return status_t(got);
        }
    }

    // The next size bytes of the stream: the buffered ones, then straight
    // from the socket.
    status_t receive(const Deadline& deadline, uint8_t* out, size_t size) {
        size_t done = reader_.take(out, size);
        while (done < size) {
            ssize_t got = fill(deadline, out + done, size - done);
            if (got < 0) return status_t(got);
            done += size_t(got);
        }
        return OK;
    }

    const int fd_;
    const Entry entry_;
    ConnectionTable& table_ = connectionTable();
    wire::FrameReader reader_{wire::MAX_TRANSACT_PAYLOAD, MSG_DONTWAIT, READ_BUFFER_BYTES};
    std::unique_ptr<Parcel> data_ = std::make_unique<Parcel>();
    std::unique_ptr<Parcel> reply_ = std::make_unique<Parcel>();
    // Bytes counted for data_ and reply_.
    size_t dataBytes_ = 0;
    size_t replyBytes_ = 0;
};

void serveJob(Job& job) {
    currentRemoteCaller = &job.caller;
    // The session's buffers are freed before the fd is closed: once a
    // client sees its connection end, nothing of it is held.
    bool park = Session(job.fd.get(), job.entry).serve();
    currentRemoteCaller = nullptr;
    if (park && connectionTable().park(job.entry)) {
        (void)job.fd.release();
        return;
    }
    connectionTable().remove(job.entry);
    job.fd.reset();
}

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

// Accepts left for new connections: ACCEPT_RATE_PER_SECOND, saved up to
// ACCEPT_BURST. Each INCOMING taken spends one, whatever becomes of it.
class AcceptBudget {
  public:
    void spend() {
        std::lock_guard lock(mutex_);
        refill();
        left_ -= 1;
    }

    int pauseMs() {
        std::lock_guard lock(mutex_);
        refill();
        if (left_ >= 1) return 0;
        return int((ACCEPT_RESUME - left_) * 1000 / ACCEPT_RATE_PER_SECOND) + 1;
    }

  private:
    void refill() {
        Clock::time_point now = Clock::now();
        double seconds = std::chrono::duration<double>(now - last_).count();
        left_ = std::min(double(ACCEPT_BURST), left_ + seconds * ACCEPT_RATE_PER_SECOND);
        last_ = now;
    }

    std::mutex mutex_;
    // May go below zero: an INCOMING read along with a reply is taken anyway.
    double left_ = ACCEPT_BURST;
    Clock::time_point last_ = Clock::now();
};

AcceptBudget& acceptBudget() {
    static AcceptBudget* budget = new AcceptBudget;
    return *budget;
}

class Workers;
Workers& workers();

// Threads that serve connections, kept for a while after their connection
// ends so that the next one does not cost a thread creation.
class Workers {
  public:
    // Hands the job to a waiting thread, or starts one. False when no
    // thread could be started; the job, fd included, is then left with the
    // caller, who must drop the table entry before the fd closes.
    bool run(Job& job) {
        {
            std::lock_guard lock(mutex_);
            if (idle_ > queue_.size()) {
                queue_.push_back(std::move(job));
                wake_.notify_one();
                return true;
            }
        }
        // Created detached: nothing ever joins or detaches it later, so its
        // end races nothing.
        pthread_attr_t attributes;
        if (pthread_attr_init(&attributes) != 0) return false;
        pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
        Job* first = new Job(std::move(job));
        pthread_t thread;
        int error = pthread_create(&thread, &attributes, &Workers::main, first);
        pthread_attr_destroy(&attributes);
        if (error != 0) {
            job = std::move(*first);
            delete first;
        }
        return error == 0;
    }

  private:
    static void* main(void* argument) {
        Job job = std::move(*static_cast<Job*>(argument));
        delete static_cast<Job*>(argument);
        Workers& self = workers();
        while (true) {
            serveJob(job);
            std::unique_lock lock(self.mutex_);
            ++self.idle_;
            auto until = Clock::now() + std::chrono::milliseconds(IDLE_THREAD_LINGER_MS);
            bool got = self.wake_.wait_until(lock, until, [&] { return !self.queue_.empty(); });
            --self.idle_;
            if (!got) {
                lock.unlock();
                connectionTable().trimIfFreed();
                return nullptr;
            }
            job = std::move(self.queue_.front());
            self.queue_.pop_front();
        }
    }

    friend Workers& workers();
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> queue_;
    size_t idle_ = 0;
};

Workers& workers() {
    static Workers* instance = new Workers;
    return *instance;
}

bool runJob(Job& job) {
    return workers().run(job);
}

}  // namespace

void lockObjectTable(bool take) {
    if (take) {
        objectTable().mutex.lock();
    } else {
        objectTable().mutex.unlock();
    }
}

uint32_t assignHandle(const sp<IBinder>& object) {
    ObjectTable& table = objectTable();
    std::lock_guard lock(table.mutex);
    auto known = table.handles.find(object.get());
    if (known != table.handles.end()) return known->second;
    uint32_t handle = ++table.lastHandle;
    table.byHandle[handle] = object;
    table.handles[object.get()] = handle;
    return handle;
}

sp<IBinder> lookupHandle(uint32_t handle) {
    ObjectTable& table = objectTable();
    std::lock_guard lock(table.mutex);
    auto found = table.byHandle.find(handle);
    return found == table.byHandle.end() ? nullptr : found->second;
}

bool hostsObjects() {
    ObjectTable& table = objectTable();
    std::lock_guard lock(table.mutex);
    return !table.byHandle.empty();
}

void acceptIncoming(int incoming) {
    UniqueFd fd(incoming);
    acceptBudget().spend();
    // A client that hung up before sending anything needs no thread: a
    // flood of such connections costs a poll and a close each.
    if (wire::isAbandoned(fd.get())) return;
    // The kernel's record of who made the socket pair: the client.
    ucred peer{};
    socklen_t length = sizeof(peer);
    ConnectionTable& table = connectionTable();
    Entry entry;
    if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
        !table.admit(fd.get(), Caller{peer.pid, peer.uid}, &entry)) {
        return;
    }
    // A thread only once a request has begun to arrive.
    if (!hasPendingInput(fd.get())) {
        if (table.park(entry)) {
            (void)fd.release();
        } else {
            table.remove(entry);
        }
        return;
    }
    Job job{std::move(fd), entry, Caller{peer.pid, peer.uid}};
    // Unserved, the entry goes before the fd (with job) closes, so that no
    // eviction can shut down a reused descriptor.
    if (!runJob(job)) table.remove(entry);
}

int acceptPauseMs() {
    return acceptBudget().pauseMs();
}

}  // namespace transport

Caller currentCaller() {
    if (const Caller* caller = transport::currentRemoteCaller) return *caller;
    return Caller{getpid(), getuid()};
}

}  // namespace ipc
