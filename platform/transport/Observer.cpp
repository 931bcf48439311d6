// The observer's daemon connection. One thread at a time uses an observer.
// Notices that arrive while a request waits for its reply are queued for
// nextEvent in the order they came. A failed request (a timeout too: its
// late reply could be taken for the next one's) ends the connection: every
// later request fails with -EPIPE, and the notices already queued are still
// given out.
#include "Observer.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <utility>

#include "DaemonSocket.h"
#include "Environment.h"
#include "Protocol.h"
#include "TapRecord.h"

namespace ipc {

namespace {

// Most notices held for nextEvent. A caller that keeps making requests but
// never takes its notices loses the connection (-ENOBUFS), as a watcher
// that does not read loses it in ipcd.
constexpr size_t MAX_QUEUED_NOTICES = 16384;

bool isValidName(std::string_view name) {
    return wire::isValidServiceName(reinterpret_cast<const uint8_t*>(name.data()), name.size());
}

class DaemonObserver final : public Observer {
  public:
    explicit DaemonObserver(UniqueFd socket) : socket_(std::move(socket)) {}

    // Says HELLO (no features: an observer takes no taps) and sets up fd().
    status_t start();

    status_t owners(std::vector<ServiceOwner>* out) override;
    status_t watch(const std::string& name) override;
    status_t tap(uint64_t node, uint32_t maxBytes, int* fd) override;
    int fd() const override { return epoll_.get(); }
    status_t nextEvent(NameEvent* event, int timeoutMs) override;

  private:
    // Sends one request (passFd, when not -1, on its first byte) and waits
    // for its reply within the transaction timeout, queueing notices.
    status_t request(uint16_t kind, std::string_view payload, int passFd, int32_t* replyStatus,
                     std::vector<uint8_t>* reply);
    // Queues a pushed ADDED or REMOVED: -EPROTO for anything else,
    // -ENOBUFS past MAX_QUEUED_NOTICES.
    status_t queueNotice(const wire::Header& header, const uint8_t* payload);
    // Queues the whole notices already read, so that fd() shows them; why
    // the connection failed if one could not be.
    status_t queueBuffered();
    // Ends the connection and returns status. The socket is shut down, not
    // closed, so fd() turns readable and nextEvent then says -EPIPE.
    status_t fail(status_t status);
    // fd() is readable while a notice is queued (the eventfd) or the
    // socket is.
    void showQueued();
    uint32_t nextSerial() {
        if (++lastSerial_ == 0) ++lastSerial_;
        return lastSerial_;
    }

    UniqueFd socket_;
    // The reader never blocks; waits are polls bounded by a deadline.
    wire::FrameReader reader_{wire::MAX_DAEMON_REPLY, MSG_DONTWAIT};
    UniqueFd epoll_;
    UniqueFd queued_;  // an eventfd, readable while events_ holds a notice
    bool queuedShown_ = false;
    bool broken_ = false;
    uint32_t lastSerial_ = 0;
    std::deque<NameEvent> events_;
};

status_t DaemonObserver::start() {
    epoll_.reset(epoll_create1(EPOLL_CLOEXEC));
    queued_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!epoll_ || !queued_) return -errno;
    for (int watched : {socket_.get(), queued_.get()}) {
        epoll_event interest{};
        interest.events = EPOLLIN;
        interest.data.fd = watched;
        if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, watched, &interest) != 0) return -errno;
    }
    transport::Deadline deadline(transport::transactionTimeoutMs());
    return transport::greetDaemon(socket_.get(), reader_, transport::ReceiveWait::polling(deadline),
                                  nextSerial(), 0);
}

status_t DaemonObserver::fail(status_t status) {
    if (!broken_) {
        broken_ = true;
        shutdown(socket_.get(), SHUT_RDWR);
        reader_.closeFds();
    }
    return status;
}

void DaemonObserver::showQueued() {
    bool show = !events_.empty();
    if (show == queuedShown_) return;
    uint64_t count = 1;
    // The eventfd is non-blocking and only ever holds 0 or 1.
    ssize_t done = show ? write(queued_.get(), &count, sizeof(count))
                        : read(queued_.get(), &count, sizeof(count));
    if (done == sizeof(count)) queuedShown_ = show;
}

status_t DaemonObserver::queueNotice(const wire::Header& header, const uint8_t* payload) {
    if (header.kind != wire::ADDED && header.kind != wire::REMOVED) return -EPROTO;
    NameEvent event;
    std::string_view name;
    if (reader_.pendingFds() != 0 ||
        !wire::decodeNameNotice(payload, header.size, &event.node, &event.handle, &name) ||
        !isValidName(name)) {
        return -EPROTO;
    }
    if (events_.size() >= MAX_QUEUED_NOTICES) return -ENOBUFS;
    event.kind = header.kind == wire::ADDED ? NameEvent::Kind::Added : NameEvent::Kind::Removed;
    event.name = name;
    events_.push_back(std::move(event));
    return OK;
}

status_t DaemonObserver::queueBuffered() {
    wire::Header header;
    const uint8_t* payload;
    status_t status = OK;
    while (!broken_) {
        wire::FrameReader::Result result = reader_.next(&header, &payload);
        if (result == wire::FrameReader::Result::NeedMore) break;
        status =
            result == wire::FrameReader::Result::Invalid ? -EPROTO : queueNotice(header, payload);
        if (status != OK) fail(status);
    }
    showQueued();
    return status;
}

status_t DaemonObserver::request(uint16_t kind, std::string_view payload, int passFd,
                                 int32_t* replyStatus, std::vector<uint8_t>* reply) {
    if (broken_) return -EPIPE;
    wire::Header header;
    header.kind = kind;
    header.serial = nextSerial();
    const uint32_t serial = header.serial;
    transport::Deadline deadline(transport::transactionTimeoutMs());
    iovec piece{const_cast<char*>(payload.data()), payload.size()};
    status_t status = transport::sendWithin(socket_.get(), &deadline, header, &piece,
                                            payload.empty() ? 0 : 1, passFd);
    if (status != OK) return fail(status == -ETIMEDOUT ? -ETIMEDOUT : -EPIPE);
    while (true) {
        const uint8_t* bytes;
        status = transport::receiveFrame(
            socket_.get(), reader_, transport::ReceiveWait::polling(deadline), &header, &bytes);
        if (status != OK) return fail(status);
        if (header.kind == wire::REPLY && header.serial == serial && reader_.pendingFds() == 0) {
            *replyStatus = header.arg;
            reply->assign(bytes, bytes + header.size);
            return queueBuffered();
        }
        if (status_t queued = queueNotice(header, bytes); queued != OK) return fail(queued);
    }
}

status_t DaemonObserver::owners(std::vector<ServiceOwner>* out) {
    std::vector<ServiceOwner> all;
    std::string cursor;
    while (true) {
        int32_t replyStatus;
        std::vector<uint8_t> page;
        status_t status = request(wire::OWNERS, cursor, -1, &replyStatus, &page);
        if (status != OK) return status;
        if (replyStatus != OK) return replyStatus;
        std::vector<wire::OwnerEntry> entries;
        bool more = false;
        // A page that does not move past the cursor would page for ever.
        if (!wire::decodeOwnersPage(page.data(), page.size(), &entries, &more) ||
            (more && entries.empty()) ||
            all.size() + entries.size() > transport::MAX_ENUMERATED_NAMES) {
            return fail(-EPROTO);
        }
        for (const wire::OwnerEntry& entry : entries) {
            if (!isValidName(entry.name)) return fail(-EPROTO);
            ServiceOwner owner;
            owner.name = entry.name;
            owner.node = entry.node;
            owner.handle = entry.handle;
            owner.pid = pid_t(entry.pid);
            owner.uid = uid_t(entry.uid);
            owner.tappable = (entry.flags & wire::OWNER_TAPS) != 0;
            owner.registeredNs = int64_t(entry.registered);
            owner.connectionsHanded = entry.handed;
            all.push_back(std::move(owner));
        }
        if (!more) {
            *out = std::move(all);
            return OK;
        }
        cursor = all.back().name;
    }
}

status_t DaemonObserver::watch(const std::string& name) {
    // Checked here too: a name too long for a request would cost the
    // connection.
    if (!name.empty() && !isValidName(name)) return -EINVAL;
    int32_t replyStatus;
    std::vector<uint8_t> ignored;
    status_t status = request(wire::WATCH, name, -1, &replyStatus, &ignored);
    return status != OK ? status : replyStatus;
}

status_t DaemonObserver::tap(uint64_t node, uint32_t maxBytes, int* fd) {
    *fd = -1;
    if (maxBytes > MAX_TAP_BYTES) return -EINVAL;
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return -errno;
    UniqueFd ours(ends[0]);
    UniqueFd theirs(ends[1]);
    std::vector<uint8_t> payload = wire::encodeMonitor(node, maxBytes);
    int32_t replyStatus;
    std::vector<uint8_t> ignored;
    status_t status =
        request(wire::MONITOR,
                std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()),
                theirs.get(), &replyStatus, &ignored);
    if (status != OK) return status;
    if (replyStatus != OK) return replyStatus;
    *fd = ours.release();
    return OK;
}

status_t DaemonObserver::nextEvent(NameEvent* event, int timeoutMs) {
    status_t status = OK;
    if (events_.empty() && !broken_) {
        transport::Deadline deadline(timeoutMs < 0 ? 0 : timeoutMs);
        wire::Header header;
        const uint8_t* bytes;
        status = transport::receiveFrame(
            socket_.get(), reader_,
            transport::ReceiveWait::polling(timeoutMs < 0 ? nullptr : &deadline), &header, &bytes);
        if (status == OK) status = queueNotice(header, bytes);
        if (status == OK) status = queueBuffered();
        if (status != OK && status != -ETIMEDOUT) fail(status);
    }
    // Only a broken connection leaves nothing queued without a status.
    if (events_.empty()) return status != OK ? status : -EPIPE;
    *event = std::move(events_.front());
    events_.pop_front();
    showQueued();
    return OK;
}

}  // namespace

status_t Observer::open(std::unique_ptr<Observer>* out) {
    UniqueFd socket;
    if (status_t status = transport::connectDaemonSocket(&socket); status != OK) return status;
    auto observer = std::make_unique<DaemonObserver>(std::move(socket));
    if (status_t status = observer->start(); status != OK) return status;
    *out = std::move(observer);
    return OK;
}

}  // namespace ipc
