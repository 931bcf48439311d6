/*
 * Implements the raw peer the tests use. A RawClient owns one stream socket, either to the daemon
 * or as one end of a service connection, and a FrameReader that buffers bytes until whole frames
 * can be taken out. read() is the only receive path: closedByPeer, refusal, request, transactReply
 * and the lookup and list helpers all build on it, and request numbers its frames from a
 * per-client serial counter. The free functions build frame bytes by hand, so tests can send them
 * whole, split or with fds attached. SentPair tells whether a socket end passed to a peer has been
 * dropped everywhere.
 */
#include "RawClient.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace ipctest {

using namespace ipc::wire;
using Clock = std::chrono::steady_clock;

// Connects blocking; on any failure fd_ is left at -1, so connected() reports false.
RawClient::RawClient(const std::string& socketPath) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr is zeroed above and at most sizeof(sun_path) - 1 bytes are copied, so the path stays
    // NUL-terminated; a longer path is cut short and the connect goes to the shorter name.
    strncpy(addr.sun_path, socketPath.c_str(), sizeof(addr.sun_path) - 1);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) < 0) {
        close(fd_);
        fd_ = -1;
    }
}

RawClient RawClient::fromFd(int fd, size_t maxPayload) {
    return RawClient(fd, maxPayload);
}

RawClient RawClient::toService(RawClient& daemon, uint64_t node,
                               const std::function<void(int)>& tamper) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return RawClient(-1, 0);
    // tamper runs before the send, so whatever it sets on the service's end travels with the
    // descriptor.
    if (tamper) tamper(ends[1]);
    const bool sent = daemon.send(CONNECT, 0, encodeNode(node), ends[1]);
    // Our copy is closed whether or not the send worked; once passed, the daemon holds its own
    // copy, and keeping ours would keep the connection open after the service drops it.
    close(ends[1]);
    // After a failed send the returned client has fd -1, so connected() is false.
    if (!sent) {
        close(ends[0]);
        ends[0] = -1;
    }
    return RawClient(ends[0], MAX_TRANSACT_PAYLOAD);
}

// The reader is built anew from maxPayload rather than moved, so bytes other had buffered but not
// yet returned as frames are not carried over; other is left with fd -1 and closes nothing.
RawClient::RawClient(RawClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      eof_(other.eof_),
      serial_(other.serial_),
      maxPayload_(other.maxPayload_),
      reader_(other.maxPayload_) {}

RawClient::~RawClient() {
    if (fd_ >= 0) close(fd_);
}

bool RawClient::sendBytes(const std::vector<uint8_t>& bytes, const std::vector<int>& fds) {
    return sendAll(fd_, bytes, fds);
}

// An empty payload sends only the header (zero pieces); passFd, when not -1, is attached to the
// frame.
bool RawClient::send(uint16_t kind, uint32_t serial, const std::string& payload, int passFd) {
    Header header;
    header.kind = kind;
    header.serial = serial;
    iovec piece{const_cast<char*>(payload.data()), payload.size()};
    return sendFrame(fd_, header, &piece, payload.empty() ? 0 : 1, passFd) == ipc::OK;
}

// Frames already buffered are decoded before any poll, so several frames from one write come back
// one per call without waiting. A timeout returns nothing with eof() still false, and so does a
// malformed stream.
std::optional<ReceivedFrame> RawClient::read(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (true) {
        Header header;
        const uint8_t* payload = nullptr;
        FrameReader::Result result = reader_.next(&header, &payload);
        if (result == FrameReader::Result::Invalid) return std::nullopt;
        if (result == FrameReader::Result::Frame) {
            ReceivedFrame frame;
            frame.header = header;
            frame.payload.assign(payload, payload + header.size);
            // Only INCOMING and TAP frames hand over the received fd, which the caller then owns.
            if (header.kind == INCOMING || header.kind == TAP) frame.fd = reader_.takeFd();
            return frame;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{fd_, POLLIN, 0};
        // Polls once even when the time is up, so a zero timeout still reads.
        if (poll(&p, 1, std::max(0, int(left.count()))) <= 0) {
            // A poll that returns 0 or fails while time is left, as on EINTR, just polls again.
            if (left.count() <= 0) return std::nullopt;
            continue;
        }
        ssize_t got = reader_.fill(fd_);
        // fill returning 0 is the peer's end of stream; any other negative result except EAGAIN
        // and EINTR is an error, and both mark eof.
        if (got <= 0 && got != -EAGAIN && got != -EINTR) {
            eof_ = true;
            return std::nullopt;
        }
    }
}

// A frame that arrives first makes this false even if the close follows; that frame's fd is closed
// so it does not leak.
bool RawClient::closedByPeer(std::chrono::milliseconds timeout) {
    auto frame = read(timeout);
    if (frame && frame->fd >= 0) close(frame->fd);
    return !frame && eof_;
}

// Accepts only a REFUSED with no payload that is followed by a close; the status is the REFUSED
// header's arg.
status_t RawClient::refusal(std::chrono::milliseconds timeout) {
    auto frame = read(timeout);
    if (!frame || frame->header.kind != REFUSED || frame->header.size != 0) {
        if (frame && frame->fd >= 0) close(frame->fd);
        return NO_REPLY;
    }
    return closedByPeer(timeout) ? frame->header.arg : NO_REPLY;
}

status_t RawClient::request(uint16_t kind, const std::string& payload,
                            std::vector<uint8_t>* replyPayload) {
    // Pre-increment: the first request of a client uses serial 1.
    uint32_t serial = ++serial_;
    // A refused newcomer may be closed before it could send: its REFUSED
    // is still there to read.
    const bool sent = send(kind, serial, payload);
    // Waits 5 s for a reply after a successful send; after a failed one it waits 0 s, which only
    // drains what is already there.
    while (auto frame = read(sent ? 5s : 0s)) {
        if (frame->header.kind == INCOMING) {  // pushes may come before the reply
            if (frame->fd >= 0) close(frame->fd);
            continue;
        }
        // A newcomer the daemon will not serve gets REFUSED instead.
        if (frame->header.kind == REFUSED) return frame->header.arg;
        // After a failed send, any frame other than REFUSED counts as no reply, as does a REPLY
        // under another serial or a frame of any other kind.
        if (!sent || frame->header.kind != REPLY || frame->header.serial != serial) {
            return NO_REPLY;
        }
        if (replyPayload) *replyPayload = std::move(frame->payload);
        return frame->header.arg;
    }
    return NO_REPLY;
}

status_t RawClient::transactReply(std::vector<uint8_t>* payload,
                                  std::chrono::milliseconds timeout) {
    auto frame = read(timeout);
    if (!frame || frame->header.kind != TRANSACT_REPLY) return NO_REPLY;
    if (payload) *payload = std::move(frame->payload);
    return frame->header.arg;
}

// Serial 1, code 0, handle 0x77 and an empty parcel; NO_REPLY when the frame could not be written.
status_t RawClient::transactUnknownHandle() {
    return sendBytes(transactFrame(1, 0, 0x77, {})) ? transactReply() : NO_REPLY;
}

// Success needs a decodable lookup reply; an error status is accepted only with an empty payload,
// otherwise the result is NO_REPLY. node and handle are written only on success.
status_t RawClient::lookup(const std::string& name, uint64_t* node, uint32_t* handle) {
    std::vector<uint8_t> reply;
    status_t status = request(LOOKUP, name, &reply);
    if (status == ipc::OK) {
        uint64_t gotNode = 0;
        uint32_t gotHandle = 0;
        if (!decodeLookupReply(reply.data(), reply.size(), &gotNode, &gotHandle)) return NO_REPLY;
        if (node) *node = gotNode;
        if (handle) *handle = gotHandle;
    } else if (!reply.empty()) {
        return NO_REPLY;
    }
    return status;
}

status_t RawClient::registerName(const std::string& name, uint32_t handle) {
    return request(REGISTER, encodeRegister(handle, name));
}

status_t RawClient::unregisterName(const std::string& name) {
    return request(UNREGISTER, name);
}

// payloadSize is set before the status check, so tests can see how large a failed reply was;
// names, nodes and handles are filled in step from the same entries.
ListPage RawClient::listPage(const std::string& cursor) {
    ListPage page;
    std::vector<uint8_t> reply;
    page.status = request(LIST, cursor, &reply);
    page.payloadSize = reply.size();
    if (page.status != ipc::OK) return page;
    std::vector<ListEntry> entries;
    if (!decodeListPage(reply.data(), reply.size(), &entries, &page.more)) {
        page.status = NO_REPLY;
        return page;
    }
    for (const ListEntry& entry : entries) {
        page.names.emplace_back(entry.name);
        page.nodes.push_back(entry.node);
        page.handles.push_back(entry.handle);
    }
    return page;
}

// Starts from the empty cursor and asks for each further page with the last name seen as cursor.
// It stops on an error, when more is false, or on an empty page even if more is set, so such a
// page cannot make it loop forever. The failed request is counted in *pages too: two good pages
// followed by an error give 3.
std::vector<std::string> RawClient::listAll(int* pages) {
    std::vector<std::string> names;
    std::string cursor;
    int count = 0;
    while (true) {
        ListPage page = listPage(cursor);
        ++count;
        if (page.status != ipc::OK) break;
        names.insert(names.end(), page.names.begin(), page.names.end());
        if (!page.more || page.names.empty()) break;
        cursor = page.names.back();
    }
    if (pages) *pages = count;
    return names;
}

// If socketpair fails, both fds are -1 and the destructor closes nothing.
SentPair::SentPair() {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) fds[0] = fds[1] = -1;
}

SentPair::~SentPair() {
    for (int fd : fds) {
        if (fd >= 0) close(fd);
    }
}

void SentPair::closeSent() {
    close(fds[1]);
    fds[1] = -1;
}

// Once every copy of fds[1] is closed, fds[0] reads end of stream and read returns 0; poll waits
// up to 1 s for that. A copy still held elsewhere times out to false, and so does any byte that
// arrives.
bool SentPair::released() {
    closeSent();
    pollfd p{fds[0], POLLIN, 0};
    char byte;
    return poll(&p, 1, 1000) == 1 && ::read(fds[0], &byte, 1) == 0;
}

// The fds go only with the first sendmsg, so each is passed once even when a short write needs
// more rounds. MSG_NOSIGNAL turns a vanished peer into an error instead of SIGPIPE, and -EINTR is
// retried. Empty bytes still make one call, which carries the fds.
bool sendAll(int fd, const std::vector<uint8_t>& bytes, const std::vector<int>& fds) {
    size_t done = 0;
    do {
        iovec piece{const_cast<uint8_t*>(bytes.data()) + done, bytes.size() - done};
        const bool first = done == 0;
        ssize_t sent = sendPieces(fd, &piece, 1, fds.data(), first ? fds.size() : 0, MSG_NOSIGNAL);
        if (sent < 0 && sent != -EINTR) return false;
        if (sent > 0) done += size_t(sent);
    } while (done < bytes.size());
    return true;
}

std::vector<uint8_t> frameBytes(Header header, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> bytes;
    appendFrame(bytes, header, payload.data(), payload.size());
    return bytes;
}

// The payload is the fixed-size head holding handle and flags, followed by the parcel bytes; the
// code travels in the header's arg.
std::vector<uint8_t> transactFrame(uint32_t serial, uint32_t code, uint32_t handle,
                                   const std::vector<uint8_t>& parcel, uint32_t flags) {
    std::vector<uint8_t> payload(TRANSACT_HEAD_SIZE);
    encodeTransactHead(payload.data(), handle, flags);
    payload.insert(payload.end(), parcel.begin(), parcel.end());
    Header header;
    header.kind = TRANSACT;
    header.serial = serial;
    header.arg = int32_t(code);
    return frameBytes(header, payload);
}

// Copies the wire encoding into a std::string, the payload type that send() and request() take;
// encodeNode below does the same.
std::string encodeRegister(uint32_t handle, const std::string& name) {
    std::vector<uint8_t> bytes = ipc::wire::encodeRegister(handle, name);
    return std::string(bytes.begin(), bytes.end());
}

// Each frame is a LIST with no payload, which is the empty cursor that asks for the first page.
// count 3 with firstSerial 10 gives serials 10, 11 and 12, back to back in one buffer.
std::vector<uint8_t> firstPageRequests(uint32_t count, uint32_t firstSerial) {
    std::vector<uint8_t> requests;
    for (uint32_t i = 0; i < count; ++i) {
        Header header;
        header.kind = LIST;
        header.serial = firstSerial + i;
        appendFrame(requests, header, nullptr, 0);
    }
    return requests;
}

std::string encodeNode(uint64_t node) {
    std::vector<uint8_t> bytes = ipc::wire::encodeNode(node);
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace ipctest
