// Drives the service side of a service connection: the real service host
// (acceptIncoming) serves an echo object from this process's table, and the
// input is what a client writes to the other end of the socket pair:
// well-formed transactions, lying headers, raw bytes, fds, pauses, in
// chunks from whole to one byte. At the end the client half-closes and reads
// until the service closes its end.
//
// Checks: every reply frame is well formed, carries no fd and answers, in
// order, the next request the service could parse, with the echo object's
// answer; with no fd sent, every such request is answered; nothing of a
// frame that carried an fd is acted on; the service closes its end within a
// bound once the client is done, and every fd comes back.
//
// Input: byte 0 picks the chunk size of every write; then operations:
//   0 transact: u8 handle choice, u8 code choice, u8 length, parcel bytes
//   1 raw:      u8 length, bytes
//   2 raw + fd: u8 length, bytes (an fd travels with the first byte)
//   3 header:   u8 kind choice, u8 reserved, i8 size lie, u8 length, bytes
//   4 pause:    u8 milliseconds (mod 8)
//   5 wait for the replies to what was sent so far
//   6 close the client end at once (no reading), and stop
//   7 big transact: u8 k, k * 1031 bytes of parcel, past the reader's
//     buffer (once per input: big parcels cost time and find nothing more
//     the second time)
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "Environment.h"
#include "Frame.h"
#include "FuzzSupport.h"
#include "LocalBinder.h"
#include "ObjectTable.h"
#include "Parcel.h"
#include "ServiceHost.h"
#include "String16.h"

namespace {

using namespace ipc::wire;
using fuzzsupport::check;
using fuzzsupport::Input;
using fuzzsupport::openSocketCount;
using Clock = std::chrono::steady_clock;

// A frame left unfinished is dropped after this; short, so stalls end fast.
constexpr char kTimeoutMs[] = "200";
// How long the service may take to close its end once the client is done.
constexpr auto kCloseBound = std::chrono::seconds(8);
// A frame that took this long to send may have been dropped unfinished.
constexpr auto kSlowFrame = std::chrono::milliseconds(100);
constexpr size_t kTransactHead = 8;  // u32 handle, u32 flags
constexpr size_t kBigUnit = 1031;
constexpr int kMaxPauseMs = 40;  // over the whole input

enum Code : uint32_t { ECHO = 1, FAIL = 2, REFERENCE = 3, OVERSIZED = 4 };
constexpr uint32_t kCodes[] = {ECHO,      FAIL, REFERENCE,
                               OVERSIZED, 77,   ipc::IBinder::INTERFACE_QUERY_CODE};
constexpr uint16_t kKinds[] = {TRANSACT, TRANSACT_REPLY, REPLY, LOOKUP, INCOMING, 0x7777};
constexpr size_t kChunks[] = {0, 1, 3, 16, 17, 100, 4096, 0};
// Chunking applies to the first bytes of a write; the rest goes whole.
constexpr size_t kChunkedBytes = 512;

class EchoObject : public ipc::LocalBinder {
  public:
    EchoObject() : LocalBinder(ipc::String16("fuzz.IEcho")) {}

  protected:
    ipc::status_t onTransaction(uint32_t code, const ipc::Parcel& data, ipc::Parcel* reply,
                                uint32_t) override {
        switch (code) {
            case FAIL:
                return -EBADMSG;
            case REFERENCE:
                return reply->writeStrongBinder(ipc::sp<ipc::IBinder>(this));
            case OVERSIZED: {
                // Made once: a reply past the limit need not be built each time.
                static const ipc::String16 huge(std::u16string(ipc::Parcel::MAX_SIZE / 2, u'x'));
                reply->writeString16(huge);
                return ipc::OK;
            }
            default:
                return reply->setData(data.data(), data.dataSize());
        }
    }
};

// Milliseconds until end, rounded up; 0 once it has passed.
int msLeft(Clock::time_point end) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
    return int(std::max<int64_t>(left.count(), 0));
}

struct Setup {
    uint32_t handle;
    std::vector<uint8_t> descriptorReply;  // the interface query's answer
};

const Setup& setup() {
    static const Setup* instance = [] {
        signal(SIGPIPE, SIG_IGN);
        setenv("IPCD_TIMEOUT_MS", kTimeoutMs, 1);
        ipc::transport::forgetTimeout();
        auto* made = new Setup;
        ipc::sp<ipc::IBinder> echo = ipc::sp<EchoObject>::make();
        made->handle = ipc::transport::assignHandle(echo);
        ipc::Parcel reply;
        echo->sendTransaction(ipc::IBinder::INTERFACE_QUERY_CODE, ipc::Parcel(), &reply);
        made->descriptorReply.assign(reply.data(), reply.data() + reply.dataSize());
        return made;
    }();
    return *instance;
}

struct Reply {
    Header header;
    std::vector<uint8_t> payload;
};

class Client {
  public:
    Client(int fd, size_t chunk) : fd_(fd), chunk_(chunk), reader_(ipc::Parcel::MAX_SIZE) {}

    // Sends all of bytes unless the service closed the connection; reads
    // replies whenever the socket is full so neither side waits on the other.
    void write(const std::vector<uint8_t>& bytes, bool withFd) {
        size_t done = 0;
        int passFd = -1;
        int pair[2] = {-1, -1};
        if (withFd && !bytes.empty() &&
            socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
            passFd = pair[1];
        }
        while (done < bytes.size() && !broken_) {
            size_t piece = bytes.size() - done;
            if (chunk_ != 0 && done < kChunkedBytes) piece = std::min(piece, chunk_);
            iovec iov{const_cast<uint8_t*>(bytes.data() + done), piece};
            ssize_t sent =
                sendPieces(fd_, &iov, 1, &passFd, passFd >= 0 ? 1 : 0, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (sent > 0) {
                if (passFd >= 0 && fdAt_ == SIZE_MAX) fdAt_ = stream_.size();
                passFd = -1;
                stream_.insert(stream_.end(), bytes.begin() + done, bytes.begin() + done + sent);
                sentAt_.emplace_back(stream_.size(), Clock::now());
                done += size_t(sent);
                continue;
            }
            if (sent != -EAGAIN) {
                broken_ = true;
                break;
            }
            // Neither side moving means the service stopped reading a
            // frame without closing the connection. libFuzzer's timeout
            // alarm interrupts the wait, which then goes on.
            pollfd ready{fd_, POLLIN | POLLOUT, 0};
            const auto end = Clock::now() + kCloseBound;
            int got;
            while ((got = poll(&ready, 1, msLeft(end))) < 0 && errno == EINTR) {
            }
            check(got > 0);
            if (ready.revents & (POLLIN | POLLHUP)) drain(false);
        }
        if (pair[0] >= 0) {
            close(pair[0]);
            close(pair[1]);
        }
    }

    // Reads what is there; with untilEnd, until the service closes its end.
    void drain(bool untilEnd) {
        const auto end = Clock::now() + kCloseBound;
        while (!ended_) {
            int waitMs = 0;
            if (untilEnd) {
                waitMs = msLeft(end);
                check(waitMs > 0);  // the service kept a finished connection open
            }
            pollfd readable{fd_, POLLIN, 0};
            if (poll(&readable, 1, waitMs) <= 0) {
                if (untilEnd) continue;
                return;
            }
            ssize_t got = reader_.fill(fd_);
            if (got == -EAGAIN || got == -EINTR) continue;
            check(got != -EPROTO);  // the service never sends an fd
            if (got <= 0) {
                ended_ = true;
                break;
            }
            takeFrames();
        }
        takeFrames();
    }

    // Waits up to a bound for the replies to the requests sent so far.
    void awaitReplies() {
        size_t want = expectedFrames().size();
        auto end = Clock::now() + std::chrono::milliseconds(100);
        while (!ended_ && replies_.size() < want && Clock::now() < end) {
            pollfd readable{fd_, POLLIN, 0};
            if (poll(&readable, 1, 10) > 0) drain(false);
        }
    }

    void halfClose() { shutdown(fd_, SHUT_WR); }

    // The TRANSACT frames the service can parse, in order: up to the first
    // malformed or unfinished one.
    std::vector<std::pair<size_t, Header>> expectedFrames() const {
        std::vector<std::pair<size_t, Header>> frames;
        size_t at = 0;
        while (stream_.size() - at >= HEADER_SIZE) {
            Header header = decodeHeader(stream_.data() + at);
            if (header.kind != TRANSACT || header.reserved != 0 || header.size < kTransactHead ||
                header.size > MAX_TRANSACT_PAYLOAD ||
                stream_.size() - at - HEADER_SIZE < header.size) {
                break;
            }
            frames.emplace_back(at, header);
            at += HEADER_SIZE + header.size;
        }
        return frames;
    }

    void verify() const {
        auto frames = expectedFrames();
        check(replies_.size() <= frames.size());
        for (size_t i = 0; i < replies_.size(); ++i) {
            const auto& [at, request] = frames[i];
            const Reply& reply = replies_[i];
            // A frame that carried an fd is refused, not served.
            check(at + HEADER_SIZE + request.size <= fdAt_);
            check(reply.header.serial == request.serial);
            std::vector<uint8_t> expected;
            check(reply.header.arg == expectedAnswer(at, request, &expected));
            check(reply.payload == expected);
        }
        // Without fds nothing excuses a request left unanswered but a frame
        // that took long to send (the pauses are far shorter than the frame
        // timeout, but a loaded machine may stall the sender), and a
        // connection the service closed ends the stream the model parses.
        size_t owed = 0;
        while (owed < frames.size()) {
            const auto& [at, request] = frames[owed];
            if (sentTime(at + HEADER_SIZE + request.size - 1) - sentTime(at) >= kSlowFrame) break;
            ++owed;
        }
        if (fdAt_ == SIZE_MAX) check(replies_.size() >= owed);
    }

  private:
    // When the byte at this offset of the stream went out.
    Clock::time_point sentTime(size_t offset) const {
        auto sent =
            std::upper_bound(sentAt_.begin(), sentAt_.end(), offset,
                             [](size_t value, const std::pair<size_t, Clock::time_point>& entry) {
                                 return value < entry.first;
                             });
        return sent == sentAt_.end() ? Clock::now() : sent->second;
    }

    void takeFrames() {
        while (true) {
            Reply reply;
            const uint8_t* payload;
            FrameReader::Result result = reader_.next(&reply.header, &payload);
            check(result != FrameReader::Result::Invalid);
            if (result == FrameReader::Result::NeedMore) return;
            check(reply.header.kind == TRANSACT_REPLY);
            check(reader_.pendingFds() == 0);
            reply.payload.assign(payload, payload + reply.header.size);
            replies_.push_back(std::move(reply));
        }
    }

    // What the echo object answers the request at this offset.
    int32_t expectedAnswer(size_t at, const Header& request, std::vector<uint8_t>* payload) const {
        const uint8_t* body = stream_.data() + at + HEADER_SIZE;
        if (getU32(body) != setup().handle) return -ENOENT;
        uint32_t code = uint32_t(request.arg);
        switch (code) {
            case FAIL:
                return -EBADMSG;
            case REFERENCE:
                return -EINVAL;  // a reference means nothing in another process
            case OVERSIZED:
                return -EMSGSIZE;
            case ipc::IBinder::INTERFACE_QUERY_CODE:
                *payload = setup().descriptorReply;
                return ipc::OK;
            default:
                payload->assign(body + kTransactHead, body + request.size);
                return ipc::OK;
        }
    }

    const int fd_;
    const size_t chunk_;
    FrameReader reader_;
    std::vector<uint8_t> stream_;  // every byte the service was sent
    // Where each write ended in the stream, and when.
    std::vector<std::pair<size_t, Clock::time_point>> sentAt_;
    size_t fdAt_ = SIZE_MAX;  // where the first fd went with the stream
    std::vector<Reply> replies_;
    bool broken_ = false;
    bool ended_ = false;
};

std::vector<uint8_t> transactFrame(uint32_t serial, uint32_t handle, uint32_t code,
                                   const std::vector<uint8_t>& parcel) {
    std::vector<uint8_t> payload;
    putU32(payload, handle);
    putU32(payload, 0);
    payload.insert(payload.end(), parcel.begin(), parcel.end());
    Header header;
    header.kind = TRANSACT;
    header.serial = serial;
    header.arg = int32_t(code);
    std::vector<uint8_t> frame;
    appendFrame(frame, header, payload.data(), payload.size());
    return frame;
}

uint32_t chooseHandle(uint8_t choice) {
    switch (choice % 4) {
        case 2:
            return 0;  // never assigned
        case 3:
            return 0xFFFF0000u | choice;
        default:
            return setup().handle;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static size_t baselineSockets = SIZE_MAX;
    const Setup& shared = setup();
    (void)shared;
    if (size == 0 || size > 4096) return 0;
    Input in(data, size);
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0) return 0;
    // The service end is blocking, as the daemon hands it over.
    int flags = 0;
    ioctl(ends[1], FIONBIO, &flags);
    ipc::transport::acceptIncoming(ends[1]);

    Client client(ends[0], kChunks[in.byte() % std::size(kChunks)]);
    uint32_t serial = 0;
    int pausedMs = 0;
    bool closed = false;
    bool sentBig = false;
    while (!in.empty() && !closed) {
        switch (in.byte() % 8) {
            case 0: {
                uint32_t handle = chooseHandle(in.byte());
                uint32_t code = kCodes[in.byte() % std::size(kCodes)];
                client.write(transactFrame(++serial, handle, code, in.bytes(in.byte())), false);
                break;
            }
            case 1:
                client.write(in.bytes(in.byte()), false);
                break;
            case 2:
                client.write(in.bytes(in.byte()), true);
                break;
            case 3: {
                Header header;
                header.kind = kKinds[in.byte() % std::size(kKinds)];
                header.reserved = in.byte() & 0x81;
                int8_t lie = int8_t(in.byte());
                std::vector<uint8_t> payload = in.bytes(in.byte());
                header.serial = ++serial;
                std::vector<uint8_t> frame;
                appendFrame(frame, header, payload.data(), payload.size());
                header.size = uint32_t(int64_t(payload.size()) + lie);
                encodeHeader(header, frame.data());
                client.write(frame, false);
                break;
            }
            case 4: {
                int ms = std::min(in.byte() % 8, kMaxPauseMs - pausedMs);
                pausedMs += ms;
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                break;
            }
            case 5:
                client.awaitReplies();
                break;
            case 6:
                closed = true;
                break;
            case 7: {
                uint8_t k = in.byte();
                if (sentBig) break;
                sentBig = true;
                std::vector<uint8_t> parcel(k * kBigUnit, uint8_t(k));
                client.write(transactFrame(++serial, shared.handle, ECHO, parcel), false);
                break;
            }
        }
    }
    if (!closed) {
        client.halfClose();
        client.drain(true);
        client.verify();
    }
    close(ends[0]);

    // The service's end, and every fd it was sent, must be closed once the
    // connection is over.
    const auto end = Clock::now() + kCloseBound;
    while (baselineSockets != SIZE_MAX && openSocketCount() > baselineSockets) {
        check(Clock::now() < end);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The host frees a connection's buffers before it closes the fd, so
    // nothing of this input is left once the fd is gone. Its thread stays a
    // while for the next connection and is not waited for.
    if (baselineSockets == SIZE_MAX) baselineSockets = openSocketCount();
    return 0;
}
