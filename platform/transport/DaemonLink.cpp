#include "DaemonLink.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "DaemonSocket.h"
#include "Environment.h"
#include "Fork.h"
#include "ObjectTable.h"
#include "Protocol.h"
#include "Receive.h"
#include "RemoteBinder.h"
#include "ServiceHost.h"
#include "TapRecord.h"
#include "Taps.h"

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
    UniqueFd socketFd;
    if (status_t status = connectDaemonSocket(&socketFd); status != OK) return status;
    fd_ = std::move(socketFd);
    owner_ = processId();
    ++generation_;
    reader_.emplace(wire::MAX_DAEMON_REPLY);
    timeoutSetMs_ = 0;
    watchingAll_ = false;
    // The service library takes taps: say so, or ipcd refuses monitors of
    // this process.
    Deadline deadline(transactionTimeoutMs());
    if (status_t status =
            greetDaemon(fd_.get(), *reader_, ReceiveWait::blocking(&deadline, &timeoutSetMs_),
                        nextSerialLocked(), wire::HELLO_TAPS);
        status != OK) {
        dropLocked();
        return status;
    }
    // A new daemon knows nothing of the names this process served before.
    for (Registration& registration : registrations_) {
        if (status_t status = reclaimLocked(registration); status != OK) return status;
    }
    return OK;
}

status_t DaemonLink::reclaimLocked(Registration& registration) {
    registration.active = false;
    registration.freed = false;
    int32_t replyStatus;
    status_t status = registerLocked(registration.name, registration.handle, &replyStatus, false);
    if (status == OK && replyStatus == -EEXIST) {
        // Taken while the daemon was away. Watched first, then asked for
        // again: freed before the watch, it is granted now; freed after,
        // its REMOVED brings the next REGISTER.
        status = watchLocked(registration.name);
        if (status == OK) {
            status = registerLocked(registration.name, registration.handle, &replyStatus, false);
        }
    }
    if (status != OK) return status;
    registration.active = replyStatus == OK;
    return OK;
}

status_t DaemonLink::watchLocked(const std::string& name) {
    if (watchingAll_) return OK;
    iovec piece{const_cast<char*>(name.data()), name.size()};
    int32_t replyStatus;
    std::vector<uint8_t> ignored;
    status_t status = requestLocked(wire::WATCH, &piece, 1, &replyStatus, &ignored, false);
    if (status != OK || replyStatus != -ENOSPC) return status;
    // Past the daemon's watches per connection: one watch on every name
    // covers the rest.
    status = requestLocked(wire::WATCH, nullptr, 0, &replyStatus, &ignored, false);
    if (status == OK && replyStatus == OK) watchingAll_ = true;
    return status;
}

void DaemonLink::reregisterFreedLocked() {
    if (!freedPending_ || !ownedLocked()) return;
    freedPending_ = false;
    for (Registration& registration : registrations_) {
        if (registration.active || !registration.freed) continue;
        registration.freed = false;
        int32_t replyStatus;
        if (registerLocked(registration.name, registration.handle, &replyStatus, false) != OK) {
            return;  // the connection is gone; reconnecting asks for all
        }
        // Refused again: another process was quicker; its REMOVED comes too.
        registration.active = replyStatus == OK;
    }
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

bool DaemonLink::takePushedLocked(const wire::Header& header, const uint8_t* payload) {
    switch (header.kind) {
        case wire::INCOMING:
        case wire::TAP: {
            // Only an fd sent with this very frame: one that came with the
            // bytes of a reply behind it is that reply's, and breaks the
            // connection.
            UniqueFd fd(reader_->takeFdOfLastFrame());
            if (!fd || header.size != 0) return false;
            if (header.kind == wire::TAP) {
                if (header.arg < 0 || uint32_t(header.arg) > MAX_TAP_BYTES) return false;
                acceptTap(fd.release(), uint32_t(header.arg));
            } else if (hostsObjects()) {
                acceptIncoming(fd.release());
            }
            return true;
        }
        case wire::ADDED:
        case wire::REMOVED: {
            uint64_t node;
            uint32_t handle;
            std::string_view name;
            if (!wire::decodeNameNotice(payload, header.size, &node, &handle, &name) ||
                !wire::isValidServiceName(reinterpret_cast<const uint8_t*>(name.data()),
                                          name.size())) {
                return false;
            }
            if (header.kind == wire::ADDED) return true;
            // A name of this process that another one held is free: ask at
            // once (reregisterFreedLocked, outside the request that read it).
            for (Registration& registration : registrations_) {
                if (!registration.active && registration.name == name) {
                    registration.freed = true;
                    freedPending_ = true;
                }
            }
            return true;
        }
        default:
            return false;
    }
}

void DaemonLink::processBufferedLocked() {
    wire::Header header;
    const uint8_t* payload;
    while (fd_.valid()) {
        wire::FrameReader::Result result = reader_->next(&header, &payload);
        if (result == wire::FrameReader::Result::NeedMore) break;
        if (result == wire::FrameReader::Result::Invalid || !takePushedLocked(header, payload)) {
            dropLocked();
            return;
        }
    }
    // With nothing buffered, every fd must have been taken by an INCOMING
    // or a TAP.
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
    status_t status = sendWithin(fd_.get(), &deadline, request, payload, count);
    if (status != OK) {
        dropLocked();
        if (status == -EPIPE && mayReconnect && ensureConnectedLocked() == OK) {
            return requestLocked(kind, payload, count, replyStatus, replyPayload, false);
        }
        return status == -ETIMEDOUT ? -ETIMEDOUT : -EPIPE;
    }
    while (true) {
        wire::Header header;
        const uint8_t* bytes;
        status = readFrame(fd_.get(), *reader_, deadline, &timeoutSetMs_, &header, &bytes);
        if (status != OK) {
            dropLocked();
            return status;
        }
        if (header.kind != wire::REPLY) {
            if (takePushedLocked(header, bytes)) continue;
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

status_t DaemonLink::registerLocked(const std::string& name, uint32_t handle, int32_t* replyStatus,
                                    bool mayReconnect) {
    std::vector<uint8_t> payload = wire::encodeRegister(handle, name);
    iovec piece{payload.data(), payload.size()};
    std::vector<uint8_t> ignored;
    return requestLocked(wire::REGISTER, &piece, 1, replyStatus, &ignored, mayReconnect);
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
    registrations_.push_back({utf8, handle, true, false});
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
    const Deadline deadline(transactionTimeoutMs());
    if (sendWithin(fd_.get(), &deadline, request, &piece, 1, theirs.get()) != OK) {
        dropLocked();
        return -EPIPE;
    }
    *fd = ours.release();
    return OK;
}

void DaemonLink::reset() {
    LockHold lock(mutex_);
    dropLocked();
    registrations_.clear();
    freedPending_ = false;
    ++generation_;
}

int DaemonLink::serveTurn(Clock::time_point* nextAttempt) {
    LockHold lock(mutex_);
    if (!ownedLocked() && Clock::now() >= *nextAttempt) {
        // Reconnecting registers this process's names again.
        *nextAttempt = Clock::now() + std::chrono::milliseconds(SERVE_TICK_MS);
        ensureConnectedLocked();
    }
    // Frames another thread's request read along with its reply.
    if (fd_.valid()) processBufferedLocked();
    reregisterFreedLocked();
    return fd_.get();
}

void DaemonLink::drainIfCurrent(int fd) {
    LockHold lock(mutex_);
    // Another thread may have dropped (and replaced) the connection.
    if (fd_.get() != fd) return;
    drainLocked();
    reregisterFreedLocked();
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
