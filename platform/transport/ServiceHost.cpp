// The service side: the table of objects this process hosts, and one thread
// per service connection that answers its transactions in order. Handlers
// run on that thread, so a slow call delays only its own client.
//
// Connections are a bounded resource shared by every client of the process,
// so none may be held for nothing: a frame begun must be finished within the
// transaction timeout, and when the table is full a new client displaces a
// connection that is waiting (idle or stalled mid-frame), never one whose
// handler is running. The victim is the longest-waiting connection of the
// uid holding the most, so a peer that hoards connections loses its own.
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <list>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "Caller.h"
#include "LocalBinder.h"
#include "Parcel.h"
#include "Transport.h"

namespace ipc {

namespace transport {

namespace {

// The TRANSACT payload starts with u32 handle, u32 flags.
constexpr size_t TRANSACT_HEAD_SIZE = 8;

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

enum class ConnectionState { Waiting, Receiving, Running };

struct Connection {
    int fd;
    uid_t uid;
    ConnectionState state = ConnectionState::Waiting;
    // When the connection last began to wait or to receive a frame.
    std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
    // Displaced by a newer client: its thread ends without serving more.
    bool evicted = false;
};

// The connections served by this process. An entry lives as long as its
// thread; an evicted one no longer counts against the limit.
struct ConnectionTable {
    std::mutex mutex;
    std::list<Connection> entries;
    size_t live = 0;
    std::map<uid_t, size_t> perUid;

    // Counts a new connection, displacing a waiting one when the table is
    // full. False when every live connection is running a handler.
    bool admit(int fd, uid_t uid, std::list<Connection>::iterator* entry) {
        std::lock_guard lock(mutex);
        if (live >= MAX_SERVICE_CONNECTIONS && !evictOne()) return false;
        ++live;
        ++perUid[uid];
        entries.push_front(Connection{fd, uid});
        *entry = entries.begin();
        return true;
    }

    // Moves a connection on to state; false when it has been evicted, in
    // which case its thread must stop.
    bool enter(std::list<Connection>::iterator entry, ConnectionState state) {
        std::lock_guard lock(mutex);
        if (entry->evicted) return false;
        if (state != ConnectionState::Running) entry->since = std::chrono::steady_clock::now();
        entry->state = state;
        return true;
    }

    void remove(std::list<Connection>::iterator entry) {
        std::lock_guard lock(mutex);
        if (!entry->evicted) release(*entry);
        entries.erase(entry);
    }

  private:
    void release(const Connection& connection) {
        --live;
        if (--perUid[connection.uid] == 0) perUid.erase(connection.uid);
    }

    bool evictOne() {
        std::vector<const Connection*> passedOver;
        Connection* victim = nullptr;
        while (true) {
            victim = nullptr;
            size_t victimShare = 0;
            for (Connection& candidate : entries) {
                if (candidate.evicted || candidate.state == ConnectionState::Running) continue;
                if (std::find(passedOver.begin(), passedOver.end(), &candidate) !=
                    passedOver.end()) {
                    continue;
                }
                size_t share = perUid[candidate.uid];
                if (!victim || share > victimShare ||
                    (share == victimShare && candidate.since < victim->since)) {
                    victim = &candidate;
                    victimShare = share;
                }
            }
            // A waiting connection with a request already in its socket is
            // about to be served: closing it would fail a request sent in
            // good faith.
            int pending = 0;
            if (!victim || victim->state != ConnectionState::Waiting ||
                ioctl(victim->fd, FIONREAD, &pending) != 0 || pending == 0) {
                break;
            }
            passedOver.push_back(victim);
        }
        if (!victim) return false;
        victim->evicted = true;
        release(*victim);
        // Wakes its thread from the read; the client sees the stream end.
        // The thread, not this one, closes the fd, so it cannot be reused
        // while the entry still names it.
        shutdown(victim->fd, SHUT_RDWR);
        return true;
    }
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

void serveConnection(std::list<Connection>::iterator entry, Caller caller) {
    const int fd = entry->fd;
    ConnectionTable& table = connectionTable();
    currentRemoteCaller = &caller;
    wire::FrameReader reader(wire::MAX_TRANSACT_PAYLOAD);
    int timeoutSetMs = 0;
    // Kept for the life of the connection: a stream of big parcels would
    // otherwise allocate and fault in up to a mebibyte per transaction.
    Parcel data;
    Parcel reply;
    while (true) {
        // Waits for the client for ever, until end of stream, a socket error
        // or eviction. A receive timeout left by the last frame only wakes it.
        if (reader.buffered() == 0) {
            ssize_t got = reader.fill(fd);
            if (got == -EAGAIN) continue;
            if (got <= 0) break;
        }
        // A frame has begun: it must be whole within the timeout, the same
        // one after which its sender has given up on it.
        if (!table.enter(entry, ConnectionState::Receiving)) break;
        Deadline deadline(transactionTimeoutMs());
        wire::Header header;
        if (readHeader(fd, reader, &deadline, &timeoutSetMs, &header) != OK ||
            header.kind != wire::TRANSACT || header.size < TRANSACT_HEAD_SIZE ||
            reader.pendingFds() != 0) {
            break;
        }
        uint8_t head[TRANSACT_HEAD_SIZE];
        if (readPayload(fd, reader, &deadline, &timeoutSetMs, head, sizeof(head)) != OK) break;
        uint32_t handle = wire::getU32(head);
        uint32_t flags = wire::getU32(head + 4);
        // The parcel is received in place. Fits: the reader refuses payloads
        // over the handle, flags and MAX_SIZE.
        size_t size = header.size - TRANSACT_HEAD_SIZE;
        if (readPayload(fd, reader, &deadline, &timeoutSetMs, data.receiveBuffer(size), size) !=
                OK ||
            reader.pendingFds() != 0) {
            break;
        }
        // Evicted while receiving: the client gets no answer, so the call
        // must not take effect either.
        if (!table.enter(entry, ConnectionState::Running)) break;
        reply.clear();
        status_t status = dispatch(handle, uint32_t(header.arg), data, &reply, flags);

        wire::Header answer;
        answer.kind = wire::TRANSACT_REPLY;
        answer.serial = header.serial;
        answer.arg = status;
        iovec piece{const_cast<uint8_t*>(reply.data()), reply.dataSize()};
        bool withParcel = status == OK && reply.dataSize() != 0;
        if (wire::sendFrame(fd, answer, &piece, withParcel ? 1 : 0) != OK) break;
        if (!table.enter(entry, ConnectionState::Waiting)) break;
    }
    currentRemoteCaller = nullptr;
    table.remove(entry);
    close(fd);
}

}  // namespace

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

void acceptIncoming(int fd) {
    // The kernel's record of who made the socket pair: the client.
    ucred peer{};
    socklen_t length = sizeof(peer);
    ConnectionTable& table = connectionTable();
    std::list<Connection>::iterator entry;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
        !table.admit(fd, peer.uid, &entry)) {
        close(fd);
        return;
    }
    // A client that stops reading must not hold this thread forever.
    setSendTimeout(fd, transactionTimeoutMs());
    try {
        std::thread(serveConnection, entry, Caller{peer.pid, peer.uid}).detach();
    } catch (const std::system_error&) {
        table.remove(entry);
        close(fd);
    }
}

}  // namespace transport

Caller currentCaller() {
    if (const Caller* caller = transport::currentRemoteCaller) return *caller;
    return Caller{getpid(), getuid()};
}

}  // namespace ipc
