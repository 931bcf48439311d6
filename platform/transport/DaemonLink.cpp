#include "DaemonLink.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "Environment.h"
#include "Fork.h"
#include "ObjectTable.h"
#include "Protocol.h"
#include "Receive.h"
#include "RemoteBinder.h"
#include "ServiceHost.h"
#include "SocketPath.h"

namespace ipc::transport {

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

}  // namespace

DaemonLink& daemonLink() {
    static DaemonLink* link = new DaemonLink;
    return *link;
}

bool DaemonLink::ownedLocked() const {
    return fd_.valid() && owner_ == processId();
}

status_t DaemonLink::readyLocked(bool checkAlive) {
    if (ownedLocked() && (checkAlive || hostsObjects())) drainLocked();
    return ensureConnectedLocked();
}

status_t DaemonLink::ensureConnectedLocked() {
    if (fd_.valid()) {
        if (owner_ == processId()) return OK;
        // Inherited through fork: the parent's connection and its names stay
        // with the parent.
        dropLocked();
        registrations_.clear();
    }
    std::string path;
    // -ENOENT (no path to try), -EPERM (an untrusted directory) or
    // -ENAMETOOLONG tell the caller what to fix; so does connect's errno.
    if (status_t status = findDaemonSocket(&path); status != OK) return status;

    UniqueFd socketFd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socketFd) return -errno;
    // Also bounds connect() when the daemon's backlog is full.
    setSendTimeout(socketFd.get(), transactionTimeoutMs());
    sockaddr_un address;
    socklen_t length;
    if (!wire::socketAddress(path, &address, &length)) return -ENAMETOOLONG;
    while (::connect(socketFd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) {
        if (errno == EINTR) continue;
        if (errno == EISCONN) break;
        return -errno;
    }

    fd_ = std::move(socketFd);
    owner_ = processId();
    ++generation_;
    reader_.emplace(wire::MAX_DAEMON_REPLY);
    timeoutSetMs_ = 0;
    if (status_t status = helloLocked(); status != OK) {
        dropLocked();
        return status;
    }
    // A new daemon knows nothing of the names this process served before.
    for (Registration& registration : registrations_) {
        int32_t replyStatus;
        status_t status =
            registerLocked(registration.name, registration.handle, &replyStatus, false);
        if (status != OK) return status;
        registration.active = replyStatus == OK;
    }
    return OK;
}

void DaemonLink::dropLocked() {
    fd_.reset();
    reader_.reset();
    listed_.clear();
}

const Listed* DaemonLink::findListedLocked(const std::string& name) const {
    if (listed_.empty() || Clock::now() - listedAt_ >= listedFor_) return nullptr;
    auto found = listed_.find(name);
    return found == listed_.end() ? nullptr : &found->second;
}

bool DaemonLink::takeIncomingLocked(const wire::Header& header) {
    if (header.size != 0) return false;
    // Only an fd sent with this very frame: one that came with the bytes of
    // a reply behind it is that reply's, and breaks the connection.
    UniqueFd incoming(reader_->takeFdOfLastFrame());
    if (!incoming) return false;
    if (hostsObjects()) acceptIncoming(incoming.release());
    return true;
}

void DaemonLink::processBufferedLocked() {
    wire::Header header;
    const uint8_t* payload;
    while (fd_.valid()) {
        wire::FrameReader::Result result = reader_->next(&header, &payload);
        if (result == wire::FrameReader::Result::NeedMore) break;
        if (result == wire::FrameReader::Result::Invalid || header.kind != wire::INCOMING ||
            !takeIncomingLocked(header)) {
            dropLocked();
            return;
        }
    }
    // With nothing buffered, every fd must have been taken by an INCOMING.
    if (fd_.valid() && reader_->buffered() == 0 && reader_->pendingFds() != 0) dropLocked();
}

void DaemonLink::drainLocked() {
    processBufferedLocked();
    // Past the accept rate, INCOMING frames wait in the daemon's queue.
    while (fd_.valid() && acceptPauseMs() == 0) {
        pollfd readable{fd_.get(), POLLIN, 0};
        if (poll(&readable, 1, 0) <= 0) return;
        ssize_t got = reader_->fill(fd_.get());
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
    if (kind != wire::LIST) listed_.clear();
    wire::Header request;
    request.kind = kind;
    request.serial = nextSerialLocked();
    Deadline deadline(transactionTimeoutMs());
    status_t status = wire::sendFrame(fd_.get(), request, payload, count);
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
        status = readFrame(fd_.get(), *reader_, deadline, &timeoutSetMs_, &header, &bytes);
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
            if (!fd_.valid()) return -EPROTO;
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
    status_t status = wire::sendFrame(fd_.get(), request, nullptr, 0);
    // A daemon that refuses may have closed before the request went out; its
    // REFUSED is still there to read.
    if (status != OK && status != -EPIPE) return status == -EAGAIN ? -ETIMEDOUT : -EPIPE;
    Deadline deadline(transactionTimeoutMs());
    wire::Header header;
    const uint8_t* payload;
    status = readFrame(fd_.get(), *reader_, deadline, &timeoutSetMs_, &header, &payload);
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
    for (Registration& registration : registrations_) {
        if (registration.active) continue;
        int32_t replyStatus;
        if (registerLocked(registration.name, registration.handle, &replyStatus, false) != OK) {
            return;  // the connection is gone; reconnecting asks for all
        }
        registration.active = replyStatus == OK;
    }
}

status_t DaemonLink::connect() {
    if (!tryLock()) return -ETIMEDOUT;
    LockHold lock(mutex_, LockHold::Adopt{});
    return readyLocked(true);
}

sp<IBinder> DaemonLink::lookup(const std::string& utf8) {
    if (!tryLock()) return nullptr;
    LockHold lock(mutex_, LockHold::Adopt{});
    if (readyLocked() != OK) return nullptr;
    // A service of this very process is called in-process: its INCOMING
    // would only be read by this thread, which would be busy waiting.
    for (const Registration& registration : registrations_) {
        if (registration.active && registration.name == utf8) {
            return lookupHandle(registration.handle);
        }
    }
    // Entries of this connection only: node ids restart with the daemon.
    if (const Listed* listed = findListedLocked(utf8)) {
        return makeRemoteBinder(generation_, listed->node, listed->handle);
    }
    iovec piece{const_cast<char*>(utf8.data()), utf8.size()};
    int32_t replyStatus;
    std::vector<uint8_t> reply;
    if (requestLocked(wire::LOOKUP, &piece, 1, &replyStatus, &reply) != OK) return nullptr;
    if (replyStatus != OK) return nullptr;
    uint64_t node = 0;
    uint32_t handle = 0;
    if (!wire::decodeLookupReply(reply.data(), reply.size(), &node, &handle)) {
        dropLocked();
        return nullptr;
    }
    uint64_t generation = generation_;
    lock.unlock();
    return makeRemoteBinder(generation, node, handle);
}

status_t DaemonLink::registerName(const std::string& utf8, uint32_t handle) {
    if (!tryLock()) return -ETIMEDOUT;
    LockHold lock(mutex_, LockHold::Adopt{});
    status_t status = readyLocked();
    if (status != OK) return status;
    int32_t replyStatus;
    status = registerLocked(utf8, handle, &replyStatus, true);
    if (status != OK) return status;
    if (replyStatus != OK) return replyStatus;
    for (Registration& registration : registrations_) {
        if (registration.name == utf8) {
            registration.handle = handle;
            registration.active = true;
            return OK;
        }
    }
    registrations_.push_back({utf8, handle, true});
    return OK;
}

Vector<String16> DaemonLink::enumerate() {
    Vector<String16> names;
    if (!tryLock()) return {};
    LockHold lock(mutex_, LockHold::Adopt{});
    if (readyLocked() != OK) return {};
    // Kept only when every page arrives; the age counts from the first.
    listed_.clear();
    std::unordered_map<std::string, Listed> entries;
    auto startedAt = Clock::now();
    uint64_t generation = generation_;
    std::string cursor;
    while (true) {
        iovec piece{cursor.data(), cursor.size()};
        int32_t replyStatus;
        std::vector<uint8_t> page;
        if (requestLocked(wire::LIST, &piece, cursor.empty() ? 0 : 1, &replyStatus, &page) != OK ||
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
            dropLocked();
            return {};
        }
        if (!more) {
            // Not when the pages came over more than one connection.
            if (generation_ == generation) {
                listedFor_ = LISTED_LIFETIME + LISTED_LIFETIME_PER_NAME * entries.size();
                listed_ = std::move(entries);
                listedAt_ = startedAt;
            }
            return names;
        }
        cursor = names[names.size() - 1].toUtf8();
    }
}

status_t DaemonLink::openServiceConnection(uint64_t generation, uint64_t node, int* fd) {
    if (!tryLock()) return -ETIMEDOUT;
    LockHold lock(mutex_, LockHold::Adopt{});
    // The node id means something only to the daemon that gave it out.
    if (!ownedLocked() || generation_ != generation) return -EPIPE;
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return -errno;
    UniqueFd ours(ends[0]);
    UniqueFd theirs(ends[1]);
    std::vector<uint8_t> payload = wire::encodeNode(node);
    iovec piece{payload.data(), payload.size()};
    wire::Header request;
    request.kind = wire::CONNECT;
    if (wire::sendFrame(fd_.get(), request, &piece, 1, theirs.get()) != OK) {
        dropLocked();
        return -EPIPE;
    }
    setSendTimeout(ours.get(), transactionTimeoutMs());
    *fd = ours.release();
    return OK;
}

void DaemonLink::reset() {
    LockHold lock(mutex_);
    dropLocked();
    registrations_.clear();
    ++generation_;
}

int DaemonLink::serveTurn(Clock::time_point* nextAttempt, Clock::time_point* nextReregister) {
    LockHold lock(mutex_);
    if (!ownedLocked() && Clock::now() >= *nextAttempt) {
        // Reconnecting registers this process's names again.
        *nextAttempt = Clock::now() + std::chrono::milliseconds(SERVE_TICK_MS);
        ensureConnectedLocked();
    } else if (ownedLocked() && Clock::now() >= *nextReregister) {
        *nextReregister = Clock::now() + REREGISTER_INTERVAL;
        reregisterRefusedLocked();
    }
    // Frames another thread's request read along with its reply.
    if (fd_.valid()) processBufferedLocked();
    return fd_.get();
}

void DaemonLink::drainIfCurrent(int fd) {
    LockHold lock(mutex_);
    // Another thread may have dropped (and replaced) the connection.
    if (fd_.get() == fd) drainLocked();
}

status_t openServiceConnection(uint64_t generation, uint64_t node, int* fd) {
    return daemonLink().openServiceConnection(generation, node, fd);
}

// Taken before fork and released after it, in separate calls.
void lockDaemonLink(bool take) NO_THREAD_SAFETY_ANALYSIS {
    if (take) {
        daemonLink().forkLock();
    } else {
        daemonLink().forkUnlock();
    }
}

}  // namespace ipc::transport
