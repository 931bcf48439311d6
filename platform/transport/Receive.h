// Deadlines and the deadline-bounded reads both sides of a connection use:
// one loop over the frame reader, with the way it waits as a parameter, and
// one mapping of receive errors to statuses. The reads return OK;
// -ETIMEDOUT; -EPIPE at end of stream, on a reset or when the wait itself
// fails; -EPROTO for a malformed frame or an fd-passing fault; any other
// receive error as its -errno (out of memory or fds: this side's trouble).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "Errors.h"
#include "Frame.h"

namespace ipc::transport {

// A point in time after which waiting stops.
class Deadline {
  public:
    explicit Deadline(int timeoutMs)
        : end_(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs)) {}
    // Milliseconds left, rounded up, never negative.
    int remainingMs() const;

  private:
    std::chrono::steady_clock::time_point end_;
};

// Waits until fd is ready for events (or has hung up, which the next
// receive or send then reports). A null deadline waits for ever.
status_t waitFor(int fd, short events, const Deadline* deadline);

// How a read waits while the socket has nothing for it. A null deadline
// waits for ever.
class ReceiveWait {
  public:
    // In a blocking recvmsg, bounded by the socket's SO_RCVTIMEO rather than
    // by a poll before each read: for a socket only this process can set.
    // *timeoutSetMs is the receive timeout last set on it (0 for none, as on
    // a new socket); it is set again only when it must change.
    static ReceiveWait blocking(const Deadline* deadline, int* timeoutSetMs) {
        return ReceiveWait(deadline, timeoutSetMs);
    }
    // In poll, between receives that never block: for a socket whose
    // options a peer holding a copy of it may change. The reader must have
    // been made with MSG_DONTWAIT.
    static ReceiveWait polling(const Deadline& deadline) { return ReceiveWait(&deadline, nullptr); }
    // As above; a null deadline waits for ever.
    static ReceiveWait polling(const Deadline* deadline) { return ReceiveWait(deadline, nullptr); }

    // Before each receive.
    status_t beforeReceive(int fd) const;
    // After a receive that found nothing (-EAGAIN) or was interrupted.
    status_t afterNothing(int fd) const;

    const Deadline* deadline() const { return deadline_; }

  private:
    ReceiveWait(const Deadline* deadline, int* timeoutSetMs)
        : deadline_(deadline), timeoutSetMs_(timeoutSetMs) {}

    const Deadline* deadline_;
    int* timeoutSetMs_;  // null when polling
};

// Waits for the next frame's header and consumes it; its payload, which
// must then be read with receivePayload, stays in the stream.
status_t receiveHeader(int fd, wire::FrameReader& reader, const ReceiveWait& wait,
                       wire::Header* header);
// Reads the next size bytes of the stream into out: the buffered ones, then
// straight from the socket.
status_t receivePayload(int fd, wire::FrameReader& reader, const ReceiveWait& wait, uint8_t* out,
                        size_t size);

// Waits for the next whole frame.
status_t receiveFrame(int fd, wire::FrameReader& reader, const ReceiveWait& wait,
                      wire::Header* header, const uint8_t** payload);

// The same, waiting as ReceiveWait::blocking does.
status_t readFrame(int fd, wire::FrameReader& reader, const Deadline& deadline, int* timeoutSetMs,
                   wire::Header* header, const uint8_t** payload);
status_t readHeader(int fd, wire::FrameReader& reader, const Deadline* deadline, int* timeoutSetMs,
                    wire::Header* header);
status_t readPayload(int fd, wire::FrameReader& reader, const Deadline* deadline, int* timeoutSetMs,
                     uint8_t* out, size_t size);

// Sends one frame (see wire::sendFrame) by the deadline, or gives
// -ETIMEDOUT; a null deadline waits for ever. The sends never block in the
// kernel: a blocking one bounded by SO_SNDTIMEO starts its whole timeout
// again after each signal, so a peer that stopped reading could keep a
// caller who gets signals often for ever.
status_t sendWithin(int fd, const Deadline* deadline, wire::Header header, const iovec* payload,
                    int count, int passFd = -1);

// Bounds a blocking connect to a listener with a full backlog.
void setSendTimeout(int fd, int timeoutMs);

}  // namespace ipc::transport
