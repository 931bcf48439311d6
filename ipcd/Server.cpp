#include "Server.h"

#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cassert>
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

}  // namespace

Server::Server(const ServerConfig& config)
    : config_(config),
      log_(config.logFd),
      registry_(config.ownUid, config.allowUids, config.registry),
      fds_(config.fdLimit),
      admission_(config.maxConnections, config.maxPerUid, log_),
      dispatch_(registry_, log_, *this, UidPolicy(config.ownUid, config.monitorUids)),
      nextId_(FIRST_CONN_ID) {}

Server::~Server() {
    closeAll();
}

status_t Server::init() {
    epoll_.reset(epoll_create1(EPOLL_CLOEXEC));
    if (!epoll_) return -errno;
    admission_.reserveFd();
    fds_.readLimit();
    // The listening socket and the signalfd may come later: counted now.
    fds_.countBase(2);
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

bool Server::adopt(int incoming, const PeerCreds& creds) {
    ipc::UniqueFd fd(incoming);
    fds_.readLimit();  // prlimit may have changed it
    if (!fds_.toSpare(connections_.size(), false)) {
        admission_.refuse(std::move(fd), -EMFILE, creds.uid);
        return false;
    }
    if (auto victimUid = admission_.displaceFor(creds.uid, connections_.size())) {
        displaceConnection(*victimUid);
    }
    if (!admission_.mayAdmit(creds.uid, connections_.size())) {
        admission_.refuse(std::move(fd), -ENOSPC, creds.uid);
        return false;
    }
    ConnId id = nextId_++;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = id;
    if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd.get(), &event) < 0) return false;
    admission_.admitted(creds.uid);
    auto conn = std::make_unique<Connection>(id, fd.release(), creds, fds_.queuedTotal());
    conn->events = EPOLLIN;
    connections_.emplace(id, std::move(conn));
    return true;
}

void Server::displaceConnection(uid_t uid) {
    // Of that uid, the peer holding the most; never a registered service.
    Connection* victim = nullptr;
    for (auto& [id, conn] : connections_) {
        if (conn->dead() || conn->creds.uid != uid || registry_.namesOf(id) != 0) continue;
        if (!victim || conn->held > victim->held) victim = conn.get();
    }
    if (victim) {
        drop(*victim, "connection limit reached: displaced by a uid holding fewer connections");
    }
}

Connection* Server::find(ConnId id) {
    auto found = connections_.find(id);
    return found == connections_.end() ? nullptr : found->second.get();
}

void Server::accept() {
    for (int i = 0; i < MAX_ACCEPTS_PER_WAKEUP; ++i) {
        PeerCreds creds;
        bool more = true;
        ipc::UniqueFd fd = admission_.acceptNext(listen_.get(), &creds, &more);
        if (!more) return;
        if (fd) adopt(fd.release(), creds);
    }
}

void Server::readSignals() {
    signalfd_siginfo info;
    while (read(signals_.get(), &info, sizeof(info)) == ssize_t(sizeof(info))) {
        if (info.ssi_signo == SIGTERM || info.ssi_signo == SIGINT) stop_ = true;
    }
}

void Server::setState(Connection& conn, ConnState next) {
    assert(isLegalChange(conn.state, next));
    conn.state = next;
    switch (next) {
        case ConnState::ReadAtTurn:
        case ConnState::FramesAtTurn:
            turns_.push(conn.creds.uid, conn.id);
            break;
        case ConnState::Draining:
            // It stays readable (end of stream) for ever: watched only for
            // room to write and hang-ups from now on.
            watch(conn, false, conn.events & EPOLLOUT);
            break;
        default:
            break;
    }
}

void Server::onReadable(Connection& conn) {
    if (conn.state == ConnState::Draining) {
        // Hung up in both directions after a half-close: nobody is left to
        // read the replies.
        drop(conn, nullptr);
        return;
    }
    if (conn.awaitingTurn()) {
        // Reported again while it waits to be read: see below.
        if (conn.state == ConnState::ReadAtTurn) watch(conn, false, conn.events & EPOLLOUT);
        // Frames already read come first; more are read once they are handled.
        return;
    }
    // Read at its turn, not now: a thousand peers waiting for their turns
    // would each hold a read buffer meanwhile.
    setState(conn, ConnState::ReadAtTurn);
    // One that will wait past this round is not watched until its turn:
    // thousands waiting, still readable, would crowd newcomers out of what
    // one epoll_wait reports.
    if (turns_.size() > MAX_TURNS_PER_ROUND) watch(conn, false, conn.events & EPOLLOUT);
}

void Server::receive(Connection& conn) {
    watch(conn, true, conn.events & EPOLLOUT);
    if (conn.dead()) return;
    const ssize_t got = conn.reader.fill(conn.fd.get());
    fds_.countParked(conn);
    if (got == 0) {
        // Shut down for writing (or closed): what it asked for is still
        // answered, then the connection is closed.
        conn.partial = false;  // a begun frame can never complete
        fds_.closeParked(conn);
        setState(conn, ConnState::Draining);
        return;
    }
    if (got < 0) {
        if (got != -EAGAIN) {
            drop(conn, peerClosedReason(got));
        } else {
            setState(conn, ConnState::Idle);
        }
        return;
    }
    account(conn);
    if (!conn.dead() && !shedParkedFds(conn)) handleBuffered(conn);
}

void Server::handleBuffered(Connection& conn) {
    bool completed = false;
    size_t frames = 0;
    const size_t queuedBefore = conn.output.pending();
    noticeBytes_ = 0;
    while (!conn.dead()) {
        if (frames == MAX_FRAMES_PER_TURN ||
            conn.output.pending() - queuedBefore + noticeBytes_ >= MAX_REPLY_PER_TURN) {
            // The rest waits until the other ready peers had their turn.
            conn.partial = false;  // whole frames wait: no deadline runs
            setState(conn, ConnState::FramesAtTurn);
            return;
        }
        Header header;
        const uint8_t* payload = nullptr;
        const uint64_t begin = conn.reader.consumed();
        FrameReader::Result result = conn.reader.next(&header, &payload);
        if (result == FrameReader::Result::NeedMore) break;
        if (result == FrameReader::Result::Invalid) {
            drop(conn, "malformed frame header or request too large");
            return;
        }
        completed = true;
        ++frames;
        // Checked before the frame acts: a faulty one must not.
        if (const char* fault = fds_.claim(conn, begin, header.kind)) {
            drop(conn, fault);
            return;
        }
        dispatch_.handle(conn, header, payload);
    }
    if (conn.dead()) return;
    if (const char* stray = FdLedger::strayAfterFrames(conn)) {
        drop(conn, stray);
        return;
    }
    setState(conn, ConnState::Idle);
    if (conn.reader.buffered() > 0) {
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

void Server::serveTurns() {
    // Those waiting now: a peer queued again by its turn waits for the next round.
    const size_t waiting = turns_.size();
    const size_t budget = std::min(waiting, MAX_TURNS_PER_ROUND);
    for (size_t popped = 0, turns = 0; turns < budget && popped < waiting; ++popped) {
        Connection* conn = find(turns_.pop());
        if (!conn || conn->dead()) continue;  // dropped while it waited
        ++turns;
        if (conn->state == ConnState::ReadAtTurn) {
            receive(*conn);
        } else {
            handleBuffered(*conn);
        }
        if (!conn->dead()) finishIfDone(*conn);
    }
}

status_t Server::forward(uint64_t node, ipc::UniqueFd fd, const Connection& sender, uint16_t kind,
                         int32_t arg) {
    Connection* target = find(registry_.connectionOf(node));
    // Closing the fd is the answer to an unknown node, to a node that
    // stopped reading, and when fds run short: the client's end sees end of
    // stream. A client that has gone already is not passed on: a flood of
    // CONNECTs closed at once costs the service nothing.
    if (!target || target->dead()) return -ENOENT;
    if (kind == TAP && !target->takesTaps) return -EOPNOTSUPP;
    if (!fds_.toSpare(connections_.size(), true)) return -EMFILE;
    if (isAbandoned(fd.get())) return -EPIPE;
    if (!target->output.appendWithFd(kind, arg, std::move(fd), sender.creds.uid, sender.id,
                                     config_.maxQueuedFds)) {
        return -ENOSPC;
    }
    queued(*target);
    return ipc::OK;
}

void Server::registered(Connection& conn, NodeId node, std::string_view name, uint32_t handle) {
    fds_.takePidfd(conn, connections_.size());
    notify(ADDED, node, name, handle);
}

void Server::unregistered(NodeId node, std::string_view name, uint32_t handle) {
    notify(REMOVED, node, name, handle);
}

status_t Server::addWatch(Connection& conn, std::string_view name) {
    const status_t status = watches_.add(conn.id, name, &conn.watchBytes);
    account(conn);
    return status;
}

void Server::describe(ConnId id, OwnerEntry* entry) {
    const Connection* conn = find(id);
    if (!conn) return;
    entry->pid = uint32_t(conn->creds.pid);
    // The connection may outlive its process (a child holds it): the pid
    // may be another's by now.
    pollfd exited{conn->pidfd.get(), POLLIN, 0};
    if (conn->pidfd && poll(&exited, 1, 0) == 1) entry->pid = 0;
    entry->uid = conn->creds.uid;
    entry->flags = conn->takesTaps ? OWNER_TAPS : 0;
    entry->handed = conn->output.handed();
}

void Server::notify(uint16_t kind, NodeId node, std::string_view name, uint32_t handle) {
    notices_.push_back(Notice{kind, node, handle, std::string(name)});
    if (notifying_) return;
    notifying_ = true;
    std::vector<ConnId> watchers;
    while (!notices_.empty()) {
        const Notice notice = std::move(notices_.front());
        notices_.pop_front();
        watches_.watchersOf(notice.name, &watchers);
        if (watchers.empty()) continue;
        const std::vector<uint8_t> payload =
            encodeNameNotice(notice.node, notice.handle, notice.name);
        for (ConnId id : watchers) {
            Connection* conn = find(id);
            if (!conn || conn->dead()) continue;
            conn->output.appendNotice(notice.kind, payload.data(), payload.size());
            noticeBytes_ += HEADER_SIZE + payload.size();
            queued(*conn);
        }
    }
    notifying_ = false;
}

void Server::queued(Connection& conn) {
    if (conn.dead()) return;
    if (conn.output.pending() > config_.maxOutputQueue) {
        drop(conn, "output queue over its limit (peer does not read)");
        return;
    }
    account(conn);
    if (conn.dead()) return;
    // A peer waiting for EPOLLOUT is written when the socket has room.
    if (!conn.dirty && !(conn.events & EPOLLOUT)) {
        conn.dirty = true;
        flushList_.push_back(conn.id);
    }
}

void Server::watch(Connection& conn, bool in, bool out) {
    const uint32_t events = (in ? uint32_t(EPOLLIN) : 0u) | (out ? uint32_t(EPOLLOUT) : 0u);
    if (events == conn.events) return;
    epoll_event event{};
    event.events = events;
    event.data.u64 = conn.id;
    if (epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, conn.fd.get(), &event) < 0) {
        drop(conn, "epoll_ctl failed");
        return;
    }
    conn.events = events;
}

void Server::finishIfDone(Connection& conn) {
    if (conn.state == ConnState::Draining && conn.output.pending() == 0) drop(conn, nullptr);
}

void Server::account(Connection& conn) {
    const size_t now = conn.output.capacity() + conn.reader.capacity() + conn.watchBytes;
    if (now == conn.held) return;
    held_.update(conn.creds.uid, &conn.held, now);
    enforceCeilings(conn.creds.uid);
}

Connection* Server::heaviest(const uid_t* uid) {
    Connection* found = nullptr;
    for (auto& [id, conn] : connections_) {
        if (conn->dead() || (uid && conn->creds.uid != *uid)) continue;
        if (!found || conn->held > found->held) found = conn.get();
    }
    return found;
}

void Server::enforceCeilings(uid_t uid) {
    while (held_.total() > config_.maxHeldBytes) {
        Connection* victim = heaviest(nullptr);
        if (!victim || victim->held == 0) break;
        drop(*victim, "ipcd holds too much for its peers; this one held the most");
    }
    while (held_.ofUid(uid) > config_.maxHeldBytesPerUid) {
        Connection* victim = heaviest(&uid);
        if (!victim || victim->held == 0) break;
        drop(*victim, "ipcd holds too much for this uid; this peer held the most");
    }
}

bool Server::shedParkedFds(Connection& conn) {
    if (conn.parked == 0 || fds_.toSpare(connections_.size(), false) ||
        registry_.namesOf(conn.id) != 0) {
        return false;
    }
    drop(conn, "file descriptors short: fds parked on an unfinished frame by a peer with no names");
    return true;
}

void Server::flush(Connection& conn) {
    const status_t status = conn.output.write(conn.fd.get());
    if (status == -EAGAIN) {
        watch(conn, conn.events & EPOLLIN, true);
        return;
    }
    if (status != ipc::OK) {
        drop(conn, status == -EPIPE || status == -ECONNRESET ? nullptr : strerror(-status));
        return;
    }
    watch(conn, conn.events & EPOLLIN, false);
    if (conn.dead()) return;
    account(conn);
    if (!conn.dead()) finishIfDone(conn);
}

void Server::drop(Connection& conn, const char* reason) {
    if (conn.dead()) return;
    setState(conn, ConnState::Dead);
    NodeId node = registry_.nodeOf(conn.id);
    std::vector<Registry::Binding> removed;
    size_t names = registry_.removeConnection(conn.id, shuttingDown_ ? nullptr : &removed);
    watches_.removeConnection(conn.id);
    if (reason) {
        log_("dropped connection (pid %d): %s", int(conn.creds.pid), reason);
    }
    if (node && !shuttingDown_) {
        log_("node %llu (pid %d) closed: %zu names removed", static_cast<unsigned long long>(node),
             int(conn.creds.pid), names);
    }
    conn.fd.reset();  // also leaves the epoll set
    fds_.closeParked(conn);
    fds_.closeKept(conn);
    conn.connectFd.reset();
    // Freed now, not at the end of the round: the drops of a round may be
    // many, and ipcd's peak memory must stay within the ceilings.
    conn.output.clear();
    held_.update(conn.creds.uid, &conn.held, 0);
    admission_.left(conn.creds.uid);
    auto owned = connections_.find(conn.id);
    graveyard_.push_back(std::move(owned->second));
    connections_.erase(owned);
    for (const Registry::Binding& name : removed)
        notify(REMOVED, name.node, name.name, name.handle);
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
    const bool trim = held_.freedSinceTrim() >= TRIM_AFTER_FREEING;
    const bool busy = !turns_.empty();
    int count = epoll_wait(epoll_.get(), events, MAX_EVENTS, !busy && !trim ? timeoutMs : 0);
    if (count == 0 && trim && !busy) {
        // Idle: glibc keeps freed heap for reuse, so give it back now, or
        // memory an attack made ipcd allocate would stay resident after it.
        // Not while busy, where it would be taken again at once.
        ipc::transport::trimAllocator();
        held_.trimmed();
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
        if (!conn->dead() && (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) {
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
    turns_.clear();
    partialTimers_ = {};
    signals_.reset();
    admission_.close();
    epoll_.reset();
}

}  // namespace ipcd
