// Pieces shared by both kinds of connection: deadline-bounded frame reads,
// the fork handlers and the process id.
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "Transport.h"

namespace ipc::transport {

namespace {

// A receive timeout already set on a socket is kept while it is at most this
// much longer than the time left: setting it is a system call, so it is not
// set for every read of a transaction. Bounds how late a timeout may come.
constexpr int RECEIVE_TIMEOUT_SLACK_MS = 10;

std::atomic<uint32_t> forks{0};
// 0 until first asked for.
std::atomic<pid_t> cachedPid{0};

void prepareFork() {
    lockDaemonLink(true);
    lockProxyRegistry(true);
    lockObjectTable(true);
}

void releaseAfterFork() {
    lockObjectTable(false);
    lockProxyRegistry(false);
    lockDaemonLink(false);
}

void childAfterFork() {
    releaseAfterFork();
    forks.fetch_add(1, std::memory_order_relaxed);
    cachedPid.store(getpid(), std::memory_order_relaxed);
}

// Bounds the next blocking receive on fd by what is left of the deadline.
status_t armReceive(int fd, const Deadline* deadline, int* timeoutSetMs) {
    if (!deadline) return OK;
    int left = deadline->remainingMs();
    if (left == 0) return -ETIMEDOUT;
    if (left <= *timeoutSetMs && left + RECEIVE_TIMEOUT_SLACK_MS >= *timeoutSetMs) return OK;
    timeval limit{left / 1000, (left % 1000) * 1000};
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit)) == 0) {
        *timeoutSetMs = left;
        return OK;
    }
    // Not bounded by the socket: wait here, so the receive cannot block.
    *timeoutSetMs = 0;
    pollfd waiting{fd, POLLIN, 0};
    int ready = poll(&waiting, 1, left);
    if (ready == 0) return -ETIMEDOUT;
    if (ready < 0 && errno != EINTR) return -EPIPE;
    return OK;
}

// The status for what a receive returned other than bytes (0: end of stream).
status_t receiveFailure(ssize_t got) {
    // -EAGAIN: the receive timeout ran out; the deadline decides.
    if (got == -EAGAIN) return OK;
    // End of stream or a reset: the peer is gone. Anything else (out of
    // memory or fds, say) is this side's trouble and keeps its errno.
    if (got == 0 || got == -ECONNRESET || got == -EPIPE) return -EPIPE;
    return status_t(got);
}

// Fills the reader until take() finds a frame (or its header).
template <typename Take>
status_t readUntil(int fd, wire::FrameReader& reader, const Deadline* deadline, int* timeoutSetMs,
                   Take take) {
    while (true) {
        switch (take()) {
            case wire::FrameReader::Result::Frame:
                return OK;
            case wire::FrameReader::Result::Invalid:
                return -EPROTO;
            case wire::FrameReader::Result::NeedMore:
                break;
        }
        if (status_t status = armReceive(fd, deadline, timeoutSetMs); status != OK) return status;
        ssize_t got = reader.fill(fd);
        if (got > 0) continue;
        if (status_t status = receiveFailure(got); status != OK) return status;
    }
}

}  // namespace

uint32_t forkGeneration() {
    // Registered on first use: a process that never connects pays nothing.
    static const bool counting = pthread_atfork(prepareFork, releaseAfterFork, childAfterFork) == 0;
    (void)counting;
    return forks.load(std::memory_order_relaxed);
}

pid_t processId() {
    forkGeneration();  // the fork handler is in place before the pid is kept
    pid_t pid = cachedPid.load(std::memory_order_relaxed);
    if (pid == 0) {
        pid = getpid();
        cachedPid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

int Deadline::remainingMs() const {
    auto left = end_ - std::chrono::steady_clock::now();
    if (left <= left.zero()) return 0;
    return int(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

status_t readFrame(int fd, wire::FrameReader& reader, const Deadline& deadline, int* timeoutSetMs,
                   wire::Header* header, const uint8_t** payload) {
    return readUntil(fd, reader, &deadline, timeoutSetMs,
                     [&] { return reader.next(header, payload); });
}

status_t readHeader(int fd, wire::FrameReader& reader, const Deadline* deadline, int* timeoutSetMs,
                    wire::Header* header) {
    status_t status =
        readUntil(fd, reader, deadline, timeoutSetMs, [&] { return reader.peek(header); });
    if (status == OK) reader.dropHeader();
    return status;
}

status_t readPayload(int fd, wire::FrameReader& reader, const Deadline* deadline, int* timeoutSetMs,
                     uint8_t* out, size_t size) {
    size_t done = reader.take(out, size);
    while (done < size) {
        if (status_t status = armReceive(fd, deadline, timeoutSetMs); status != OK) return status;
        ssize_t got = reader.fillDirect(fd, out + done, size - done);
        if (got > 0) {
            done += size_t(got);
            continue;
        }
        if (status_t status = receiveFailure(got); status != OK) return status;
    }
    return OK;
}

void setSendTimeout(int fd, int timeoutMs) {
    timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    // Best effort: without it a send to a stuck peer only blocks longer.
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
}

}  // namespace ipc::transport
