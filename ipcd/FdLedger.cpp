#include "FdLedger.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "Limits.h"

// Older libc headers lack it; the kernel has had it since 6.5.
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace ipcd {

using namespace ipc::wire;
using FdBatch = FrameReader::FdBatch;

namespace {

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

constexpr const char* STRAY_FD = "file descriptor on a frame that takes none";

}  // namespace

void FdLedger::readLimit() {
    rlimit limit{};
    limit_ = configuredLimit_;
    if (limit_ == 0 && getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        limit_ = size_t(limit.rlim_cur);
    }
}

void FdLedger::countBase(size_t toCome) {
    base_ = countOpenFds() + toCome;
}

bool FdLedger::toSpare(size_t connections, bool forConnected) const {
    // Newcomers stop at the headroom; INCOMING fds of connected peers may
    // take half of it, the other half stays for what one round reads.
    size_t headroom = std::min(FD_HEADROOM, limit_ / 4);
    if (forConnected) headroom /= 2;
    return limit_ == 0 || base_ + connections + queued_ + parked_ + kept_ + headroom < limit_;
}

void FdLedger::takePidfd(Connection& conn, size_t connections) {
    if (conn.pidfdAsked) return;
    conn.pidfdAsked = true;
    if (!toSpare(connections, true)) return;
    int pidfd = -1;
    socklen_t length = sizeof(pidfd);
    // The kernel makes it close-on-exec.
    if (getsockopt(conn.fd.get(), SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) != 0 || pidfd < 0) {
        return;
    }
    conn.pidfd.reset(pidfd);
    ++kept_;
}

void FdLedger::closeKept(Connection& conn) {
    if (!conn.pidfd) return;
    conn.pidfd.reset();
    --kept_;
}

void FdLedger::countParked(Connection& conn) {
    const size_t now = conn.reader.pendingFds();
    parked_ += now - conn.parked;  // modulo arithmetic: fewer subtracts
    conn.parked = now;
}

void FdLedger::closeParked(Connection& conn) {
    conn.reader.closeFds();
    countParked(conn);
}

bool FdLedger::takesFd(uint16_t kind) {
    return kind == CONNECT || kind == MONITOR;
}

bool FdLedger::lastInReadTakesFd(const Connection& conn, uint64_t from, const FdBatch& batch) {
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
    return takesFd(lastKind) && (batch.lost ? batch.count <= 1 : batch.count == 1);
}

const char* FdLedger::claim(Connection& conn, uint64_t begin, uint16_t kind) {
    // The reader gives a read's fds to the frame that covers the read's
    // last byte; ipcd also wants that frame to begin within the read, and
    // to be a request that takes an fd.
    const bool wantsFd = takesFd(kind);
    const std::deque<FdBatch>& batches = conn.reader.fdBatches();
    const uint64_t end = conn.reader.consumed();
    bool carries = false;
    if (!batches.empty()) {
        const FdBatch batch = batches.front();
        // No frame began in that read: this one began before it and covers it.
        if (batch.end <= begin || (batch.start > begin && end >= batch.end)) return STRAY_FD;
        if (batch.start <= begin && end >= batch.end) {
            carries = true;
            std::vector<ipc::UniqueFd> fds = conn.reader.takeFdBatch();
            countParked(conn);
            if (!wantsFd) return STRAY_FD;
            if (batch.lost) {
                // The kernel closed this request's fd for want of one in ipcd:
                // the sender is not at fault, and is not dropped.
                conn.connectFdLost = true;
            } else if (fds.size() > 1) {
                return kind == CONNECT ? "CONNECT with more than one file descriptor"
                                       : "MONITOR with more than one file descriptor";
            } else {
                conn.connectFd = std::move(fds.front());
            }
            // The next read's fds cannot belong to a frame that covers it.
            if (!batches.empty() && batches.front().end <= end) return STRAY_FD;
        } else if (batch.start <= begin && !lastInReadTakesFd(conn, end, batch)) {
            // Frames sent with one sendmsg arrive in one read: a frame with
            // the fd on its first byte and others behind it. Only a CONNECT
            // or MONITOR last, as one sent by itself, lets those before it act.
            return STRAY_FD;
        }
    }
    if (wantsFd && !carries) {
        return kind == CONNECT ? "CONNECT without a file descriptor"
                               : "MONITOR without a file descriptor";
    }
    return nullptr;
}

const char* FdLedger::strayAfterFrames(const Connection& conn) {
    // Fds of a read in which no frame can begin any more belong to none:
    // one that ended before the unfinished frame, or began after its first
    // byte (so a peer parks at most one read's fds on it).
    const std::deque<FdBatch>& batches = conn.reader.fdBatches();
    const uint64_t consumed = conn.reader.consumed();
    if (!batches.empty() && (batches.front().end <= consumed || batches.back().start > consumed)) {
        return STRAY_FD;
    }
    return nullptr;
}

}  // namespace ipcd
