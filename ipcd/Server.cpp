#include "Server.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "Trim.h"

namespace ipcd {

using namespace ipc::wire;

namespace {

// epoll user data of the fds that are not connections; connection ids follow.
constexpr uint64_t LISTEN_TAG = 1;
constexpr uint64_t SIGNAL_TAG = 2;
constexpr ConnId FIRST_CONN_ID = 16;

const char* peerClosedReason(ssize_t error) {
    switch (-error) {
        case ECONNRESET:
        case EPIPE:
            return nullptr;  // the peer went away: an ordinary close
        case EPROTO:
            return "more file descriptors than one frame may carry";
        default:
            return strerror(int(-error));
    }
}

// A service takes SO_PEERCRED of its end of a service connection as its
// caller's identity. That holds only for a Unix stream socket made by the
// sender itself: a socket connected to another process (root's, say) would
// lend the sender that process's identity.
bool isSendersOwnSocket(int fd, const PeerCreds& sender) {
    int value = 0;
    socklen_t length = sizeof(value);
    if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &value, &length) != 0 || value != AF_UNIX) {
        return false;
    }
    length = sizeof(value);
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &value, &length) != 0 || value != SOCK_STREAM) {
        return false;
    }
    // A listening socket also reports its owner as its peer, but nobody is
    // at the other end: the service would be handed a socket to accept on.
    length = sizeof(value);
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &value, &length) != 0 || value != 0) {
        return false;
    }
    ucred peer{};
    length = sizeof(peer);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return false;
    return peer.pid == sender.pid && peer.uid == sender.uid;
}

// Tells a newcomer it will not be served, and closes it.
void refuse(ipc::UniqueFd fd, status_t why) {
    // 16 bytes always fit in a new socket's empty buffer, so this does not
    // block; a peer already gone is no matter.
    Header header;
    header.kind = REFUSED;
    header.arg = why;
    uint8_t frame[HEADER_SIZE];
    encodeHeader(header, frame);
    (void)send(fd.get(), frame, sizeof(frame), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Open fds of this process, or a guess when /proc is not there.
size_t countOpenFds() {
    constexpr size_t GUESS = 16;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return GUESS;
    size_t count = 0;
    while (readdir(dir)) ++count;
    closedir(dir);
    return count > 3 ? count - 3 : GUESS;  // ".", ".." and the directory's own fd
}

}  // namespace

Server::Server(const ServerConfig& config)
    : config_(config),
      log_(config.logFd),
      registry_(config.ownUid, config.allowUids, config.registry),
      nextId_(FIRST_CONN_ID) {}

Server::~Server() {
    closeAll();
}

status_t Server::init() {
    epoll_.reset(epoll_create1(EPOLL_CLOEXEC));
    if (!epoll_) return -errno;
    reserveFd_.reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
    readFdLimit();
    // The listening socket and the signalfd may come later: counted now.
    baseFds_ = countOpenFds() + 2;
    return ipc::OK;
}

status_t Server::listenOn(int listenFd) {
    ipc::UniqueFd owned(listenFd);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = LISTEN_TAG;
    if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, owned.get(), &event) < 0) return -errno;
    listen_ = std::move(owned);
    return ipc::OK;
}

status_t Server::watchSignals() {
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    signals_.reset(signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC));
    if (!signals_) return -errno;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = SIGNAL_TAG;
    if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, signals_.get(), &event) < 0) return -errno;
    return ipc::OK;
}

bool Server::refuseLogAllowed() {
    auto now = Clock::now();
    if (now - lastRefusalLog_ < std::chrono::milliseconds(REFUSAL_LOG_INTERVAL_MS)) {
        ++refusalsSuppressed_;
        return false;
    }
    lastRefusalLog_ = now;
    return true;
}

void Server::readFdLimit() {
    rlimit limit{};
    fdLimit_ = config_.fdLimit;
    if (fdLimit_ == 0 && getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        fdLimit_ = size_t(limit.rlim_cur);
    }
}

size_t Server::fdsInUse() const {
    return baseFds_ + connections_.size() + queuedFds_ + parkedFds_;
}

void Server::countParked(Connection& conn) {
    const size_t now = conn.reader.pendingFds();
    parkedFds_ += now - conn.parked;  // modulo arithmetic: fewer subtracts
    conn.parked = now;
}

bool Server::shedParkedFds(Connection& conn) {
    if (conn.parked == 0 || fdsToSpare(false) || registry_.namesOf(conn.id) != 0) {
        return false;
    }
    drop(conn, "file descriptors short: fds parked on an unfinished frame by a peer with no names");
    return true;
}

void Server::closeParkedFds(Connection& conn) {
    while (conn.reader.pendingFds() > 0) close(conn.reader.takeFd());
    conn.fdBatches.clear();
    countParked(conn);
}

bool Server::fdsToSpare(bool forConnected) const {
    // Newcomers stop at the headroom; INCOMING fds of connected peers may
    // take half of it, the other half stays for what one round reads.
    size_t headroom = std::min(FD_HEADROOM, fdLimit_ / 4);
    if (forConnected) headroom /= 2;
    return fdLimit_ == 0 || fdsInUse() + headroom < fdLimit_;
}

bool Server::adopt(int incoming, const PeerCreds& creds) {
    ipc::UniqueFd fd(incoming);
    readFdLimit();  // prlimit may have changed it
    if (!fdsToSpare(false)) {
        refuse(std::move(fd), -EMFILE);
        if (refuseLogAllowed()) {
            log_(
                "refused connection from uid %u: file descriptors kept for connected peers "
                "(%zu more refused before)",
                unsigned(creds.uid), refusalsSuppressed_);
            refusalsSuppressed_ = 0;
        }
        return false;
    }
    size_t& fromUid = perUid_[creds.uid];
    if (fromUid < config_.maxPerUid && connections_.size() >= config_.maxConnections) {
        displaceConnection(creds.uid);
    }
    if (connections_.size() >= config_.maxConnections || fromUid >= config_.maxPerUid) {
        if (fromUid == 0) perUid_.erase(creds.uid);
        refuse(std::move(fd), -ENOSPC);
        if (refuseLogAllowed()) {
            log_("refused connection from uid %u: limit reached (%zu more refused before)",
                 unsigned(creds.uid), refusalsSuppressed_);
            refusalsSuppressed_ = 0;
        }
        return false;
    }
    ConnId id = nextId_++;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = id;
    if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd.get(), &event) < 0) {
        if (fromUid == 0) perUid_.erase(creds.uid);
        return false;
    }
    ++fromUid;
    connections_.emplace(id, std::make_unique<Connection>(id, fd.release(), creds));
    return true;
}

bool Server::displaceConnection(uid_t uid) {
    auto heaviestUid =
        std::max_element(perUid_.begin(), perUid_.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; });
    auto own = perUid_.find(uid);
    const size_t ownCount = own == perUid_.end() ? 0 : own->second;
    if (heaviestUid == perUid_.end() || heaviestUid->second <= ownCount + 1) return false;
    const uid_t victimUid = heaviestUid->first;
    // Of that uid, the peer holding the most; never a registered service.
    Connection* victim = nullptr;
    for (auto& [id, conn] : connections_) {
        if (conn->dead || conn->creds.uid != victimUid || registry_.namesOf(id) != 0) continue;
        if (!victim || conn->held > victim->held) victim = conn.get();
    }
    if (!victim) return false;
    drop(*victim, "connection limit reached: displaced by a uid holding fewer connections");
    return true;
}

Server::Connection* Server::find(ConnId id) {
    auto found = connections_.find(id);
    return found == connections_.end() ? nullptr : found->second.get();
}

void Server::accept() {
    for (int i = 0; i < MAX_ACCEPTS_PER_WAKEUP; ++i) {
        ipc::UniqueFd fd(accept4(listen_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if ((errno == EMFILE || errno == ENFILE) && reserveFd_) {
                // Out of fds: take the peer off the backlog and close it, so
                // the listening socket does not stay readable forever.
                reserveFd_.reset();
                fd.reset(accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
                if (fd) refuse(std::move(fd), -EMFILE);
                reserveFd_.reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
                if (refuseLogAllowed()) log_("refused connection: out of file descriptors");
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) log_("accept: %s", strerror(errno));
            return;
        }
        ucred cred{};
        socklen_t length = sizeof(cred);
        if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &length) < 0) continue;
        adopt(fd.release(), PeerCreds{cred.pid, cred.uid, cred.gid});
    }
}

void Server::readSignals() {
    signalfd_siginfo info;
    while (read(signals_.get(), &info, sizeof(info)) == ssize_t(sizeof(info))) {
        if (info.ssi_signo == SIGTERM || info.ssi_signo == SIGINT) stop_ = true;
    }
}

void Server::onReadable(Connection& conn) {
    if (conn.readClosed) {
        // Hung up in both directions after a half-close: nobody is left to
        // read the replies.
        drop(conn, nullptr);
        return;
    }
    if (conn.backlogged) {
        // Reported again while it waits to be read: see below.
        if (conn.readAtTurn) setEvents(conn, conn.wantWrite, false);
        // Frames already read come first; more are read once they are handled.
        return;
    }
    // Read at its turn, not now: a thousand peers waiting for their turns
    // would each hold a read buffer meanwhile.
    conn.readAtTurn = true;
    awaitTurn(conn);
    // One that will wait past this round is not watched until its turn:
    // thousands waiting, still readable, would crowd newcomers out of what
    // one epoll_wait reports.
    size_t waiting = 0;
    for (const auto& [uid, ofUid] : waiting_) waiting += ofUid.size();
    if (waiting > MAX_TURNS_PER_ROUND) setEvents(conn, conn.wantWrite, false);
}

void Server::readAndHandle(Connection& conn) {
    setEvents(conn, conn.wantWrite, true);
    if (conn.dead) return;
    const size_t fdsBefore = conn.reader.pendingFds();
    ssize_t got = conn.reader.fill(conn.fd.get());
    const bool lost = conn.reader.takeFdsLost();
    if (conn.reader.pendingFds() > fdsBefore || lost) {
        uint64_t end = conn.received + (got > 0 ? uint64_t(got) : 0);
        conn.fdBatches.push_back({conn.received, end, conn.reader.pendingFds() - fdsBefore, lost});
    }
    countParked(conn);
    if (got > 0) conn.received += uint64_t(got);
    if (got == 0) {
        // Shut down for writing (or closed): what it asked for is still
        // answered, then the connection is closed.
        conn.readClosed = true;
        conn.partial = false;  // a begun frame can never complete
        closeParkedFds(conn);
        setEvents(conn, conn.wantWrite, false);
        return;
    }
    if (got < 0) {
        if (got != -EAGAIN) drop(conn, peerClosedReason(got));
        return;
    }
    account(conn);
    if (!conn.dead && !shedParkedFds(conn)) handleBuffered(conn);
}

void Server::handleBuffered(Connection& conn) {
    bool completed = false;
    size_t frames = 0;
    const size_t queuedBefore = conn.out.size();
    while (!conn.dead) {
        if (frames == MAX_FRAMES_PER_TURN || conn.out.size() - queuedBefore >= MAX_REPLY_PER_TURN) {
            // The rest waits until the other ready peers had their turn.
            conn.partial = false;  // whole frames wait: no deadline runs
            awaitTurn(conn);
            return;
        }
        Header header;
        const uint8_t* payload = nullptr;
        FrameReader::Result result = conn.reader.next(&header, &payload);
        if (result == FrameReader::Result::NeedMore) break;
        if (result == FrameReader::Result::Invalid) {
            drop(conn, "malformed frame header or request too large");
            return;
        }
        completed = true;
        ++frames;
        const uint64_t begin = conn.consumed;
        conn.consumed += HEADER_SIZE + header.size;
        // Checked before the frame acts: a faulty one must not.
        if (const char* fault = claimFds(conn, begin, conn.consumed, header.kind == CONNECT)) {
            drop(conn, fault);
            return;
        }
        handleFrame(conn, header, payload);
    }
    if (conn.dead) return;
    // Fds of a read in which no frame can begin any more belong to none:
    // one that ended before the unfinished frame, or began after its first
    // byte (so a peer parks at most one read's fds on it).
    if (!conn.fdBatches.empty() && (conn.fdBatches.front().end <= conn.consumed ||
                                    conn.fdBatches.back().start > conn.consumed)) {
        drop(conn, "file descriptor on a frame that takes none");
        return;
    }
    const bool begun = conn.reader.buffered() > 0;
    if (begun && !conn.readClosed) {
        if (completed || !conn.partial) {
            conn.partial = true;
            conn.partialDeadline =
                Clock::now() + std::chrono::milliseconds(config_.partialTimeoutMs);
            if (!conn.timerQueued) {
                conn.timerQueued = true;
                partialTimers_.emplace(conn.partialDeadline, conn.id);
            }
        }
    } else {
        conn.partial = false;
        conn.reader.releaseIfEmpty();
        account(conn);
    }
}

void Server::awaitTurn(Connection& conn) {
    conn.backlogged = true;
    std::deque<ConnId>& ofUid = waiting_[conn.creds.uid];
    if (ofUid.empty()) uidTurns_.push_back(conn.creds.uid);
    ofUid.push_back(conn.id);
}

void Server::serveTurns() {
    // Those waiting now: a peer queued again by its turn waits for the next round.
    size_t waiting = 0;
    for (const auto& [uid, ofUid] : waiting_) waiting += ofUid.size();
    const size_t budget = std::min(waiting, MAX_TURNS_PER_ROUND);
    for (size_t popped = 0, turns = 0; turns < budget && popped < waiting; ++popped) {
        const uid_t uid = uidTurns_.front();
        uidTurns_.pop_front();
        auto ofUid = waiting_.find(uid);
        const ConnId id = ofUid->second.front();
        ofUid->second.pop_front();
        if (ofUid->second.empty()) {
            waiting_.erase(ofUid);
        } else {
            uidTurns_.push_back(uid);
        }
        Connection* conn = find(id);
        if (!conn || conn->dead) continue;  // dropped while it waited
        ++turns;
        conn->backlogged = false;
        if (std::exchange(conn->readAtTurn, false)) {
            readAndHandle(*conn);
        } else {
            handleBuffered(*conn);
        }
        if (!conn->dead) finishIfDone(*conn);
    }
}

bool Server::lastInReadIsConnect(const Connection& conn, uint64_t from, const FdBatch& batch) {
    // The frames behind the one just taken, which began at stream offset
    // from, are buffered up to the end of the read at least.
    uint16_t lastKind = 0;
    for (uint64_t at = from; at < batch.end;) {
        Header next;
        FrameReader::Result result = conn.reader.peekAt(size_t(at - from), &next);
        if (result == FrameReader::Result::Invalid) return false;
        // The read ended inside a header (the buffer was full): judged when
        // that frame is complete.
        if (result == FrameReader::Result::NeedMore) return true;
        lastKind = next.kind;
        at += HEADER_SIZE + next.size;
    }
    return lastKind == CONNECT && (batch.lost ? batch.count <= 1 : batch.count == 1);
}

const char* Server::claimFds(Connection& conn, uint64_t begin, uint64_t end, bool isConnect) {
    // A read that brings fds stops right after the message they came with,
    // and a sender writes each frame, fd on its first byte, with one
    // sendmsg: so the fds of a read belong to the last frame that begins
    // within the bytes of that read.
    const char* stray = "file descriptor on a frame that takes none";
    std::vector<FdBatch>& batches = conn.fdBatches;
    bool carries = false;
    if (!batches.empty()) {
        const FdBatch& batch = batches.front();
        // No frame began in that read: this one began before it and covers it.
        if (batch.end <= begin || (batch.start > begin && end >= batch.end)) return stray;
        if (batch.start <= begin && end >= batch.end) {
            carries = true;
            const size_t count = batch.count;
            const bool lost = batch.lost;
            batches.erase(batches.begin());
            if (!isConnect) return stray;
            if (lost) {
                // The kernel closed this CONNECT's fd for want of one in ipcd:
                // the sender is not at fault, and is not dropped.
                for (size_t i = 0; i < count; ++i) close(conn.reader.takeFd());
                countParked(conn);
                conn.connectFdLost = true;
            } else if (count > 1) {
                return "CONNECT with more than one file descriptor";
            }
            // The next read's fds cannot belong to a frame that covers it.
            if (!batches.empty() && batches.front().end <= end) return stray;
        } else if (batch.start <= begin && !lastInReadIsConnect(conn, end, batch)) {
            // Frames sent with one sendmsg arrive in one read: a frame with
            // the fd on its first byte and others behind it. Only a CONNECT
            // last, as one sent by itself, lets those before it act.
            return stray;
        }
    }
    if (isConnect && !carries) return "CONNECT without a file descriptor";
    return nullptr;
}

void Server::handleFrame(Connection& conn, const Header& header, const uint8_t* payload) {
    std::string_view text(reinterpret_cast<const char*>(payload), header.size);
    switch (header.kind) {
        case LOOKUP: {
            NodeId node = 0;
            uint32_t handle = 0;
            status_t status = registry_.lookup(text, &node, &handle);
            if (status != ipc::OK) {
                reply(conn, header.serial, status, nullptr, 0);
                return;
            }
            uint8_t body[LOOKUP_REPLY_SIZE];
            encodeLookupReply(body, node, handle);
            reply(conn, header.serial, ipc::OK, body, sizeof(body));
            return;
        }
        case REGISTER: {
            uint32_t handle = 0;
            std::string_view name;
            if (!decodeRegister(payload, header.size, &handle, &name)) {
                drop(conn, "REGISTER without a handle");
                return;
            }
            NodeId node = 0;
            status_t status = registry_.add(conn.id, conn.creds.uid, name, handle, &node);
            if (status == ipc::OK) {
                log_("registered %.*s (node %llu, pid %d, uid %u)", int(name.size()), name.data(),
                     static_cast<unsigned long long>(node), int(conn.creds.pid),
                     unsigned(conn.creds.uid));
            }
            reply(conn, header.serial, status, nullptr, 0);
            return;
        }
        case LIST: {
            // The page is built in place, behind its header.
            size_t at = conn.out.size();
            conn.out.resize(at + HEADER_SIZE);
            status_t status = registry_.list(text, conn.out, MAX_DAEMON_REPLY);
            Header out;
            out.kind = REPLY;
            out.serial = header.serial;
            out.arg = status;
            out.size = uint32_t(conn.out.size() - at - HEADER_SIZE);
            encodeHeader(out, conn.out.data() + at);
            queued(conn);
            return;
        }
        case CONNECT: {
            // Its client's end sees end of stream, as when ipcd closes an fd
            // itself for want of fds.
            if (std::exchange(conn.connectFdLost, false)) return;
            ipc::UniqueFd fd(conn.reader.takeFd());
            countParked(conn);
            if (!fd) {
                drop(conn, "CONNECT without a file descriptor");
                return;
            }
            uint64_t node = 0;
            if (!decodeNode(payload, header.size, &node)) {
                drop(conn, "CONNECT payload is not a node");
                return;
            }
            if (!isSendersOwnSocket(fd.get(), conn.creds)) {
                drop(conn, "CONNECT with a socket that is not the sender's own");
                return;
            }
            forward(node, std::move(fd), conn.creds.uid, conn.id);
            return;
        }
        case HELLO:
            // Being answered at all is the point: a refused newcomer got
            // REFUSED instead, before anything it sent was read.
            reply(conn, header.serial, ipc::OK, nullptr, 0);
            return;
        case UNREGISTER: {
            status_t status = registry_.remove(conn.id, text);
            if (status == ipc::OK) {
                log_("unregistered %.*s (node %llu, pid %d)", int(header.size), text.data(),
                     static_cast<unsigned long long>(registry_.nodeOf(conn.id)),
                     int(conn.creds.pid));
            }
            reply(conn, header.serial, status, nullptr, 0);
            return;
        }
        default:
            drop(conn, "unknown request kind");
            return;
    }
}

void Server::forward(uint64_t node, ipc::UniqueFd fd, uid_t from, ConnId sender) {
    Connection* target = find(registry_.connectionOf(node));
    // Closing the fd is the answer to an unknown node, to a node that
    // stopped reading, and when fds run short: the client's end sees end of
    // stream. A client that has gone already is not passed on: a flood of
    // CONNECTs closed at once costs the service nothing.
    if (!target || target->dead || !fdsToSpare(true) || isAbandoned(fd.get()) ||
        (target->outFds.size() >= config_.maxQueuedFds && !displaceIncoming(*target, from) &&
         !displaceIncomingOfUid(*target, from, sender))) {
        return;
    }
    Header header;
    header.kind = INCOMING;
    target->outFds.push_back(QueuedFd{target->out.size(), std::move(fd), from, sender});
    ++target->queuedFrom[from];
    ++queuedFds_;
    appendFrame(target->out, header, nullptr, 0);
    queued(*target);
}

bool Server::displaceIncoming(Connection& target, uid_t uid) {
    auto heaviestUid =
        std::max_element(target.queuedFrom.begin(), target.queuedFrom.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; });
    if (heaviestUid == target.queuedFrom.end()) return false;
    auto own = target.queuedFrom.find(uid);
    size_t ownCount = own == target.queuedFrom.end() ? 0 : own->second;
    if (ownCount >= heaviestUid->second) return false;
    const uid_t victim = heaviestUid->first;
    return closeNewestQueued(target, [&](const QueuedFd& queued) { return queued.from == victim; });
}

bool Server::displaceIncomingOfUid(Connection& target, uid_t uid, ConnId sender) {
    // At most MAX_QUEUED_FDS entries, scanned only when the queue is full.
    std::unordered_map<ConnId, size_t> queuedBy;
    for (const QueuedFd& queued : target.outFds) {
        if (queued.from == uid) ++queuedBy[queued.sender];
    }
    auto heaviest =
        std::max_element(queuedBy.begin(), queuedBy.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; });
    auto own = queuedBy.find(sender);
    size_t ownCount = own == queuedBy.end() ? 0 : own->second;
    if (heaviest == queuedBy.end() || ownCount >= heaviest->second) return false;
    const ConnId victim = heaviest->first;
    return closeNewestQueued(target,
                             [&](const QueuedFd& queued) { return queued.sender == victim; });
}

bool Server::closeNewestQueued(Connection& target,
                               const std::function<bool(const QueuedFd&)>& matches) {
    for (size_t i = target.outFds.size(); i-- > 0;) {
        if (matches(target.outFds[i])) {
            closeQueuedFd(target, i);
            return true;
        }
    }
    return false;
}

void Server::closeQueuedFd(Connection& conn, size_t index) {
    // Every queued fd's frame is still wholly unsent: its fd would have
    // gone with its first byte.
    const size_t offset = conn.outFds[index].offset;
    const uid_t from = conn.outFds[index].from;
    conn.outFds.erase(conn.outFds.begin() + ptrdiff_t(index));  // closes its fd
    --queuedFds_;
    if (--conn.queuedFrom[from] == 0) conn.queuedFrom.erase(from);
    conn.out.erase(conn.out.begin() + ptrdiff_t(offset),
                   conn.out.begin() + ptrdiff_t(offset + HEADER_SIZE));
    for (size_t i = index; i < conn.outFds.size(); ++i) conn.outFds[i].offset -= HEADER_SIZE;
}

void Server::reply(Connection& conn, uint32_t serial, status_t status, const uint8_t* payload,
                   size_t size) {
    Header header;
    header.kind = REPLY;
    header.serial = serial;
    header.arg = status;
    appendFrame(conn.out, header, payload, size);
    queued(conn);
}

void Server::queued(Connection& conn) {
    if (conn.out.size() - conn.outHead > config_.maxOutputQueue) {
        drop(conn, "output queue over its limit (peer does not read)");
        return;
    }
    account(conn);
    if (conn.dead) return;
    // A peer waiting for EPOLLOUT is written when the socket has room.
    if (!conn.dirty && !conn.wantWrite) {
        conn.dirty = true;
        flushList_.push_back(conn.id);
    }
}

void Server::setWantWrite(Connection& conn, bool want) {
    setEvents(conn, want, conn.reading);
}

void Server::setEvents(Connection& conn, bool wantWrite, bool reading) {
    if (conn.wantWrite == wantWrite && conn.reading == reading) return;
    epoll_event event{};
    // A half-closed peer stays readable (end of stream) for ever: not
    // watched for input any more, only for room to write and hang-ups.
    event.events = (reading ? uint32_t(EPOLLIN) : 0u) | (wantWrite ? uint32_t(EPOLLOUT) : 0u);
    event.data.u64 = conn.id;
    if (epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, conn.fd.get(), &event) < 0) {
        drop(conn, "epoll_ctl failed");
        return;
    }
    conn.wantWrite = wantWrite;
    conn.reading = reading;
}

void Server::finishIfDone(Connection& conn) {
    if (conn.readClosed && !conn.backlogged && conn.outHead == conn.out.size()) {
        drop(conn, nullptr);
    }
}

void Server::account(Connection& conn) {
    size_t now = conn.out.capacity() + conn.reader.capacity();
    if (now == conn.held) return;
    heldTotal_ += now - conn.held;  // modulo arithmetic: a shrink subtracts
    heldByUid_[conn.creds.uid] += now - conn.held;
    if (now < conn.held) freedSinceTrim_ += conn.held - now;
    conn.held = now;
    enforceCeilings(conn.creds.uid);
}

Server::Connection* Server::heaviest(const uid_t* uid) {
    Connection* found = nullptr;
    for (auto& [id, conn] : connections_) {
        if (conn->dead || (uid && conn->creds.uid != *uid)) continue;
        if (!found || conn->held > found->held) found = conn.get();
    }
    return found;
}

void Server::enforceCeilings(uid_t uid) {
    while (heldTotal_ > config_.maxHeldBytes) {
        Connection* victim = heaviest(nullptr);
        if (!victim || victim->held == 0) break;
        drop(*victim, "ipcd holds too much for its peers; this one held the most");
    }
    while (true) {
        auto ofUid = heldByUid_.find(uid);
        if (ofUid == heldByUid_.end() || ofUid->second <= config_.maxHeldBytesPerUid) break;
        Connection* victim = heaviest(&uid);
        if (!victim || victim->held == 0) break;
        drop(*victim, "ipcd holds too much for this uid; this peer held the most");
    }
}

void Server::flush(Connection& conn) {
    while (conn.outHead < conn.out.size()) {
        // One sendmsg per run of bytes up to the next frame that carries an
        // fd; that fd goes with the first byte of its frame.
        size_t end = conn.out.size();
        int passFd = -1;
        if (!conn.outFds.empty()) {
            if (conn.outFds.front().offset == conn.outHead) {
                passFd = conn.outFds.front().fd.get();
                if (conn.outFds.size() > 1) end = conn.outFds[1].offset;
            } else {
                end = conn.outFds.front().offset;
            }
        }
        iovec iov{conn.out.data() + conn.outHead, end - conn.outHead};
        ssize_t sent = sendPieces(conn.fd.get(), &iov, 1, &passFd, passFd >= 0 ? 1 : 0,
                                  MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            const int error = int(-sent);
            if (error == EINTR) continue;
            if (error == EAGAIN || error == EWOULDBLOCK) break;
            if (error == ETOOMANYREFS && passFd >= 0) {
                // The kernel holds too many fds in flight for us: give up
                // this INCOMING (its client sees end of stream), keep the peer.
                dequeueSentFd(conn);
                conn.outHead += HEADER_SIZE;
                continue;
            }
            drop(conn, error == EPIPE || error == ECONNRESET ? nullptr : strerror(error));
            return;
        }
        if (passFd >= 0) dequeueSentFd(conn);  // the peer has its own copy now
        conn.outHead += size_t(sent);
    }
    if (conn.outHead == conn.out.size()) {
        conn.out.clear();
        conn.outHead = 0;
        if (conn.out.capacity() > OUTPUT_KEEP_CAPACITY) std::vector<uint8_t>().swap(conn.out);
        setWantWrite(conn, false);
        if (conn.dead) return;
        account(conn);
        if (!conn.dead) finishIfDone(conn);
        return;
    }
    // Keep the buffer from creeping: move the unsent tail to the front once
    // the sent part dominates.
    if (conn.outHead > conn.out.size() / 2) {
        conn.out.erase(conn.out.begin(), conn.out.begin() + ptrdiff_t(conn.outHead));
        for (QueuedFd& queuedFd : conn.outFds) queuedFd.offset -= conn.outHead;
        conn.outHead = 0;
    }
    setWantWrite(conn, true);
}

void Server::dequeueSentFd(Connection& conn) {
    const uid_t from = conn.outFds.front().from;
    conn.outFds.erase(conn.outFds.begin());  // closes its fd
    --queuedFds_;
    if (--conn.queuedFrom[from] == 0) conn.queuedFrom.erase(from);
}

void Server::drop(Connection& conn, const char* reason) {
    if (conn.dead) return;
    conn.dead = true;
    NodeId node = registry_.nodeOf(conn.id);
    size_t names = registry_.removeConnection(conn.id);
    if (reason) {
        log_("dropped connection (pid %d): %s", int(conn.creds.pid), reason);
    }
    if (node && !shuttingDown_) {
        log_("node %llu (pid %d) closed: %zu names removed", static_cast<unsigned long long>(node),
             int(conn.creds.pid), names);
    }
    conn.fd.reset();  // also leaves the epoll set
    closeParkedFds(conn);
    // Freed now, not at the end of the round: the drops of a round may be
    // many, and ipcd's peak memory must stay within the ceilings.
    std::vector<uint8_t>().swap(conn.out);
    conn.outHead = 0;
    queuedFds_ -= conn.outFds.size();
    conn.outFds.clear();  // closes the INCOMING fds it still held
    heldTotal_ -= conn.held;
    auto heldOfUid = heldByUid_.find(conn.creds.uid);
    if (heldOfUid != heldByUid_.end() && (heldOfUid->second -= conn.held) == 0) {
        heldByUid_.erase(heldOfUid);
    }
    freedSinceTrim_ += conn.held;
    conn.held = 0;
    auto count = perUid_.find(conn.creds.uid);
    if (count != perUid_.end() && --count->second == 0) perUid_.erase(count);
    auto owned = connections_.find(conn.id);
    graveyard_.push_back(std::move(owned->second));
    connections_.erase(owned);
}

void Server::expirePartialFrames(Clock::time_point now) {
    while (!partialTimers_.empty() && partialTimers_.top().first <= now) {
        ConnId id = partialTimers_.top().second;
        partialTimers_.pop();
        Connection* conn = find(id);
        if (!conn) continue;
        conn->timerQueued = false;
        if (!conn->partial) continue;
        if (conn->partialDeadline <= now) {
            drop(*conn, "incomplete frame timed out");
        } else {
            conn->timerQueued = true;
            partialTimers_.emplace(conn->partialDeadline, id);
        }
    }
}

int Server::nextTimeoutMs() const {
    if (partialTimers_.empty()) return -1;
    auto left = partialTimers_.top().first - Clock::now();
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms < 0 ? 0 : int(ms);
}

void Server::pollOnce(int timeoutMs) {
    epoll_event events[MAX_EVENTS];
    // Reading is cheap; handling what was read waits for the peer's turn,
    // later in this round unless many peers of its uid wait before it.
    const bool trim = freedSinceTrim_ >= TRIM_AFTER_FREEING;
    const bool busy = !uidTurns_.empty();
    int count = epoll_wait(epoll_.get(), events, MAX_EVENTS, !busy && !trim ? timeoutMs : 0);
    if (count == 0 && trim && !busy) {
        // Idle: glibc keeps freed heap for reuse, so give it back now, or
        // memory an attack made ipcd allocate would stay resident after it.
        // Not while busy, where it would be taken again at once.
        ipc::transport::trimAllocator();
        freedSinceTrim_ = 0;
        count = epoll_wait(epoll_.get(), events, MAX_EVENTS, timeoutMs);
    }
    for (int i = 0; i < count; ++i) {
        uint64_t tag = events[i].data.u64;
        if (tag == LISTEN_TAG) {
            accept();
            continue;
        }
        if (tag == SIGNAL_TAG) {
            readSignals();
            continue;
        }
        Connection* conn = find(tag);
        if (!conn) continue;  // dropped earlier in this round
        if (events[i].events & EPOLLOUT) flush(*conn);
        if (!conn->dead && (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) {
            onReadable(*conn);
        }
    }
    serveTurns();
    if (!partialTimers_.empty()) expirePartialFrames(Clock::now());
    for (size_t i = 0; i < flushList_.size(); ++i) {
        Connection* conn = find(flushList_[i]);
        if (!conn) continue;
        conn->dirty = false;
        flush(*conn);
    }
    flushList_.clear();
    graveyard_.clear();
}

void Server::run() {
    while (!stop_) pollOnce(nextTimeoutMs());
}

void Server::closeAll() {
    shuttingDown_ = true;
    listen_.reset();
    while (!connections_.empty()) drop(*connections_.begin()->second, nullptr);
    graveyard_.clear();
    flushList_.clear();
    waiting_.clear();
    uidTurns_.clear();
    partialTimers_ = {};
    signals_.reset();
    reserveFd_.reset();
    epoll_.reset();
}

}  // namespace ipcd
