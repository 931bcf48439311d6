#include "FdLedger.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

#include "Limits.h"

namespace ipcd {

using namespace ipc::wire;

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
    return limit_ == 0 || base_ + connections + queued_ + parked_ + headroom < limit_;
}

void FdLedger::recordRead(Connection& conn, size_t fdsBefore, ssize_t got, bool lost) {
    if (conn.reader.pendingFds() > fdsBefore || lost) {
        uint64_t end = conn.received + (got > 0 ? uint64_t(got) : 0);
        conn.fdBatches.push_back({conn.received, end, conn.reader.pendingFds() - fdsBefore, lost});
    }
    countParked(conn);
    if (got > 0) conn.received += uint64_t(got);
}

void FdLedger::countParked(Connection& conn) {
    const size_t now = conn.reader.pendingFds();
    parked_ += now - conn.parked;  // modulo arithmetic: fewer subtracts
    conn.parked = now;
}

void FdLedger::closeParked(Connection& conn) {
    while (conn.reader.pendingFds() > 0) close(conn.reader.takeFd());
    conn.fdBatches.clear();
    countParked(conn);
}

int FdLedger::takeConnectFd(Connection& conn) {
    const int fd = conn.reader.takeFd();
    countParked(conn);
    return fd;
}

bool FdLedger::lastInReadIsConnect(const Connection& conn, uint64_t from, const FdBatch& batch) {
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

const char* FdLedger::claim(Connection& conn, uint64_t begin, uint64_t end, bool isConnect) {
    // A read that brings fds stops right after the message they came with,
    // and a sender writes each frame, fd on its first byte, with one
    // sendmsg: so the fds of a read belong to the last frame that begins
    // within the bytes of that read.
    std::vector<FdBatch>& batches = conn.fdBatches;
    bool carries = false;
    if (!batches.empty()) {
        const FdBatch& batch = batches.front();
        // No frame began in that read: this one began before it and covers it.
        if (batch.end <= begin || (batch.start > begin && end >= batch.end)) return STRAY_FD;
        if (batch.start <= begin && end >= batch.end) {
            carries = true;
            const size_t count = batch.count;
            const bool lost = batch.lost;
            batches.erase(batches.begin());
            if (!isConnect) return STRAY_FD;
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
            if (!batches.empty() && batches.front().end <= end) return STRAY_FD;
        } else if (batch.start <= begin && !lastInReadIsConnect(conn, end, batch)) {
            // Frames sent with one sendmsg arrive in one read: a frame with
            // the fd on its first byte and others behind it. Only a CONNECT
            // last, as one sent by itself, lets those before it act.
            return STRAY_FD;
        }
    }
    if (isConnect && !carries) return "CONNECT without a file descriptor";
    return nullptr;
}

const char* FdLedger::strayAfterFrames(const Connection& conn) {
    // Fds of a read in which no frame can begin any more belong to none:
    // one that ended before the unfinished frame, or began after its first
    // byte (so a peer parks at most one read's fds on it).
    if (!conn.fdBatches.empty() && (conn.fdBatches.front().end <= conn.consumed ||
                                    conn.fdBatches.back().start > conn.consumed)) {
        return STRAY_FD;
    }
    return nullptr;
}

}  // namespace ipcd
