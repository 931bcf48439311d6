// Proxies for services in other processes. All proxies of one node (one
// service process) share one service connection, made on the first
// transaction and made again after a timeout or a protocol fault.
#include <sys/ioctl.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "Parcel.h"
#include "Transport.h"

namespace ipc::transport {

namespace {

// The TRANSACT payload starts with u32 handle, u32 flags.
constexpr size_t TRANSACT_HEAD_SIZE = 8;

class ServiceConnection {
  public:
    ServiceConnection(uint64_t generation, uint64_t node) : generation_(generation), node_(node) {}
    ~ServiceConnection() { breakLocked(); }
    ServiceConnection(const ServiceConnection&) = delete;
    ServiceConnection& operator=(const ServiceConnection&) = delete;

    status_t transact(uint32_t handle, uint32_t code, const Parcel& data, Parcel* reply,
                      uint32_t flags);
    std::pair<uint64_t, uint64_t> key() const { return {generation_, node_}; }

    // Proxies using this connection; guarded by the registry's mutex.
    size_t users = 0;

  private:
    status_t transactLocked(uint32_t handle, uint32_t code, const Parcel& data, Parcel* reply,
                            uint32_t flags);
    // Closes the socket, so that no late reply can ever be read as the
    // answer to a later request; the next transaction connects afresh.
    status_t connect() {
        status_t status = openServiceConnection(generation_, node_, &fd_);
        if (status != OK) return status;
        forkGeneration_ = forkGeneration();
        reader_.emplace(Parcel::MAX_SIZE);
        timeoutSetMs_ = 0;
        return OK;
    }
    void breakLocked() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        reader_.reset();
    }

    const uint64_t generation_;
    const uint64_t node_;
    // One transaction at a time on the connection.
    std::mutex mutex_;
    int fd_ = -1;
    std::optional<wire::FrameReader> reader_;
    int timeoutSetMs_ = 0;  // SO_RCVTIMEO on fd_
    uint32_t forkGeneration_ = 0;
    uint32_t lastSerial_ = 0;
};

status_t ServiceConnection::transact(uint32_t handle, uint32_t code, const Parcel& data,
                                     Parcel* reply, uint32_t flags) {
    std::lock_guard lock(mutex_);
    status_t status = transactLocked(handle, code, data, reply, flags);
    if (status != OK && reply) reply->clear();
    return status;
}

status_t ServiceConnection::transactLocked(uint32_t handle, uint32_t code, const Parcel& data,
                                           Parcel* reply, uint32_t flags) {
    Deadline deadline(timeoutMsForCode(code));
    if (fd_ >= 0 && forkGeneration_ != forkGeneration()) {
        // Inherited through fork: the socket is the parent's as much as ours.
        breakLocked();
    }
    // A connection kept from an earlier transaction may since have been
    // closed by the service (it displaces idle clients when full). A send
    // refused on it reached no one, so it is sent once more on a new one.
    bool reused = fd_ >= 0;
    if (!reused) {
        if (status_t status = connect(); status != OK) return status;
    }
    if (++lastSerial_ == 0) ++lastSerial_;
    wire::Header request;
    request.kind = wire::TRANSACT;
    request.serial = lastSerial_;
    request.arg = int32_t(code);
    uint8_t head[TRANSACT_HEAD_SIZE];
    for (size_t i = 0; i < 4; ++i) {
        head[i] = uint8_t(handle >> (8 * i));
        head[4 + i] = uint8_t(flags >> (8 * i));
    }
    // The parcel goes out from its own buffer, not copied.
    iovec pieces[2] = {{head, sizeof(head)}, {const_cast<uint8_t*>(data.data()), data.dataSize()}};
    int count = data.dataSize() ? 2 : 1;
    status_t status = wire::sendFrame(fd_, request, pieces, count);
    if (status == -EPIPE && reused) {
        breakLocked();
        if (status_t opened = connect(); opened != OK) return opened;
        status = wire::sendFrame(fd_, request, pieces, count);
    }
    if (status != OK) {
        // A partial frame may have gone out: the stream is unusable.
        breakLocked();
        return status == -EAGAIN ? -ETIMEDOUT : -EPIPE;
    }

    wire::Header header;
    status = readHeader(fd_, *reader_, &deadline, &timeoutSetMs_, &header);
    if (status != OK) {
        breakLocked();
        return status;
    }
    if (header.kind != wire::TRANSACT_REPLY || header.serial != request.serial ||
        reader_->pendingFds() != 0) {
        breakLocked();
        return -EPROTO;
    }
    // The reply's bytes go straight into the reply parcel. Fits: the reader
    // refuses payloads over MAX_SIZE.
    Parcel unwanted;
    Parcel* into = reply ? reply : &unwanted;
    // A payload longer than what is buffered is received straight from the
    // socket, exactly its bytes: anything sent behind it stays there.
    const bool direct = reader_->buffered() < header.size;
    uint8_t* bytes = into->receiveBuffer(header.size);
    status = readPayload(fd_, *reader_, &deadline, &timeoutSetMs_, bytes, header.size);
    if (status == OK && reader_->pendingFds() != 0) status = -EPROTO;
    if (status != OK) {
        breakLocked();
        return status;
    }
    // Nothing may follow a reply before the next request, or it would be
    // taken for the next request's reply.
    int waiting = 0;
    if (reader_->buffered() != 0 ||
        (direct && (ioctl(fd_, FIONREAD, &waiting) != 0 || waiting != 0))) {
        breakLocked();
    }
    return header.arg;
}

// Node to connection, for the proxies alive in this process. The map does
// not own the connections: the last proxy to go deletes its connection,
// except that the most recent such connection stays open while idle, so that
// a client visiting the services of one process in turn (a listing) opens
// one connection, not one per service.
struct ConnectionRegistry {
    std::mutex mutex;
    std::map<std::pair<uint64_t, uint64_t>, ServiceConnection*> connections;
    ServiceConnection* idle = nullptr;
};

ConnectionRegistry& registry() {
    static ConnectionRegistry* instance = new ConnectionRegistry;
    return *instance;
}

ServiceConnection* acquireConnection(uint64_t generation, uint64_t node) {
    ConnectionRegistry& shared = registry();
    std::lock_guard lock(shared.mutex);
    ServiceConnection*& connection = shared.connections[{generation, node}];
    if (!connection) connection = new ServiceConnection(generation, node);
    if (connection == shared.idle) shared.idle = nullptr;
    ++connection->users;
    return connection;
}

void releaseConnection(ServiceConnection* connection) {
    ConnectionRegistry& shared = registry();
    ServiceConnection* evicted;
    {
        std::lock_guard lock(shared.mutex);
        if (--connection->users != 0) return;
        evicted = shared.idle;
        shared.idle = connection;
        if (!evicted) return;
        shared.connections.erase(evicted->key());
    }
    delete evicted;
}

class RemoteBinder : public IBinder {
  public:
    RemoteBinder(uint64_t generation, uint64_t node, uint32_t handle)
        : handle_(handle), connection_(acquireConnection(generation, node)) {}
    ~RemoteBinder() override { releaseConnection(connection_); }

    status_t sendTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                             uint32_t flags) override;

  private:
    const uint32_t handle_;
    ServiceConnection* const connection_;
};

status_t RemoteBinder::sendTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                                       uint32_t flags) {
    status_t status = data.errorCheck();
    if (status != OK) return status;
    // A live reference means something only inside this process.
    if (!data.references().empty()) return -EINVAL;
    if (data.dataSize() > Parcel::MAX_SIZE) return -EMSGSIZE;
    return connection_->transact(handle_, code, data, reply, flags);
}

}  // namespace

sp<IBinder> makeRemoteBinder(uint64_t generation, uint64_t node, uint32_t handle) {
    return sp<IBinder>(new RemoteBinder(generation, node, handle));
}

}  // namespace ipc::transport
