// The raw peer library: daemon and service connections spoken raw with
// Frame.h, so the tests see exactly what the other side sends and can send
// what no well-behaved peer would.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Protocol.h"

namespace ipctest {

using namespace std::chrono_literals;
using ipc::status_t;

struct ReceivedFrame {
    ipc::wire::Header header;
    std::vector<uint8_t> payload;
    int fd = -1;  // owned by the receiver
};

struct ListPage {
    status_t status = 0;
    std::vector<std::string> names;
    std::vector<uint64_t> nodes;  // of each name, in the same order
    std::vector<uint32_t> handles;
    bool more = false;
    size_t payloadSize = 0;
};

class RawClient {
  public:
    // Connects (blocking) to the daemon's socket; connected() tells if it worked.
    explicit RawClient(const std::string& socketPath);
    // Adopts a connected socket whose frames carry at most maxPayload bytes.
    static RawClient fromFd(int fd, size_t maxPayload = ipc::wire::MAX_DAEMON_REPLY);
    // A raw client's end of a service connection to node, asked for through
    // daemon. tamper, when given, is applied to the service's end first:
    // what it sets there the service sees too.
    static RawClient toService(RawClient& daemon, uint64_t node,
                               const std::function<void(int)>& tamper = {});
    RawClient(RawClient&& other) noexcept;
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    // Writes bytes with the given fds attached (SCM_RIGHTS) to the first sendmsg.
    bool sendBytes(const std::vector<uint8_t>& bytes, const std::vector<int>& fds = {});
    bool send(uint16_t kind, uint32_t serial, const std::string& payload, int passFd = -1);

    // The next frame, or nothing on end of stream or timeout (eof() tells).
    std::optional<ReceivedFrame> read(std::chrono::milliseconds timeout = 5s);
    bool eof() const { return eof_; }
    // True when the daemon closes the connection within the timeout
    // without sending a frame first.
    bool closedByPeer(std::chrono::milliseconds timeout = 5s);
    // The status of the REFUSED frame the daemon sent before closing the
    // connection within the timeout; NO_REPLY for anything else.
    status_t refusal(std::chrono::milliseconds timeout = 5s);

    // One request and its reply; checks the reply's kind and serial.
    // Returns the status (a REFUSED frame's for a refused newcomer), or a
    // positive value when no proper reply came.
    status_t request(uint16_t kind, const std::string& payload,
                     std::vector<uint8_t>* replyPayload = nullptr);
    status_t lookup(const std::string& name, uint64_t* node = nullptr, uint32_t* handle = nullptr);
    status_t registerName(const std::string& name, uint32_t handle);
    status_t unregisterName(const std::string& name);
    ListPage listPage(const std::string& cursor);
    // Every name, following the pages; *pages receives how many it took.
    std::vector<std::string> listAll(int* pages = nullptr);

    // On a service connection: the status of the next TRANSACT_REPLY (its
    // payload to *payload), NO_REPLY when none came in time.
    status_t transactReply(std::vector<uint8_t>* payload = nullptr,
                           std::chrono::milliseconds timeout = 2s);
    // Sends a TRANSACT for a handle the service does not have: the status
    // of its reply, as transactReply.
    status_t transactUnknownHandle();

    // Sent but not answered properly.
    static constexpr status_t NO_REPLY = 1;

  private:
    RawClient(int fd, size_t maxPayload) : fd_(fd), maxPayload_(maxPayload), reader_(maxPayload) {}
    int fd_ = -1;
    bool eof_ = false;
    uint32_t serial_ = 0;
    size_t maxPayload_ = ipc::wire::MAX_DAEMON_REPLY;
    ipc::wire::FrameReader reader_{maxPayload_};
};

// A socketpair whose second end is sent to a peer (in a CONNECT, say); the
// first tells whether anybody still holds a copy of it.
struct SentPair {
    SentPair();
    SentPair(const SentPair&) = delete;
    SentPair& operator=(const SentPair&) = delete;
    ~SentPair();
    void closeSent();
    // True when, with our copy of the sent end closed, nobody holds it.
    bool released();
    int fds[2] = {-1, -1};
};

// Writes every byte, the fds attached to the first sendmsg; false when the
// peer is gone.
bool sendAll(int fd, const std::vector<uint8_t>& bytes, const std::vector<int>& fds = {});
std::vector<uint8_t> frameBytes(ipc::wire::Header header, const std::vector<uint8_t>& payload);
// A TRANSACT of the parcel's bytes to handle, as the library sends it.
std::vector<uint8_t> transactFrame(uint32_t serial, uint32_t code, uint32_t handle,
                                   const std::vector<uint8_t>& parcel, uint32_t flags = 0);

std::string encodeRegister(uint32_t handle, const std::string& name);
// count LIST requests for the first page, with serials from firstSerial on,
// to be sent at once.
std::vector<uint8_t> firstPageRequests(uint32_t count, uint32_t firstSerial = 0);
std::string encodeNode(uint64_t node);

}  // namespace ipctest
