// Framing of every message on a platform socket (ipcd and service
// connections alike). Byte layout, kinds and limits: docs/wire-format.md.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "Errors.h"
#include "UniqueFd.h"

namespace ipc::wire {

// Header, 16 bytes, little-endian:
//   0  u32 size    payload bytes that follow the header
//   4  u16 kind    one of Kind
//   6  u16 zero    reserved, must be 0
//   8  u32 serial  chosen by the requester, echoed by the reply
//  12  i32 arg     kind-specific: a status in replies, the code in TRANSACT
constexpr size_t HEADER_SIZE = 16;

enum Kind : uint16_t {
    LOOKUP = 0x01,      // -> ipcd: name                      <- REPLY: u64 node, u32 handle
    REGISTER = 0x02,    // -> ipcd: u32 handle, name          <- REPLY
    LIST = 0x03,        // -> ipcd: names after this cursor   <- REPLY: u32 count, u32 more, names
    CONNECT = 0x04,     // -> ipcd: u64 node, one fd attached; no reply
    UNREGISTER = 0x05,  // -> ipcd: name                      <- REPLY
    HELLO = 0x06,       // -> ipcd: empty or u32 features     <- REPLY: status 0
    OWNERS = 0x07,      // -> ipcd: a cursor, as LIST         <- REPLY: owners page
    WATCH = 0x08,       // -> ipcd: empty (all) or one name   <- REPLY
    MONITOR = 0x09,     // -> ipcd: u64 node, u32 maxBytes, one fd attached <- REPLY
    INCOMING = 0x10,    // ipcd -> service process: one fd attached, a new client
    REFUSED = 0x11,     // ipcd -> newcomer it will not serve: arg is why; then it closes
    ADDED = 0x12,       // ipcd -> watcher: u64 node, u32 handle, name
    REMOVED = 0x13,     // ipcd -> watcher: u64 node, u32 handle, name
    TAP = 0x14,         // ipcd -> service process: arg is maxBytes, one fd attached
    REPLY = 0x20,       // ipcd -> requester: arg is the status
    TRANSACT = 0x40,    // client -> service: arg is the code; u32 handle, u32 flags, parcel
    TRANSACT_REPLY = 0x41,  // service -> client: arg is the status; parcel
    TAP_RECORD = 0x50,      // service -> monitor: one transaction seen
};

// HELLO feature bits (a u32 payload; bits ipcd does not know are ignored).
// HELLO_TAPS: this connection takes TAP frames.
constexpr uint32_t HELLO_TAPS = 1u << 0;

// Largest payload accepted from a peer on an ipcd connection.
constexpr size_t MAX_DAEMON_REQUEST = 4096;
// Largest payload of an ipcd reply (LIST pages are cut to fit).
constexpr size_t MAX_DAEMON_REPLY = 64 * 1024;
// Largest payload on a service connection: handle and flags plus a parcel.
constexpr size_t MAX_TRANSACT_PAYLOAD = 8 + (1u << 20);
// Most fds one recvmsg takes; more is a protocol violation.
constexpr size_t MAX_FDS_PER_READ = 4;
// Most fds sendPieces attaches to one sendmsg (more than a peer may take,
// so that tests can send too many).
constexpr size_t MAX_FDS_PER_SEND = 8;
// Service names: 1 to 255 bytes of UTF-8 without control characters or U+FFFD.
constexpr size_t MAX_NAME_BYTES = 255;

struct Header {
    uint32_t size = 0;
    uint16_t kind = 0;
    uint16_t reserved = 0;
    uint32_t serial = 0;
    int32_t arg = 0;
};

void encodeHeader(const Header& header, uint8_t out[HEADER_SIZE]);
Header decodeHeader(const uint8_t in[HEADER_SIZE]);

// Little-endian helpers for payload fields.
void putU32(std::vector<uint8_t>& out, uint32_t value);
void putU64(std::vector<uint8_t>& out, uint64_t value);
uint32_t getU32(const uint8_t* in);
uint64_t getU64(const uint8_t* in);

// True for 1 to MAX_NAME_BYTES bytes of valid UTF-8 with no control
// characters (U+0000 to U+001F, U+007F to U+009F) and no U+FFFD, the
// character invalid UTF-8 decodes to.
bool isValidServiceName(const uint8_t* bytes, size_t size);

// True for a stream socket whose peer has closed its end having sent
// nothing left to read: a service connection nobody will use.
bool isAbandoned(int fd);

// Appends the header and payload to a byte queue (for non-blocking writers).
void appendFrame(std::vector<uint8_t>& out, Header header, const uint8_t* payload, size_t size);

// One sendmsg of the pieces with fds (fdCount of them, at most
// MAX_FDS_PER_SEND) attached as SCM_RIGHTS; flags are sendmsg's. Returns
// the bytes sent or -errno (-EINVAL for too many fds).
ssize_t sendPieces(int fd, const iovec* pieces, size_t count, const int* fds, size_t fdCount,
                   int flags);

// Sends one frame with a single sendmsg where the kernel takes it all
// (header and payload pieces gathered), continuing after partial writes.
// passFd, when not -1, travels with the first byte. MSG_NOSIGNAL: a dead
// peer gives -EPIPE, not SIGPIPE. flags are added to sendmsg's; when a send
// gives -EAGAIN, whenFull (if set) waits until it may go on (OK) or gives
// the status to fail with; without it the -EAGAIN is returned.
status_t sendFrame(int fd, Header header, const iovec* payload, int count, int passFd = -1,
                   int flags = 0, const std::function<status_t()>& whenFull = {});

// Reads frames from a stream socket through one buffer, so a small message
// costs one recvmsg. Collects fds passed with SCM_RIGHTS in arrival order.
class FrameReader {
  public:
    static constexpr size_t DEFAULT_READ_BUFFER = 64 * 1024;
    // receiveFlags are added to every recvmsg's (MSG_DONTWAIT for a reader
    // that must not block whatever the socket's own flags say). One receive
    // reads at most bufferSize bytes unless a bigger frame is buffered whole.
    explicit FrameReader(size_t maxPayload, int receiveFlags = 0,
                         size_t bufferSize = DEFAULT_READ_BUFFER);
    ~FrameReader();
    FrameReader(const FrameReader&) = delete;
    FrameReader& operator=(const FrameReader&) = delete;

    // One recvmsg (MSG_CMSG_CLOEXEC). Returns the byte count, 0 at end of
    // stream, or -errno (-EAGAIN on a non-blocking socket with nothing to
    // read; -EINTR when a signal came first; -EPROTO when fds were
    // truncated or more than MAX_FDS_PER_READ;
    // -ENOBUFS when a whole frame is already buffered: call next() first).
    ssize_t fill(int fd);

    // From now on a receive whose fds the kernel could not all install
    // because this process ran out of fds (fewer than MAX_FDS_PER_READ came,
    // yet MSG_CTRUNC) keeps its bytes and marks its FdBatch lost instead of
    // failing with -EPROTO: the sender did nothing wrong, and its bytes keep
    // the stream in step.
    void keepBytesWhenFdsRunOut() { keepBytesWhenFdsRunOut_ = true; }

    enum class Result { Frame, NeedMore, Invalid };
    // Takes the next complete frame from the buffer. The payload pointer is
    // valid until the next call to fill() or next(). Invalid: a non-zero
    // reserved field or a size over the limit; the stream is then unusable.
    Result next(Header* header, const uint8_t** payload);

    // Big payloads need not pass through the buffer. peek() gives the next
    // frame's header once it is buffered, checked as next() checks it, and
    // dropHeader() then consumes it. The payload's bytes follow in the stream:
    // take() moves those already buffered into the caller's storage, and
    // fillDirect() receives the rest straight into it.
    Result peek(Header* header) const;
    // As peek(), for the header that begins offset bytes past the next
    // frame's start (to look at frames behind the next one).
    Result peekAt(size_t offset, Header* header) const;
    void dropHeader();
    // Moves up to size buffered bytes to out; returns how many.
    size_t take(uint8_t* out, size_t size);
    // As fill(), but into out (at most size bytes), past the buffer; only
    // while nothing is buffered (else -ENOBUFS), so the stream stays in order.
    ssize_t fillDirect(int fd, uint8_t* out, size_t size);

    // Frees the buffer while nothing is buffered, for peers that are idle
    // most of the time (ipcd holds thousands of them).
    void releaseIfEmpty();

    // Which frame an fd belongs to: a sender writes each frame with one
    // sendmsg, the fds on its first byte, and the kernel ends a receive
    // after the part that carried fds. So the fds of a receive belong to
    // the frame that covers the receive's last byte.
    //
    // The receives whose fds are not all taken yet, oldest first, with the
    // stream bytes [start, end) each read; a lost one (see
    // keepBytesWhenFdsRunOut) stays until takeFdBatch() or closeFds().
    struct FdBatch {
        uint64_t start = 0;
        uint64_t end = 0;
        size_t count = 0;   // fds of it not yet taken
        bool lost = false;  // the kernel closed some for want of a free fd
    };
    const std::deque<FdBatch>& fdBatches() const { return batches_; }
    // Stream offset of the first byte not yet taken as a frame: the end of
    // the frame next() returned last.
    uint64_t consumed() const { return received_ - buffered(); }

    // The oldest received fd not yet taken, or -1. The caller owns it.
    int takeFd();
    // As takeFd(), but only an fd sent with the frame next() returned last;
    // else -1 (an fd sent with a later frame is left for it).
    int takeFdOfLastFrame();
    // Takes the oldest batch and the fds of it not yet taken.
    std::vector<UniqueFd> takeFdBatch();
    // Closes every fd not yet taken and forgets every batch.
    void closeFds();
    size_t pendingFds() const { return fds_.size(); }
    // Bytes buffered but not yet returned as frames.
    size_t buffered() const { return end_ - start_; }
    // Bytes the buffer holds allocated, whether used or not.
    size_t capacity() const { return capacity_; }

  private:
    // One recvmsg into out, collecting passed fds.
    ssize_t receive(int fd, uint8_t* out, size_t size);

    const size_t maxPayload_;
    const int receiveFlags_;
    const size_t bufferSize_;
    // Grown without zero-filling: the kernel writes every byte that is read.
    std::unique_ptr<uint8_t[]> buffer_;
    size_t capacity_ = 0;
    size_t start_ = 0;
    size_t end_ = 0;
    std::deque<UniqueFd> fds_;
    // The counts of batches_ add up to fds_.size(); received_ counts every
    // byte received.
    std::deque<FdBatch> batches_;
    uint64_t received_ = 0;
    bool keepBytesWhenFdsRunOut_ = false;
};

}  // namespace ipc::wire
