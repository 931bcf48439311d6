/*
 * Runs a forked service that speaks the wire protocol itself. It registers its names through a
 * RawClient on the daemon socket, then waits for INCOMING frames whose attached fd is a new
 * service connection, and serves each connection on a detached thread. serve() reads TRANSACT
 * frames and picks a RawReply mode from the transaction code, or, for the interface query, from
 * the first u32 of the payload head. answer() then writes that reply, either well-formed or broken
 * on purpose. A Pipe tells the parent whether every name was registered.
 */
#include "RawService.h"

#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "RawClient.h"

namespace ipctest {
namespace {

using namespace ipc::wire;

// Serialises text through a Parcel, so the bytes are exactly the platform library's String16
// encoding.
std::vector<uint8_t> string16Bytes(const char* text) {
    ipc::Parcel parcel;
    parcel.writeString16(ipc::String16(text));
    return bytesOf(parcel);
}

// The bytes from each cut to the next, pause apart.
bool sendInPieces(int fd, const std::vector<uint8_t>& bytes, const std::vector<size_t>& cuts,
                  std::chrono::milliseconds pause) {
    // Consecutive cuts bound each piece: cuts {0, 5, 24} send bytes [0,5) and then [5,24). The
    // pause follows every piece, the last one included.
    for (size_t i = 0; i + 1 < cuts.size(); ++i) {
        if (!sendAll(fd, {bytes.begin() + cuts[i], bytes.begin() + cuts[i + 1]})) return false;
        std::this_thread::sleep_for(pause);
    }
    return true;
}

bool sendWithEventFd(int fd, const std::vector<uint8_t>& bytes) {
    // An eventfd serves only as an fd to attach; our copy is closed after the send, and the
    // receiver holds its own.
    int passed = eventfd(0, EFD_CLOEXEC);
    bool sent = sendAll(fd, bytes, {passed});
    close(passed);
    return sent;
}

// Answers one TRANSACT; false when the connection should close.
bool answer(int fd, const Header& request, uint32_t mode, bool query,
            const std::vector<uint8_t>& parcel) {
    Header reply;
    reply.kind = TRANSACT_REPLY;
    reply.serial = request.serial;
    // The interface query is answered with RAW_DESCRIPTOR as a String16; every other code gets its
    // own parcel echoed back.
    const std::vector<uint8_t> right = query ? string16Bytes(RAW_DESCRIPTOR) : parcel;
    switch (mode) {
        case RIGHT:
            return sendAll(fd, frameBytes(reply, right));
        case GARBAGE:
            return sendAll(fd, std::vector<uint8_t>(40, 0xA5));
        case TRUNCATED_HELD:
        case TRUNCATED_CLOSED: {
            std::vector<uint8_t> bytes = frameBytes(reply, std::vector<uint8_t>(100, 'T'));
            // The header still announces 100 payload bytes, but only 50 follow. Returning false
            // for TRUNCATED_CLOSED ends serve and closes the connection, while TRUNCATED_HELD
            // keeps it open and silent.
            bytes.resize(HEADER_SIZE + 50);
            return sendAll(fd, bytes) && mode == TRUNCATED_HELD;
        }
        case BOGUS_LENGTH:
        case OVERSIZED: {
            std::vector<uint8_t> bytes = frameBytes(reply, std::vector<uint8_t>(16, 'L'));
            reply.size = mode == OVERSIZED ? uint32_t(ipc::Parcel::MAX_SIZE + 1) : 0x7FFFFFFF;
            // The header is re-encoded over the first bytes with the false size, while only the
            // original 16 payload bytes follow it.
            encodeHeader(reply, bytes.data());
            return sendAll(fd, bytes);
        }
        case WRONG_SERIAL:
            reply.serial = request.serial + 1;
            return sendAll(fd, frameBytes(reply, right));
        case STALE_FIRST: {
            Header stale = reply;
            // The stale frame goes first in the same write, ahead of the right reply.
            stale.serial = request.serial - 1;
            std::vector<uint8_t> bytes = frameBytes(stale, {'s', 't', 'a', 'l'});
            std::vector<uint8_t> rest = frameBytes(reply, right);
            bytes.insert(bytes.end(), rest.begin(), rest.end());
            return sendAll(fd, bytes);
        }
        case WRONG_KIND:
            reply.kind = REPLY;
            return sendAll(fd, frameBytes(reply, right));
        case WITH_FD:
            return sendWithEventFd(fd, frameBytes(reply, right));
        case FD_IN_REPLY:
        case STALLED: {
            std::vector<uint8_t> bytes =
                frameBytes(reply, std::vector<uint8_t>(RAW_REPLY_SIZE, 0x5A));
            const auto half = bytes.begin() + HEADER_SIZE + RAW_REPLY_SIZE / 2;
            // The header and the first half go without an fd. FD_IN_REPLY attaches the eventfd to
            // the second half, in mid-payload. STALLED stops after the first half and returns
            // true, so the connection stays open.
            if (!sendAll(fd, {bytes.begin(), half})) return false;
            return mode == STALLED || sendWithEventFd(fd, {half, bytes.end()});
        }
        case TWO_REPLIES: {
            std::vector<uint8_t> bytes = frameBytes(reply, right);
            Header extra = reply;
            extra.serial = request.serial + 1;  // what the next request will use
            std::vector<uint8_t> more = frameBytes(extra, {'n', 'e', 'x', 't'});
            bytes.insert(bytes.end(), more.begin(), more.end());
            return sendAll(fd, bytes);
        }
        case ERROR_WITH_PAYLOAD:
            reply.arg = -EINVAL;
            return sendAll(fd, frameBytes(reply, right));
        case CLOSE:
            return false;
        case PIECES: {
            const std::vector<uint8_t> bytes = frameBytes(reply, right);
            // The cut at 5 falls inside the header; the next two fall inside the payload.
            return sendInPieces(fd, bytes,
                                {0, 5, HEADER_SIZE, HEADER_SIZE + right.size() / 3,
                                 HEADER_SIZE + right.size() / 2, bytes.size()},
                                20ms);
        }
        case TRICKLE: {
            const std::vector<uint8_t> bytes = frameBytes(reply, std::vector<uint8_t>(100, 'D'));
            std::vector<size_t> everyByte;
            // Cuts from 0 through size inclusive make every piece one byte long, so a header plus
            // 100 payload bytes arrive over that many 50 ms pauses.
            for (size_t i = 0; i <= bytes.size(); ++i) everyByte.push_back(i);
            return sendInPieces(fd, bytes, everyByte, 50ms);
        }
        case MUTE:
            // Returning true keeps the connection open with no reply; CLOSE and any unknown mode
            // return false and close it.
            return true;
        case SLOW:
            std::this_thread::sleep_for(RAW_SLOW_REPLY);
            return sendAll(fd, frameBytes(reply, right));
        case POSITIVE_STATUS:
        case HUGE_STATUS:
        case OWN_TIMED_OUT:
            // These statuses are sent as they are, with the right payload, so the client sees
            // values outside the errno range or a service-made timeout.
            reply.arg = mode == POSITIVE_STATUS ? 5 : mode == HUGE_STATUS ? -100000 : -ETIMEDOUT;
            return sendAll(fd, frameBytes(reply, right));
        case BAD_STRING:
            return sendAll(fd, frameBytes(reply, {0xF0, 0xFF, 0xFF, 0x7F, 'a', 0, 'b', 0}));
        default:
            return false;
    }
}

// The RawClient adopts fd and closes it when serve returns. The loop ends on end of stream, an
// invalid frame, an hour with no frame, a frame other than TRANSACT, a payload shorter than the
// head, or an answer that asks to close.
void serve(int fd) {
    RawClient connection = RawClient::fromFd(fd, MAX_TRANSACT_PAYLOAD);
    constexpr size_t TRANSACT_HEAD = 8;  // u32 handle, u32 flags
    while (auto request = connection.read(std::chrono::hours(1))) {
        const Header& header = request->header;
        if (header.kind != TRANSACT || header.size < TRANSACT_HEAD) break;
        const uint8_t* payload = request->payload.data();
        const bool query = uint32_t(header.arg) == ipc::IBinder::INTERFACE_QUERY_CODE;
        // For the interface query the mode is the head's first u32, which is the handle the name
        // was registered with, so each name can be given its own behaviour.
        const uint32_t mode = query ? getU32(payload) : uint32_t(header.arg);
        // The parcel passed on is the payload after the 8-byte head.
        if (!answer(fd, header, mode, query, {payload + TRANSACT_HEAD, payload + header.size})) {
            break;
        }
    }
}

}  // namespace

Forked startRawService(const std::string& socketPath,
                       const std::vector<std::pair<std::string, uint32_t>>& names,
                       const Pipe* connections) {
    Pipe ready;
    Forked child([&]() -> int {
        // The child is killed when its parent dies, so a raw service never outlives the test
        // process.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        RawClient daemon(socketPath);
        for (const auto& [name, handle] : names) {
            ipc::status_t status = daemon.registerName(name, handle);
            // The first failed registration is reported through the pipe and the child exits with
            // 1; names after it are never registered.
            if (status != ipc::OK) {
                ready.send(status);
                return 1;
            }
        }
        ready.send(ipc::OK);
        while (true) {
            auto frame = daemon.read(std::chrono::hours(1));
            // A read that returns nothing is either a timeout, which just loops, or end of stream
            // from the daemon, which ends the child with 0.
            if (!frame) {
                if (daemon.eof()) return 0;
                continue;
            }
            // Only INCOMING frames that carried an fd start a connection; other frames from the
            // daemon are ignored.
            if (frame->header.kind == INCOMING && frame->fd >= 0) {
                if (connections) connections->send(1);
                std::thread(serve, frame->fd).detach();
            }
        }
    });
    // The value stays -1 when nothing arrives within receive's default wait, so the exception
    // message then shows -1.
    int64_t status = -1;
    // On failure or silence the exception unwinds through child, and destroying a Forked that was
    // not waited for kills and reaps the process.
    if (!ready.receive(&status) || status != ipc::OK) {
        throw std::runtime_error("raw service did not register: " + std::to_string(status));
    }
    return child;
}

}  // namespace ipctest
