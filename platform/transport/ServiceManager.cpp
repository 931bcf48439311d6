// The daemon connection: one per process, shared by every thread under one
// mutex. Requests are answered in order, so a request is: send, then read
// until the reply with its serial, handing any INCOMING that arrives in
// between to the service host.
#include "ServiceManager.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "LocalBinder.h"
#include "Testing.h"
#include "Transport.h"

namespace ipc {

namespace transport {

namespace {

// How long the entries of an enumeration answer look-ups of its names
// without asking the daemon. A listing looks up every name it got, one
// round trip each; a reference from the entries is no more stale than one
// looked up a moment before the service went away (its calls fail the same
// way), and a second is short enough that nobody keeps acting on it. A big
// registry takes longer to list than to enumerate, so each name adds a
// little: without it, the names past the first second each cost a round
// trip to the daemon (30,000 names: about a fifth of a millisecond each).
constexpr std::chrono::milliseconds LISTED_LIFETIME{1000};
constexpr std::chrono::microseconds LISTED_LIFETIME_PER_NAME{100};
// Most names one enumeration collects, so a daemon that pages forever
// cannot exhaust memory.
constexpr size_t MAX_ENUMERATED_NAMES = 1u << 20;
// How often serveForever asks again for a name of this process that a new
// daemon refused (another process took it while the daemon was away), so
// the name comes back within a second of being freed. One REGISTER per
// name and interval, only while such a name exists.
constexpr std::chrono::milliseconds REREGISTER_INTERVAL{500};

// A name this process registered, kept to register it again when the
// daemon comes back. active: the daemon accepted the latest REGISTER.
struct Registration {
    std::string name;
    uint32_t handle;
    bool active;
};

// Where a listed name lives, as its LIST entry gave it.
struct Listed {
    uint64_t node;
    uint32_t handle;
};

std::atomic<bool> stopRequested{false};

class DaemonLink {
  public:
    // One connection carries every request in order, so a request holds
    // the lock for its whole round trip. Waiting for it is bounded by the
    // transaction timeout (see LinkLock): N threads facing a hung daemon
    // each give up after at most twice the timeout, not N times it.
    // Lock order: this, then the service host's and the connection
    // registry's own locks (acceptIncoming runs under it), never the other
    // way round.
    std::timed_mutex mutex;

    // Everything below is guarded by mutex.
    int fd = -1;
    // The process that connected: a forked child must not share the
    // parent's connection, so it makes its own.
    pid_t owner = 0;
    // Counts connections made, so a node id from an earlier daemon (ids
    // restart with the daemon) is never used on a later one.
    uint64_t generation = 0;
    std::optional<wire::FrameReader> reader;
    int timeoutSetMs = 0;  // SO_RCVTIMEO on fd
    std::vector<Registration> registrations;
    sp<ServiceManager> proxy;
    // The entries of the latest enumeration on this connection, and when it
    // began. Any other request, and losing the connection, empties it.
    std::unordered_map<std::string, Listed> listed;
    std::chrono::steady_clock::time_point listedAt;
    std::chrono::steady_clock::duration listedFor{};

    status_t ensureConnectedLocked();
    // Makes sure there is a connection of this process's own. A process that
    // hosts services also handles what the daemon pushed and so notices a
    // connection the daemon has closed. One that hosts nothing gets nothing
    // pushed and skips that (a poll per request): a closed connection shows
    // when the request cannot be sent, and requestLocked connects again.
    // checkAlive looks for a closed connection in any case.
    status_t readyLocked(bool checkAlive = false) {
        if (fd >= 0 && owner == processId() && (checkAlive || hostsObjects())) drainLocked();
        return ensureConnectedLocked();
    }
    void dropLocked();
    // Sends a request and waits for its reply; OK with the reply's status
    // and payload, else the connection is dropped and the failure returned.
    // A request the daemon could not have seen, because the connection was
    // closed before it was sent, goes once more on a new connection when
    // mayReconnect.
    status_t requestLocked(uint16_t kind, const iovec* payload, int count, int32_t* replyStatus,
                           std::vector<uint8_t>* replyPayload, bool mayReconnect = true);
    // The first exchange on a new connection: OK when the daemon serves it,
    // else why not (REFUSED's status: -ENOSPC at a connection limit, -EMFILE
    // when it has no fd to spare). Costs one round trip per connection.
    status_t helloLocked();
    status_t registerLocked(const std::string& name, uint32_t handle, int32_t* replyStatus,
                            bool mayReconnect);
    // Asks again for every name of this process the daemon refused.
    void reregisterRefusedLocked();
    // The listed entry of a name, if the latest enumeration is recent enough.
    const Listed* findListedLocked(const std::string& name) const;
    // Handles frames the daemon pushed and that were already read.
    void processBufferedLocked();
    // Reads and handles whatever the daemon pushed, without blocking.
    void drainLocked();

  private:
    uint32_t nextSerialLocked() {
        if (++lastSerial_ == 0) ++lastSerial_;
        return lastSerial_;
    }
    bool takeIncomingLocked(const wire::Header& header);

    uint32_t lastSerial_ = 0;
};

// Never destroyed: connection threads may still use it while the process exits.
DaemonLink& daemonLink() {
    static DaemonLink* link = new DaemonLink;
    return *link;
}

// Holds the daemon link's lock, or gives up waiting for it after the
// transaction timeout (then it is not held).
class LinkLock {
  public:
    explicit LinkLock(DaemonLink& link) : lock_(link.mutex, std::defer_lock) {
        (void)lock_.try_lock_for(std::chrono::milliseconds(transactionTimeoutMs()));
    }
    explicit operator bool() const { return lock_.owns_lock(); }
    void unlock() { lock_.unlock(); }

  private:
    std::unique_lock<std::timed_mutex> lock_;
};

status_t DaemonLink::ensureConnectedLocked() {
    if (fd >= 0) {
        if (owner == processId()) return OK;
        // Inherited through fork: the parent's connection and its names stay
        // with the parent.
        dropLocked();
        registrations.clear();
    }
    std::string path;
    // -ENOENT (no path to try), -EPERM (an untrusted directory) or
    // -ENAMETOOLONG tell the caller what to fix; so does connect's errno.
    if (status_t status = findDaemonSocket(&path); status != OK) return status;

    int socketFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socketFd < 0) return -errno;
    // Also bounds connect() when the daemon's backlog is full.
    setSendTimeout(socketFd, transactionTimeoutMs());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path.data(), path.size());
    socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    while (connect(socketFd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        if (errno == EINTR) continue;
        if (errno == EISCONN) break;
        status_t status = -errno;
        close(socketFd);
        return status;
    }

    fd = socketFd;
    owner = processId();
    ++generation;
    reader.emplace(wire::MAX_DAEMON_REPLY);
    timeoutSetMs = 0;
    if (status_t status = helloLocked(); status != OK) {
        dropLocked();
        return status;
    }
    // A new daemon knows nothing of the names this process served before.
    for (Registration& registration : registrations) {
        int32_t replyStatus;
        status_t status =
            registerLocked(registration.name, registration.handle, &replyStatus, false);
        if (status != OK) return status;
        registration.active = replyStatus == OK;
    }
    return OK;
}

void DaemonLink::dropLocked() {
    if (fd >= 0) close(fd);
    fd = -1;
    reader.reset();
    listed.clear();
}

const Listed* DaemonLink::findListedLocked(const std::string& name) const {
    if (listed.empty() || std::chrono::steady_clock::now() - listedAt >= listedFor) {
        return nullptr;
    }
    auto found = listed.find(name);
    return found == listed.end() ? nullptr : &found->second;
}

bool DaemonLink::takeIncomingLocked(const wire::Header& header) {
    if (header.size != 0) return false;
    int incoming = reader->takeFd();
    if (incoming < 0) return false;
    if (hostsObjects()) {
        acceptIncoming(incoming);
    } else {
        close(incoming);
    }
    return true;
}

void DaemonLink::processBufferedLocked() {
    wire::Header header;
    const uint8_t* payload;
    while (fd >= 0) {
        wire::FrameReader::Result result = reader->next(&header, &payload);
        if (result == wire::FrameReader::Result::NeedMore) break;
        if (result == wire::FrameReader::Result::Invalid || header.kind != wire::INCOMING ||
            !takeIncomingLocked(header)) {
            dropLocked();
            return;
        }
    }
    // With nothing buffered, every fd must have been taken by an INCOMING.
    if (fd >= 0 && reader->buffered() == 0 && reader->pendingFds() != 0) dropLocked();
}

void DaemonLink::drainLocked() {
    processBufferedLocked();
    while (fd >= 0) {
        pollfd readable{fd, POLLIN, 0};
        if (poll(&readable, 1, 0) <= 0) return;
        ssize_t got = reader->fill(fd);
        if (got <= 0 && got != -EAGAIN && got != -EINTR) {
            dropLocked();
            return;
        }
        processBufferedLocked();
    }
}

status_t DaemonLink::requestLocked(uint16_t kind, const iovec* payload, int count,
                                   int32_t* replyStatus, std::vector<uint8_t>* replyPayload,
                                   bool mayReconnect) {
    // Only look-ups right after an enumeration may rely on its entries.
    if (kind != wire::LIST) listed.clear();
    wire::Header request;
    request.kind = kind;
    request.serial = nextSerialLocked();
    Deadline deadline(transactionTimeoutMs());
    status_t status = wire::sendFrame(fd, request, payload, count);
    if (status != OK) {
        dropLocked();
        if (status == -EPIPE && mayReconnect && ensureConnectedLocked() == OK) {
            return requestLocked(kind, payload, count, replyStatus, replyPayload, false);
        }
        return status == -EAGAIN ? -ETIMEDOUT : -EPIPE;
    }
    while (true) {
        wire::Header header;
        const uint8_t* bytes;
        status = readFrame(fd, *reader, deadline, &timeoutSetMs, &header, &bytes);
        if (status != OK) {
            dropLocked();
            return status;
        }
        if (header.kind == wire::INCOMING) {
            if (takeIncomingLocked(header)) continue;
        } else if (header.kind == wire::REPLY && header.serial == request.serial) {
            *replyStatus = header.arg;
            replyPayload->assign(bytes, bytes + header.size);
            // Pushed frames read along with the reply are handled now: nobody
            // may look at this socket again for a while.
            processBufferedLocked();
            // A reply that came with an fd, or with bytes that are no frame,
            // broke the connection: what it named belongs to the dropped
            // connection and cannot be reached, so it is no answer.
            if (fd < 0) return -EPROTO;
            return OK;
        }
        dropLocked();
        return -EPROTO;
    }
}

status_t DaemonLink::helloLocked() {
    wire::Header request;
    request.kind = wire::HELLO;
    request.serial = nextSerialLocked();
    status_t status = wire::sendFrame(fd, request, nullptr, 0);
    // A daemon that refuses may have closed before the request went out; its
    // REFUSED is still there to read.
    if (status != OK && status != -EPIPE) return status == -EAGAIN ? -ETIMEDOUT : -EPIPE;
    Deadline deadline(transactionTimeoutMs());
    wire::Header header;
    const uint8_t* payload;
    status = readFrame(fd, *reader, deadline, &timeoutSetMs, &header, &payload);
    if (status != OK) return status;
    if (header.kind == wire::REFUSED) return header.arg < 0 ? header.arg : -ECONNREFUSED;
    if (header.kind == wire::REPLY && header.serial == request.serial && header.arg == OK) {
        return OK;
    }
    return -EPROTO;
}

status_t DaemonLink::registerLocked(const std::string& name, uint32_t handle, int32_t* replyStatus,
                                    bool mayReconnect) {
    std::vector<uint8_t> payload = wire::encodeRegister(handle, name);
    iovec piece{payload.data(), payload.size()};
    std::vector<uint8_t> ignored;
    return requestLocked(wire::REGISTER, &piece, 1, replyStatus, &ignored, mayReconnect);
}

void DaemonLink::reregisterRefusedLocked() {
    for (Registration& registration : registrations) {
        if (registration.active) continue;
        int32_t replyStatus;
        if (registerLocked(registration.name, registration.handle, &replyStatus, false) != OK) {
            return;  // the connection is gone; reconnecting asks for all
        }
        registration.active = replyStatus == OK;
    }
}

bool isValidName(const std::string& utf8) {
    return wire::isValidServiceName(reinterpret_cast<const uint8_t*>(utf8.data()), utf8.size());
}

// Splits one LIST page into names and their entries; false when it is
// malformed.
bool parseListPage(const std::vector<uint8_t>& page, Vector<String16>* names,
                   std::unordered_map<std::string, Listed>* entries, bool* more) {
    std::vector<wire::ListEntry> parsed;
    if (!wire::decodeListPage(page.data(), page.size(), &parsed, more)) return false;
    for (const wire::ListEntry& entry : parsed) {
        names->add(String16(entry.name.data(), entry.name.size()));
        entries->insert_or_assign(std::string(entry.name), Listed{entry.node, entry.handle});
    }
    return true;
}

class ServiceManagerProxy : public ServiceManager {
  public:
    sp<IBinder> lookupService(const String16& name) override;
    status_t registerService(const String16& name, const sp<IBinder>& service) override;
    Vector<String16> enumerateServices() override;
};

sp<IBinder> ServiceManagerProxy::lookupService(const String16& name) {
    std::string utf8 = name.toUtf8();
    if (!isValidName(utf8)) return nullptr;
    DaemonLink& link = daemonLink();
    LinkLock lock(link);
    if (!lock || link.readyLocked() != OK) return nullptr;
    // A service of this very process is called in-process: its INCOMING
    // would only be read by this thread, which would be busy waiting.
    for (const Registration& registration : link.registrations) {
        if (registration.active && registration.name == utf8) {
            return lookupHandle(registration.handle);
        }
    }
    // Entries of this connection only: node ids restart with the daemon.
    if (const Listed* listed = link.findListedLocked(utf8)) {
        return makeRemoteBinder(link.generation, listed->node, listed->handle);
    }
    iovec piece{utf8.data(), utf8.size()};
    int32_t replyStatus;
    std::vector<uint8_t> reply;
    if (link.requestLocked(wire::LOOKUP, &piece, 1, &replyStatus, &reply) != OK) return nullptr;
    if (replyStatus != OK) return nullptr;
    uint64_t node = 0;
    uint32_t handle = 0;
    if (!wire::decodeLookupReply(reply.data(), reply.size(), &node, &handle)) {
        link.dropLocked();
        return nullptr;
    }
    uint64_t generation = link.generation;
    lock.unlock();
    return makeRemoteBinder(generation, node, handle);
}

status_t ServiceManagerProxy::registerService(const String16& name, const sp<IBinder>& service) {
    if (!service || !service->localBinder()) return -EINVAL;
    std::string utf8 = name.toUtf8();
    if (!isValidName(utf8)) return -EINVAL;
    uint32_t handle = assignHandle(service);

    DaemonLink& link = daemonLink();
    LinkLock lock(link);
    if (!lock) return -ETIMEDOUT;
    status_t status = link.readyLocked();
    if (status != OK) return status;
    int32_t replyStatus;
    status = link.registerLocked(utf8, handle, &replyStatus, true);
    if (status != OK) return status;
    if (replyStatus != OK) return replyStatus;
    for (Registration& registration : link.registrations) {
        if (registration.name == utf8) {
            registration.handle = handle;
            registration.active = true;
            return OK;
        }
    }
    link.registrations.push_back({utf8, handle, true});
    return OK;
}

Vector<String16> ServiceManagerProxy::enumerateServices() {
    Vector<String16> names;
    DaemonLink& link = daemonLink();
    LinkLock lock(link);
    if (!lock || link.readyLocked() != OK) return {};
    // Kept only when every page arrives; the age counts from the first.
    link.listed.clear();
    std::unordered_map<std::string, Listed> entries;
    auto startedAt = std::chrono::steady_clock::now();
    uint64_t generation = link.generation;
    std::string cursor;
    while (true) {
        iovec piece{cursor.data(), cursor.size()};
        int32_t replyStatus;
        std::vector<uint8_t> page;
        if (link.requestLocked(wire::LIST, &piece, cursor.empty() ? 0 : 1, &replyStatus, &page) !=
                OK ||
            replyStatus != OK) {
            return {};
        }
        size_t before = names.size();
        bool more = false;
        bool valid =
            parseListPage(page, &names, &entries, &more) && names.size() <= MAX_ENUMERATED_NAMES;
        // Each page must move past the cursor, or paging would never end.
        if (valid && more) {
            valid = names.size() > before &&
                    (before == 0 || names[before - 1] < names[names.size() - 1]);
        }
        if (!valid) {
            link.dropLocked();
            return {};
        }
        if (!more) {
            // Not when the pages came over more than one connection.
            if (link.generation == generation) {
                link.listedFor = LISTED_LIFETIME + LISTED_LIFETIME_PER_NAME * entries.size();
                link.listed = std::move(entries);
                link.listedAt = startedAt;
            }
            return names;
        }
        cursor = names[names.size() - 1].toUtf8();
    }
}

}  // namespace

status_t openServiceConnection(uint64_t generation, uint64_t node, int* fd) {
    DaemonLink& link = daemonLink();
    LinkLock lock(link);
    if (!lock) return -ETIMEDOUT;
    // The node id means something only to the daemon that gave it out.
    if (link.fd < 0 || link.owner != processId() || link.generation != generation) return -EPIPE;
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return -errno;
    std::vector<uint8_t> payload = wire::encodeNode(node);
    iovec piece{payload.data(), payload.size()};
    wire::Header request;
    request.kind = wire::CONNECT;
    status_t status = wire::sendFrame(link.fd, request, &piece, 1, ends[1]);
    close(ends[1]);
    if (status != OK) {
        close(ends[0]);
        link.dropLocked();
        return -EPIPE;
    }
    setSendTimeout(ends[0], transactionTimeoutMs());
    *fd = ends[0];
    return OK;
}

void resetForTesting() {
    {
        DaemonLink& link = daemonLink();
        std::lock_guard lock(link.mutex);
        link.dropLocked();
        link.registrations.clear();
        ++link.generation;
        forgetTimeout();
        stopRequested.store(false);
    }
    // Connections made through the old link are of no use to the new one.
    dropIdleConnections();
}

void lockDaemonLink(bool take) {
    if (take) {
        daemonLink().mutex.lock();
    } else {
        daemonLink().mutex.unlock();
    }
}

status_t connectForTesting() {
    DaemonLink& link = daemonLink();
    LinkLock lock(link);
    return lock ? link.readyLocked(true) : -ETIMEDOUT;
}

}  // namespace transport

using transport::daemonLink;
using transport::DaemonLink;
using transport::LinkLock;

sp<ServiceManager> defaultServiceManager() {
    DaemonLink& link = daemonLink();
    LinkLock lock(link);
    if (!lock || link.readyLocked(true) != OK) return nullptr;
    if (!link.proxy) link.proxy = sp<ServiceManager>(new transport::ServiceManagerProxy);
    return link.proxy;
}

status_t serveForever() {
    using Clock = std::chrono::steady_clock;
    DaemonLink& link = daemonLink();
    Clock::time_point nextAttempt = Clock::now();
    Clock::time_point nextReregister = Clock::now();
    while (!transport::stopRequested.load()) {
        int fd;
        {
            std::lock_guard lock(link.mutex);
            if ((link.fd < 0 || link.owner != transport::processId()) &&
                Clock::now() >= nextAttempt) {
                // Reconnecting registers this process's names again.
                nextAttempt = Clock::now() + std::chrono::milliseconds(transport::SERVE_TICK_MS);
                link.ensureConnectedLocked();
            } else if (link.fd >= 0 && link.owner == transport::processId() &&
                       Clock::now() >= nextReregister) {
                nextReregister = Clock::now() + transport::REREGISTER_INTERVAL;
                link.reregisterRefusedLocked();
            }
            // Frames another thread's request read along with its reply.
            if (link.fd >= 0) link.processBufferedLocked();
            fd = link.fd;
        }
        if (fd < 0) {
            poll(nullptr, 0, transport::SERVE_TICK_MS);
            continue;
        }
        pollfd readable{fd, POLLIN, 0};
        if (poll(&readable, 1, transport::SERVE_TICK_MS) > 0) {
            std::lock_guard lock(link.mutex);
            // Another thread may have dropped (and replaced) the connection.
            if (link.fd == fd) link.drainLocked();
        }
    }
    transport::stopRequested.store(false);
    return OK;
}

void stopServing() {
    transport::stopRequested.store(true);
}

}  // namespace ipc
