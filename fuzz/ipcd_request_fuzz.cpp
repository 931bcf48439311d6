// Drives ipcd's real event loop (framing, fd checks, dispatch, registry,
// output queues) with a few fake clients on socketpairs. The input is a
// list of operations:
//   op byte: slot = op % 3, action = (op / 3) % 6
//   0 raw:     u8 length, that many bytes written as they are
//   1 frame:   u8 kind index, u8 length, payload; a well-formed frame
//              (CONNECT gets the node from one payload byte and a stream
//              socket; MONITOR the node and, from two more, maxBytes, and
//              a seqpacket socket)
//   2 raw+fd:  u8 length, bytes, written with an fd attached
//   3 reconnect the slot (the old client end is closed)
//   4 let every begun frame time out
//   5 a frame with a bad header field: u8 which, u8 value
// After each op the daemon runs one round and the clients drain replies.
// Slot 2 connects as a uid that may not register nor monitor.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

#include "FuzzSupport.h"
#include "Protocol.h"
#include "Server.h"

namespace {

using namespace ipc::wire;
using fuzzsupport::Input;

constexpr int kSlots = 3;
constexpr uid_t kOutsiderUid = 4242;
constexpr int kMaxRoundsToSettle = 64;
// New kinds go at the end, so that the corpus keeps reaching the old ones.
const uint16_t kKinds[] = {LOOKUP, REGISTER, LIST,   CONNECT, UNREGISTER, REPLY, INCOMING, TRANSACT,
                           0x7777, HELLO,    OWNERS, WATCH,   MONITOR,    ADDED, TAP};

class Harness {
  public:
    Harness() {
        ipcd::ServerConfig config;
        config.ownUid = geteuid();
        config.logFd = -1;
        // Small limits so short inputs reach them.
        config.maxConnections = kSlots + 1;
        config.maxPerUid = kSlots;
        config.maxOutputQueue = 64 * 1024 + 512;
        config.maxQueuedFds = 2;
        config.registry.maxNamesPerConnection = 3;
        config.registry.maxNamesTotal = 5;
        server_ = std::make_unique<ipcd::Server>(config);
        if (server_->init() != ipc::OK) __builtin_trap();
        for (int slot = 0; slot < kSlots; ++slot) connect(slot);
    }

    ~Harness() {
        for (int& fd : clients_) {
            if (fd >= 0) close(fd);
            fd = -1;
        }
        // Every connection must end once its client is gone, taking its
        // names with it.
        for (int round = 0; round < kMaxRoundsToSettle && server_->connectionCount() > 0; ++round) {
            server_->pollOnce(0);
        }
        if (server_->connectionCount() != 0 || server_->registry().size() != 0) __builtin_trap();
    }

    void connect(int slot) {
        if (clients_[slot] >= 0) close(clients_[slot]);
        clients_[slot] = -1;
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) < 0) return;
        ipcd::PeerCreds creds{getpid(), slot == 2 ? kOutsiderUid : geteuid(), getegid()};
        clients_[slot] = pair[0];
        server_->adopt(pair[1], creds);
    }

    // fdType: the type of socket attached (0: none).
    void write(int slot, const std::vector<uint8_t>& bytes, int fdType) {
        if (clients_[slot] < 0) connect(slot);
        if (clients_[slot] < 0) return;
        iovec iov{const_cast<uint8_t*>(bytes.data()), bytes.size()};
        int passFd = -1;
        if (fdType && !bytes.empty()) {
            // One end of a pair this process made, as a client's CONNECT or
            // a monitor's MONITOR carries: ipcd forwards only a socket whose
            // peer is the sender.
            int pair[2];
            if (socketpair(AF_UNIX, fdType | SOCK_CLOEXEC, 0, pair) == 0) {
                close(pair[0]);
                passFd = pair[1];
            }
        }
        ssize_t sent = ipc::wire::sendPieces(clients_[slot], &iov, 1, &passFd, passFd >= 0 ? 1 : 0,
                                             MSG_NOSIGNAL);
        if (passFd >= 0) close(passFd);
        if (sent == -EPIPE || sent == -ECONNRESET) connect(slot);
    }

    // sizeLie, when not 0, replaces the size field (the payload stays).
    void frame(int slot, uint16_t kind, std::vector<uint8_t> payload, Header header = {},
               uint32_t sizeLie = 0) {
        header.kind = kind;
        header.serial = ++serial_;
        if (kind == CONNECT) {
            // Nodes are small numbers; aim at them (or 0, never a node).
            uint8_t node = payload.empty() ? 0 : uint8_t(payload[0] % 4);
            payload = encodeNode(node);
        } else if (kind == MONITOR && payload.size() >= 3) {
            // Sizes either side of the limit.
            uint32_t maxBytes = uint32_t(payload[1]) | uint32_t(payload[2]) << 8;
            payload = encodeMonitor(payload[0] % 4, maxBytes / 2);
        }
        std::vector<uint8_t> bytes;
        appendFrame(bytes, header, payload.data(), payload.size());
        if (sizeLie) {
            header.size = sizeLie;
            uint8_t raw[HEADER_SIZE];
            encodeHeader(header, raw);
            memcpy(bytes.data(), raw, HEADER_SIZE);
        }
        write(slot, bytes, kind == CONNECT ? SOCK_STREAM : kind == MONITOR ? SOCK_SEQPACKET : 0);
    }

    void run(Input& in) {
        while (!in.empty()) {
            uint8_t op = in.byte();
            int slot = op % kSlots;
            switch ((op / kSlots) % 6) {
                case 0:
                    write(slot, in.bytes(in.byte()), 0);
                    break;
                case 1: {
                    uint16_t kind = kKinds[in.byte() % std::size(kKinds)];
                    frame(slot, kind, in.bytes(in.byte()));
                    break;
                }
                case 2:
                    write(slot, in.bytes(in.byte()), SOCK_STREAM);
                    break;
                case 3:
                    connect(slot);
                    break;
                case 4:
                    server_->expirePartialFrames(ipcd::Clock::now() + std::chrono::hours(1));
                    break;
                case 5: {
                    Header header;
                    uint8_t which = in.byte();
                    uint8_t value = in.byte();
                    if (which % 2 == 0) header.reserved = uint16_t(value | 1);
                    uint32_t sizeLie = which % 2 ? uint32_t(MAX_DAEMON_REQUEST + 1 + value) : 0;
                    frame(slot, kKinds[which % std::size(kKinds)], {}, header, sizeLie);
                    break;
                }
            }
            server_->pollOnce(0);
            drain();
        }
    }

    // Reads whatever the daemon sent; closes passed fds; a client whose
    // connection the daemon closed is reconnected on its next write.
    void drain() {
        for (int& fd : clients_) {
            if (fd < 0) continue;
            while (true) {
                uint8_t buffer[4096];
                iovec iov{buffer, sizeof(buffer)};
                alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
                msghdr msg{};
                msg.msg_iov = &iov;
                msg.msg_iovlen = 1;
                msg.msg_control = control;
                msg.msg_controllen = sizeof(control);
                ssize_t got = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
                for (cmsghdr* c = CMSG_FIRSTHDR(&msg); got >= 0 && c; c = CMSG_NXTHDR(&msg, c)) {
                    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
                    size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                    for (size_t i = 0; i < count; ++i) {
                        int passed;
                        memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
                        close(passed);
                    }
                }
                if (got > 0) continue;
                if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                    close(fd);
                    fd = -1;
                }
                break;
            }
        }
    }

  private:
    std::unique_ptr<ipcd::Server> server_;
    int clients_[kSlots] = {-1, -1, -1};
    uint32_t serial_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool sigpipeIgnored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;
    (void)sigpipeIgnored;
    Input in(data, size);
    Harness harness;
    harness.run(in);
    return 0;
}
