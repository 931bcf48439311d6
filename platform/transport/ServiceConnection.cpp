// A service connection is made on its first transaction and made again
// after a timeout or a protocol fault.
//
// A descriptor query still unanswered halfway through its time may be slow
// for its service, or its process may be stopped. The process is then asked
// on a connection of its own, while the query is still waited for, for a
// handle it cannot host, which the process itself answers at once. Only a
// query that times out with that unanswered too marks the process as stuck:
// further queries to it fail at once for a while (so do those of a process
// with too many slow queries). So a listing with a stuck process hosting many
// names waits out one query timeout, not one per name, and a live process
// with one slow service keeps its other names listed.
#include "ServiceConnection.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "DaemonLink.h"
#include "Environment.h"
#include "Fork.h"
#include "Protocol.h"
#include "Receive.h"

namespace ipc::transport {

status_t ServiceConnection::connectLocked() {
    int fd = -1;
    status_t status = openServiceConnection(generation_, node_, &fd);
    if (status != OK) return status;
    fd_.reset(fd);
    forkGeneration_ = forkGeneration();
    reader_.emplace(Parcel::MAX_SIZE);
    timeoutSetMs_ = 0;
    return OK;
}

status_t ServiceConnection::transact(uint32_t handle, uint32_t code, const Parcel& data,
                                     Parcel* reply, uint32_t flags) {
    using Clock = std::chrono::steady_clock;
    LockHold lock(mutex_);
    const bool query = code == IBinder::INTERFACE_QUERY_CODE;
    const auto now = Clock::now();
    if (query && now < queriesHeldUntil_) {
        if (reply) reply->clear();
        return -ETIMEDOUT;
    }
    bool running = false;
    bool answered = false;
    status_t status = transactLocked(handle, code, data, reply, flags, &running, &answered);
    if (status != OK && reply) reply->clear();
    // Only a query that went unanswered counts as slow: a service may send
    // -ETIMEDOUT as its own status, and that is an answer.
    if (query && status == -ETIMEDOUT && !answered) {
        const auto after = Clock::now();
        const auto hold = std::chrono::milliseconds(STUCK_QUERY_HOLD_MS);
        if (after >= slowWindowEnd_) {
            slowQueries_ = 0;
            slowWindowEnd_ = after + hold;
        }
        if (!running || ++slowQueries_ > MAX_SLOW_QUERIES_PER_PROCESS) {
            queriesHeldUntil_ = after + hold;
        }
    }
    return status;
}

status_t ServiceConnection::transactLocked(uint32_t handle, uint32_t code, const Parcel& data,
                                           Parcel* reply, uint32_t flags, bool* running,
                                           bool* answered) {
    const int timeoutMs = timeoutMsForCode(code);
    Deadline deadline(timeoutMs);
    Deadline pingAt(timeoutMs / 2);
    if (fd_.valid() && forkGeneration_ != forkGeneration()) {
        // Inherited through fork: the socket is the parent's as much as ours.
        breakLocked();
    }
    // A connection kept from an earlier transaction may since have been
    // closed by the service (it displaces idle clients when full). A send
    // refused on it reached no one, so it is sent once more on a new one.
    bool reused = fd_.valid();
    if (!reused) {
        if (status_t status = connectLocked(); status != OK) return status;
    }
    if (++lastSerial_ == 0) ++lastSerial_;
    wire::Header request;
    request.kind = wire::TRANSACT;
    request.serial = lastSerial_;
    request.arg = int32_t(code);
    uint8_t head[wire::TRANSACT_HEAD_SIZE];
    wire::encodeTransactHead(head, handle, flags);
    // The parcel goes out from its own buffer, not copied.
    iovec pieces[2] = {{head, sizeof(head)}, {const_cast<uint8_t*>(data.data()), data.dataSize()}};
    int count = data.dataSize() ? 2 : 1;
    status_t status = sendWithin(fd_.get(), &deadline, request, pieces, count);
    if (status == -EPIPE && reused) {
        breakLocked();
        if (status_t opened = connectLocked(); opened != OK) return opened;
        status = sendWithin(fd_.get(), &deadline, request, pieces, count);
    }
    if (status != OK) {
        // A partial frame may have gone out: the stream is unusable.
        breakLocked();
        return status == -ETIMEDOUT ? -ETIMEDOUT : -EPIPE;
    }

    wire::Header header;
    status = code == IBinder::INTERFACE_QUERY_CODE
                 ? readQueryHeader(deadline, pingAt, &header, running)
                 : readHeader(fd_.get(), *reader_, &deadline, &timeoutSetMs_, &header);
    if (status != OK) {
        breakLocked();
        return status;
    }
    // Heard from: the process is not stuck.
    queriesHeldUntil_ = {};
    *answered = true;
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
    status = readPayload(fd_.get(), *reader_, &deadline, &timeoutSetMs_, bytes, header.size);
    if (status == OK && reader_->pendingFds() != 0) status = -EPROTO;
    if (status != OK) {
        breakLocked();
        return status;
    }
    // Nothing may follow a reply before the next request, or it would be
    // taken for the next request's reply.
    int waiting = 0;
    if (reader_->buffered() != 0 ||
        (direct && (ioctl(fd_.get(), FIONREAD, &waiting) != 0 || waiting != 0))) {
        breakLocked();
    }
    // The service's own status, whatever its value: only the caller knows
    // what a status outside the errno range means to that service.
    return header.arg;
}

status_t ServiceConnection::readQueryHeader(const Deadline& deadline, const Deadline& pingAt,
                                            wire::Header* header, bool* running) {
    status_t status = readHeader(fd_.get(), *reader_, &pingAt, &timeoutSetMs_, header);
    if (status != -ETIMEDOUT || deadline.remainingMs() == 0) return status;
    UniqueFd ping = sendLivenessCheck();
    // Until the reply comes, or the check is answered: any byte, or the
    // process closing the connection, shows it running. Either way the
    // reply is then read as ever, within the deadline.
    while (ping.valid()) {
        pollfd waiting[2] = {{fd_.get(), POLLIN, 0}, {ping.get(), POLLIN, 0}};
        int ready = poll(waiting, 2, deadline.remainingMs());
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0 || waiting[0].revents != 0) break;
        if (waiting[1].revents != 0) {
            *running = true;
            break;
        }
    }
    return readHeader(fd_.get(), *reader_, &deadline, &timeoutSetMs_, header);
}

UniqueFd ServiceConnection::sendLivenessCheck() const {
    int fd = -1;
    if (openServiceConnection(generation_, node_, &fd) != OK) return UniqueFd();
    UniqueFd ping(fd);
    wire::Header request;
    request.kind = wire::TRANSACT;
    request.serial = 1;
    request.arg = int32_t(IBinder::INTERFACE_QUERY_CODE);
    uint8_t head[wire::TRANSACT_HEAD_SIZE];
    wire::encodeTransactHead(head, 0, 0);
    iovec piece{head, sizeof(head)};
    // A few bytes on a new connection: the buffer takes them at once.
    const Deadline now(0);
    if (sendWithin(ping.get(), &now, request, &piece, 1) != OK) return UniqueFd();
    return ping;
}

}  // namespace ipc::transport
