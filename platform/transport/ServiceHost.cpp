// The service side: the table of objects this process hosts, and one thread
// per service connection that answers its transactions in order. Handlers
// run on that thread, so a slow call delays only its own client.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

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

std::atomic<size_t> liveConnections{0};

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

void serveConnection(int fd, Caller caller) {
    currentRemoteCaller = &caller;
    wire::FrameReader reader(wire::MAX_TRANSACT_PAYLOAD);
    // Kept for the life of the connection: a stream of big parcels would
    // otherwise allocate and fault in up to a mebibyte per transaction.
    Parcel data;
    Parcel reply;
    while (true) {
        // Waits for the client for ever (end of stream or a socket error ends it).
        wire::Header header;
        if (readHeader(fd, reader, nullptr, nullptr, &header) != OK ||
            header.kind != wire::TRANSACT || header.size < TRANSACT_HEAD_SIZE ||
            reader.pendingFds() != 0) {
            break;
        }
        uint8_t head[TRANSACT_HEAD_SIZE];
        if (readPayload(fd, reader, nullptr, nullptr, head, sizeof(head)) != OK) break;
        uint32_t handle = wire::getU32(head);
        uint32_t flags = wire::getU32(head + 4);
        // The parcel is received in place. Fits: the reader refuses payloads
        // over the handle, flags and MAX_SIZE.
        size_t size = header.size - TRANSACT_HEAD_SIZE;
        if (readPayload(fd, reader, nullptr, nullptr, data.receiveBuffer(size), size) != OK ||
            reader.pendingFds() != 0) {
            break;
        }
        reply.clear();
        status_t status = dispatch(handle, uint32_t(header.arg), data, &reply, flags);

        wire::Header answer;
        answer.kind = wire::TRANSACT_REPLY;
        answer.serial = header.serial;
        answer.arg = status;
        iovec piece{const_cast<uint8_t*>(reply.data()), reply.dataSize()};
        bool withParcel = status == OK && reply.dataSize() != 0;
        if (wire::sendFrame(fd, answer, &piece, withParcel ? 1 : 0) != OK) break;
    }
    currentRemoteCaller = nullptr;
    close(fd);
    liveConnections.fetch_sub(1);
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
    if (liveConnections.fetch_add(1) >= MAX_SERVICE_CONNECTIONS) {
        liveConnections.fetch_sub(1);
        close(fd);
        return;
    }
    // The kernel's record of who made the socket pair: the client.
    ucred peer{};
    socklen_t length = sizeof(peer);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
        liveConnections.fetch_sub(1);
        close(fd);
        return;
    }
    // A client that stops reading must not hold this thread forever.
    setSendTimeout(fd, transactionTimeoutMs());
    try {
        std::thread(serveConnection, fd, Caller{peer.pid, peer.uid}).detach();
    } catch (const std::system_error&) {
        liveConnections.fetch_sub(1);
        close(fd);
    }
}

}  // namespace transport

Caller currentCaller() {
    if (const Caller* caller = transport::currentRemoteCaller) return *caller;
    return Caller{getpid(), getuid()};
}

}  // namespace ipc
