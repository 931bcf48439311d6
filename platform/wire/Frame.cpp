/*
 * Builds and parses the wire's frames: a header of four 32-bit words (payload size, kind with a
 * reserved half-word above it, serial, arg) followed by the payload, and also checks service
 * names. Senders go through sendFrame, which puts the header before up to seven payload pieces,
 * resumes partial sends and attaches at most one fd to the first bytes that go. Receivers keep a
 * FrameReader: fill, or fillDirect for a payload's remainder, reads from the socket, then peek,
 * next, dropHeader and take consume the buffered bytes between start_ and end_. Each receive also
 * queues the fds that came with it as a batch marked by its stream byte range, so takeFd and its
 * kin can match fds to the frames that carried them.
 */
#include "Frame.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "ByteOrder.h"
#include "Utf8.h"

namespace ipc::wire {

namespace {

// U+FFFD, which String16 puts in place of every invalid UTF-8 sequence.
constexpr uint32_t REPLACEMENT_CHARACTER = 0xFFFD;

}  // namespace

void encodeHeader(const Header& header, uint8_t out[HEADER_SIZE]) {
    storeU32(out, header.size);
    // Kind takes the low half of the second word and reserved the high half: kind 0x50 with
    // reserved 0 encodes as 0x00000050.
    storeU32(out + 4, uint32_t(header.kind) | (uint32_t(header.reserved) << 16));
    storeU32(out + 8, header.serial);
    storeU32(out + 12, uint32_t(header.arg));
}

Header decodeHeader(const uint8_t in[HEADER_SIZE]) {
    Header header;
    header.size = loadU32(in);
    uint32_t kindWord = loadU32(in + 4);
    header.kind = uint16_t(kindWord & 0xFFFF);
    header.reserved = uint16_t(kindWord >> 16);
    header.serial = loadU32(in + 8);
    header.arg = int32_t(loadU32(in + 12));
    return header;
}

void putU32(std::vector<uint8_t>& out, uint32_t value) {
    out.resize(out.size() + sizeof(value));
    storeU32(out.data() + out.size() - sizeof(value), value);
}

void putU64(std::vector<uint8_t>& out, uint64_t value) {
    out.resize(out.size() + sizeof(value));
    storeU64(out.data() + out.size() - sizeof(value), value);
}

uint32_t getU32(const uint8_t* in) {
    return loadU32(in);
}

uint64_t getU64(const uint8_t* in) {
    return loadU64(in);
}

bool isValidServiceName(const uint8_t* bytes, size_t size) {
    // Rejects an empty name and one over MAX_NAME_BYTES before decoding, so the loop below always
    // has at least one byte to look at.
    if (size == 0 || size > MAX_NAME_BYTES) return false;
    size_t i = 0;
    while (i < size) {
        char32_t cp;
        i += utf8::decode(bytes + i, size - i, &cp);
        if (cp == utf8::INVALID) return false;
        // Rejects C0 controls, DEL and the C1 range 0x80 to 0x9F.
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
        // What a decoder makes of invalid input: a name holding it could be
        // reached by a typo of bytes that are not UTF-8 at all.
        if (cp == REPLACEMENT_CHARACTER) return false;
    }
    return true;
}

bool isAbandoned(int fd) {
    pollfd state{fd, POLLIN, 0};
    int pending = 0;
    // True only when the peer has hung up and no unread bytes remain, so a connection whose last
    // request is still queued does not count as abandoned.
    return poll(&state, 1, 0) == 1 && (state.revents & POLLHUP) &&
           ioctl(fd, FIONREAD, &pending) == 0 && pending == 0;
}

void appendFrame(std::vector<uint8_t>& out, Header header, const uint8_t* payload, size_t size) {
    // The size field always follows the payload actually appended, whatever the caller put in it.
    header.size = uint32_t(size);
    uint8_t raw[HEADER_SIZE];
    encodeHeader(header, raw);
    out.insert(out.end(), raw, raw + HEADER_SIZE);
    if (size) out.insert(out.end(), payload, payload + size);
}

ssize_t sendPieces(int fd, const iovec* pieces, size_t count, const int* fds, size_t fdCount,
                   int flags) {
    // The control buffer below is sized for MAX_FDS_PER_SEND, so more fds than that could not fit.
    if (fdCount > MAX_FDS_PER_SEND) return -EINVAL;
    msghdr msg{};
    msg.msg_iov = const_cast<iovec*>(pieces);
    msg.msg_iovlen = count;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * MAX_FDS_PER_SEND)];
    if (fdCount > 0) {
        memset(control, 0, sizeof(control));
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * fdCount);
        cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
        cmsg->cmsg_level = SOL_SOCKET;
        cmsg->cmsg_type = SCM_RIGHTS;
        cmsg->cmsg_len = CMSG_LEN(sizeof(int) * fdCount);
        memcpy(CMSG_DATA(cmsg), fds, sizeof(int) * fdCount);
    }
    ssize_t sent = sendmsg(fd, &msg, flags);
    return sent < 0 ? -errno : sent;
}

status_t sendFrame(int fd, Header header, const iovec* payload, int count, int passFd, int flags,
                   const std::function<status_t()>& whenFull) {
    constexpr int kMaxPieces = 8;
    // One of the kMaxPieces slots holds the header, which leaves seven for the payload.
    if (count < 0 || count > kMaxPieces - 1) return -EINVAL;
    size_t total = 0;
    for (int i = 0; i < count; ++i) total += payload[i].iov_len;
    // The size field is 32 bits, so a larger total could not be described by the header.
    if (total > UINT32_MAX) return -EMSGSIZE;
    header.size = uint32_t(total);
    uint8_t raw[HEADER_SIZE];
    encodeHeader(header, raw);

    iovec pieces[kMaxPieces];
    pieces[0] = {raw, HEADER_SIZE};
    for (int i = 0; i < count; ++i) pieces[i + 1] = payload[i];
    int pieceCount = count + 1;
    iovec* cursor = pieces;

    bool fdPending = passFd >= 0;
    while (pieceCount > 0) {
        // The fd goes with the first call only: fdPending is cleared once any bytes are sent, so a
        // resumed partial send does not pass it a second time.
        ssize_t sent = sendPieces(fd, cursor, size_t(pieceCount), &passFd, fdPending ? 1 : 0,
                                  flags | MSG_NOSIGNAL);
        if (sent < 0) {
            if (sent == -EINTR) continue;
            // whenFull decides whether to keep going after EAGAIN, for instance by waiting; any
            // status other than OK from it ends the send.
            if (sent == -EAGAIN && whenFull) {
                if (status_t status = whenFull(); status != OK) return status;
                continue;
            }
            return sent == -ECONNRESET ? -EPIPE : status_t(sent);
        }
        fdPending = false;
        size_t left = size_t(sent);
        // Skips the pieces that went out whole. For example, with a 16-byte header and a 100-byte
        // piece and 50 bytes sent, the header is skipped, left becomes 34, and the piece resumes
        // at offset 34 with 66 bytes to go.
        while (pieceCount > 0 && left >= cursor->iov_len) {
            left -= cursor->iov_len;
            ++cursor;
            --pieceCount;
        }
        if (pieceCount > 0) {
            // Only the local pieces array is adjusted; the caller's payload iovecs stay as they
            // were.
            cursor->iov_base = static_cast<uint8_t*>(cursor->iov_base) + left;
            cursor->iov_len -= left;
        }
    }
    return OK;
}

FrameReader::FrameReader(size_t maxPayload, int receiveFlags, size_t bufferSize)
    : maxPayload_(maxPayload), receiveFlags_(receiveFlags), bufferSize_(bufferSize) {}

FrameReader::~FrameReader() = default;

ssize_t FrameReader::fill(int fd) {
    if (!buffer_) {
        // The first read size; the buffer grows to one whole frame when a
        // larger one comes.
        capacity_ = std::max(HEADER_SIZE, std::min(bufferSize_, HEADER_SIZE + maxPayload_));
        buffer_ = std::make_unique_for_overwrite<uint8_t[]>(capacity_);
    }
    if (start_ != 0) {
        // Keep the unread part at the front; usually a few bytes or none.
        memmove(buffer_.get(), buffer_.get() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
    }
    // A frame bigger than the buffer: grow to hold exactly that frame.
    if (end_ >= HEADER_SIZE) {
        Header header = decodeHeader(buffer_.get());
        size_t need = HEADER_SIZE + std::min<size_t>(header.size, maxPayload_);
        if (need > capacity_) {
            auto bigger = std::make_unique_for_overwrite<uint8_t[]>(need);
            memcpy(bigger.get(), buffer_.get(), end_);
            buffer_ = std::move(bigger);
            capacity_ = need;
        }
    }
    // Payload pointers that next handed out point into this buffer; the memmove and regrowth above
    // move the bytes under them, so a payload must be used before the next fill.
    if (end_ == capacity_) return -ENOBUFS;  // a whole frame is buffered: call next()
    ssize_t got = receive(fd, buffer_.get() + end_, capacity_ - end_);
    if (got > 0) end_ += size_t(got);
    return got;
}

ssize_t FrameReader::fillDirect(int fd, uint8_t* out, size_t size) {
    // Direct reads skip the buffer, so they are only allowed once every buffered byte has been
    // taken.
    if (start_ != end_) return -ENOBUFS;
    return receive(fd, out, size);
}

ssize_t FrameReader::receive(int fd, uint8_t* out, size_t size) {
    iovec iov{out, size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * MAX_FDS_PER_READ)];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    // Not retried on EINTR: a blocking receive would wait its whole
    // SO_RCVTIMEO again, so a signal every so often would keep a caller
    // waiting for ever on a peer that says nothing. The caller's deadline
    // decides whether to go on.
    ssize_t got = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC | receiveFlags_);
    // received_ counts every stream byte so far; it gives each fd batch its byte range.
    if (got < 0) return errno == EWOULDBLOCK ? -EAGAIN : -errno;
    const uint64_t start = received_;
    received_ += uint64_t(got);

    size_t installed = 0;
    for (cmsghdr* cmsg = CMSG_FIRSTHDR(&msg); cmsg; cmsg = CMSG_NXTHDR(&msg, cmsg)) {
        if (cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS) continue;
        size_t count = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int received;
            memcpy(&received, CMSG_DATA(cmsg) + i * sizeof(int), sizeof(int));
            fds_.emplace_back(received);
        }
        installed += count;
    }
    // The kernel stops installing fds at the first it has no room for:
    // with room left in the control buffer, that room was this process's
    // fd table, not the sender's excess.
    const bool truncated = msg.msg_flags & MSG_CTRUNC;
    // A lost batch is kept even when it has no fds, so the stream can show that fds went missing
    // at that point.
    const bool lost = truncated && keepBytesWhenFdsRunOut_ && installed < MAX_FDS_PER_READ;
    if (installed > 0 || lost) batches_.push_back({start, received_, installed, lost});
    if (truncated && !lost) return -EPROTO;
    return got;
}

FrameReader::Result FrameReader::peek(Header* header) const {
    return peekAt(0, header);
}

FrameReader::Result FrameReader::peekAt(size_t offset, Header* header) const {
    // Checks that a whole header fits at offset within the unread bytes.
    if (end_ - start_ < HEADER_SIZE || end_ - start_ - HEADER_SIZE < offset) {
        return Result::NeedMore;
    }
    Header h = decodeHeader(buffer_.get() + start_ + offset);
    // A nonzero reserved half or a size over maxPayload_ means the stream cannot be parsed
    // further.
    if (h.reserved != 0 || h.size > maxPayload_) return Result::Invalid;
    *header = h;
    return Result::Frame;
}

void FrameReader::dropHeader() {
    start_ += std::min(HEADER_SIZE, end_ - start_);
}

size_t FrameReader::take(uint8_t* out, size_t size) {
    size_t count = std::min(size, end_ - start_);
    if (count) memcpy(out, buffer_.get() + start_, count);
    start_ += count;
    return count;
}

FrameReader::Result FrameReader::next(Header* header, const uint8_t** payload) {
    Header h;
    Result result = peek(&h);
    if (result != Result::Frame) return result;
    // A header whose payload is not all buffered yet consumes nothing, so the same frame is peeked
    // again after the next fill.
    if (end_ - start_ - HEADER_SIZE < h.size) return Result::NeedMore;
    *header = h;
    *payload = buffer_.get() + start_ + HEADER_SIZE;
    start_ += HEADER_SIZE + h.size;
    return Result::Frame;
}

void FrameReader::releaseIfEmpty() {
    if (start_ == end_) {
        // Frees the buffer only when nothing is unread; the next fill allocates it again at the
        // initial size.
        buffer_.reset();
        capacity_ = 0;
        start_ = end_ = 0;
    }
}

int FrameReader::takeFd() {
    // A non-empty fds_ means some batch still counts fds, so the loop below stops before batches_
    // runs out.
    if (fds_.empty()) return -1;
    // Lost batches with none of their fds left go first.
    while (batches_.front().count == 0) batches_.pop_front();
    int fd = fds_.front().release();
    fds_.pop_front();
    if (--batches_.front().count == 0) batches_.pop_front();
    return fd;
}

int FrameReader::takeFdOfLastFrame() {
    for (const FdBatch& batch : batches_) {
        if (batch.count == 0) continue;
        // Only the oldest batch that still holds fds is looked at; if its bytes end past
        // consumed(), its fds belong to a frame not yet read, and -1 is returned.
        return batch.end > consumed() ? -1 : takeFd();
    }
    return -1;
}

std::vector<UniqueFd> FrameReader::takeFdBatch() {
    std::vector<UniqueFd> taken;
    if (batches_.empty()) return taken;
    // Takes the front batch whole, even a lost one with no fds, which yields an empty vector and
    // still removes the batch.
    const size_t count = batches_.front().count;
    for (size_t i = 0; i < count; ++i) {
        taken.push_back(std::move(fds_.front()));
        fds_.pop_front();
    }
    batches_.pop_front();
    return taken;
}

void FrameReader::closeFds() {
    fds_.clear();
    batches_.clear();
}

}  // namespace ipc::wire
