#include "Receive.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace ipc::transport {

namespace {

// A receive timeout already set on a socket is kept while it is at most this
// much longer than the time left: setting it is a system call, so it is not
// set for every read of a transaction. Bounds how late a timeout may come.
constexpr int RECEIVE_TIMEOUT_SLACK_MS = 10;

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
    return waitFor(fd, POLLIN, deadline);
}

// The status for what a receive returned other than bytes (0: end of
// stream); OK for -EAGAIN or -EINTR, after which the wait decides.
status_t receiveFailure(ssize_t got) {
    if (got == -EAGAIN || got == -EINTR) return OK;
    // End of stream or a reset: the peer is gone. Anything else (out of
    // memory or fds, say) is this side's trouble and keeps its errno.
    if (got == 0 || got == -ECONNRESET || got == -EPIPE) return -EPIPE;
    return status_t(got);
}

// One receive, into out when given, else into the reader: the byte count,
// 0 when there was nothing and the wait is over, or a status.
ssize_t receiveOnce(int fd, wire::FrameReader& reader, const ReceiveWait& wait, uint8_t* out,
                    size_t size) {
    if (status_t status = wait.beforeReceive(fd); status != OK) return status;
    ssize_t got = out ? reader.fillDirect(fd, out, size) : reader.fill(fd);
    if (got > 0) return got;
    if (status_t status = receiveFailure(got); status != OK) return status;
    return wait.afterNothing(fd);
}

// Fills the reader until take() finds a frame (or its header).
template <typename Take>
status_t receiveUntil(int fd, wire::FrameReader& reader, const ReceiveWait& wait, Take take) {
    while (true) {
        switch (take()) {
            case wire::FrameReader::Result::Frame:
                return OK;
            case wire::FrameReader::Result::Invalid:
                return -EPROTO;
            case wire::FrameReader::Result::NeedMore:
                break;
        }
        if (ssize_t got = receiveOnce(fd, reader, wait, nullptr, 0); got < 0) return status_t(got);
    }
}

}  // namespace

int Deadline::remainingMs() const {
    auto left = end_ - std::chrono::steady_clock::now();
    if (left <= left.zero()) return 0;
    return int(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

status_t waitFor(int fd, short events, const Deadline* deadline) {
    while (true) {
        pollfd waiting{fd, events, 0};
        int ready = poll(&waiting, 1, deadline ? deadline->remainingMs() : -1);
        if (ready > 0) return OK;
        if (ready == 0) return -ETIMEDOUT;
        if (errno != EINTR) return -EPIPE;
    }
}

status_t ReceiveWait::beforeReceive(int fd) const {
    return timeoutSetMs_ ? armReceive(fd, deadline_, timeoutSetMs_) : OK;
}

status_t ReceiveWait::afterNothing(int fd) const {
    // A blocking receive that found nothing ran out its receive timeout:
    // the deadline, checked before the next one, decides.
    return timeoutSetMs_ ? OK : waitFor(fd, POLLIN, deadline_);
}

status_t receiveHeader(int fd, wire::FrameReader& reader, const ReceiveWait& wait,
                       wire::Header* header) {
    status_t status = receiveUntil(fd, reader, wait, [&] { return reader.peek(header); });
    if (status == OK) reader.dropHeader();
    return status;
}

status_t receivePayload(int fd, wire::FrameReader& reader, const ReceiveWait& wait, uint8_t* out,
                        size_t size) {
    size_t done = reader.take(out, size);
    while (done < size) {
        ssize_t got = receiveOnce(fd, reader, wait, out + done, size - done);
        if (got < 0) return status_t(got);
        done += size_t(got);
    }
    return OK;
}

status_t receiveFrame(int fd, wire::FrameReader& reader, const ReceiveWait& wait,
                      wire::Header* header, const uint8_t** payload) {
    return receiveUntil(fd, reader, wait, [&] { return reader.next(header, payload); });
}

status_t readFrame(int fd, wire::FrameReader& reader, const Deadline& deadline, int* timeoutSetMs,
                   wire::Header* header, const uint8_t** payload) {
    return receiveFrame(fd, reader, ReceiveWait::blocking(&deadline, timeoutSetMs), header,
                        payload);
}

status_t readHeader(int fd, wire::FrameReader& reader, const Deadline* deadline, int* timeoutSetMs,
                    wire::Header* header) {
    return receiveHeader(fd, reader, ReceiveWait::blocking(deadline, timeoutSetMs), header);
}

status_t readPayload(int fd, wire::FrameReader& reader, const Deadline* deadline, int* timeoutSetMs,
                     uint8_t* out, size_t size) {
    return receivePayload(fd, reader, ReceiveWait::blocking(deadline, timeoutSetMs), out, size);
}

status_t sendWithin(int fd, const Deadline* deadline, wire::Header header, const iovec* payload,
                    int count, int passFd) {
    return wire::sendFrame(fd, header, payload, count, passFd, MSG_DONTWAIT,
                           [&] { return waitFor(fd, POLLOUT, deadline); });
}

void setSendTimeout(int fd, int timeoutMs) {
    timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    // Best effort: without it a send to a stuck peer only blocks longer.
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
}

}  // namespace ipc::transport
