// Who a service thinks is calling: the kernel's record of the peer, never
// anything the peer wrote, never borrowed through a socket someone else
// made; and uids above 2^31 kept and printed as the unsigned numbers they are.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "Protocol.h"
#include "RawClient.h"
#include "Receive.h"
#include "Registry.h"
#include "ReliabilitySupport.h"
#include "Server.h"
#include "Testing.h"

namespace ipctest {
namespace {

using namespace ipc::wire;

constexpr uid_t kOtherUid = 60001;
constexpr uid_t kHighUid = 3000000000u;  // above 2^31: negative as an int32
constexpr uid_t kHigherUid = 4000000000u;

// Drops supplementary groups, then the gid, then the uid, in that order, because once the uid is
// no longer root the first two calls would be refused. The gid is set to the same number as the
// uid, and the first failing call stops the chain.
bool becomeUid(uid_t uid) {
    return setgroups(0, nullptr) == 0 && setgid(uid) == 0 && setuid(uid) == 0;
}

// The pid and uid a WHO reply starts with.
std::pair<uint32_t, uint32_t> whoFrom(const uint8_t* bytes, size_t size) {
    // A reply too short to hold both words gives pid 0 and uid 4294967295, which matches none of
    // the uids the tests expect.
    if (size < 8) return {0, uint32_t(-1)};
    return {getU32(bytes), getU32(bytes + 4)};
}

// Each root-only test below forks a child that drops to another uid, reaches the daemon's socket
// in its private directory, and sends back over a Pipe what the service reported, in the same
// order the parent reads it.
class Identity : public PlatformTest {
  protected:
    // Lets other uids reach the daemon's socket in its private directory.
    void openDirectory(const std::string& socketPath) {
        // Keeps everything before the last slash, so "/tmp/d/ipcd.sock" gives "/tmp/d".
        std::string dir = socketPath.substr(0, socketPath.rfind('/'));
        // 0711 lets other uids pass through the directory to the socket without listing it.
        ASSERT_EQ(chmod(dir.c_str(), 0711), 0);
    }
};

TEST_F(Identity, ForgedIdentityInThePayloadIsIgnored) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another uid";
    openDirectory(daemon_->socket());
    Forked service = startService({"who"});
    // What a caller would forge: root's uid and pid 1, as int32s and as text.
    Parcel forged;
    // The forged words and text go in before the bytes are taken, so both the library call and the
    // raw frame carry the same payload.
    forged.writeInt32(1);
    forged.writeInt32(0);
    forged.writeString16(String16("pid=1 uid=0"));
    const std::vector<uint8_t> forgedBytes = bytesOf(forged);

    Pipe seen;
    // Runs in the child: each early return code names the step that failed, and the parent's final
    // check expects 0.
    Forked caller([&]() -> int {
        if (!becomeUid(kOtherUid)) return 1;
        // Through the library, flags set to all ones.
        ipc::transport::resetForTesting();
        sp<ipc::ServiceManager> sm = ipc::defaultServiceManager();
        sp<IBinder> who = sm ? sm->lookupService(String16("who")) : nullptr;
        Parcel data, reply;
        data.setData(forgedBytes.data(), forgedBytes.size());
        if (!who || who->sendTransaction(WHO, data, &reply, 0xFFFFFFFF) != OK) return 2;
        auto [pid, uid] = whoFrom(reply.data(), reply.dataSize());
        seen.send(pid);
        seen.send(uid);
        // The WHO reply is pid and uid in 8 bytes, then the request echoed back. The bool arrives
        // as 1 or 0 in echoed.
        seen.send(std::vector<uint8_t>(reply.data() + 8, reply.data() + reply.dataSize()) ==
                  forgedBytes);
        // Raw: a TRANSACT whose every free field says root.
        RawClient daemon(daemon_->socket());
        uint64_t node = 0;
        uint32_t handle = 0;
        if (daemon.lookup("who", &node, &handle) != OK) return 3;
        RawClient connection = RawClient::toService(daemon, node);
        // Sent on a connection made straight to the service's node, skipping the library, with the
        // forged bytes as payload.
        if (!connection.sendBytes(transactFrame(0, WHO, handle, forgedBytes))) return 4;
        std::vector<uint8_t> payload;
        if (connection.transactReply(&payload, 5s) != OK) return 5;
        auto [rawPid, rawUid] = whoFrom(payload.data(), payload.size());
        seen.send(rawPid);
        seen.send(rawUid);
        return 0;
    });
    int64_t pid = 0, uid = 0, echoed = 0, rawPid = 0, rawUid = 0;
    ASSERT_TRUE(seen.receive(&pid) && seen.receive(&uid) && seen.receive(&echoed));
    // The pid is the child's own as the kernel reports it, not the 1 written in the payload.
    EXPECT_EQ(caller.pid(), pid);
    EXPECT_EQ(kOtherUid, uid);
    EXPECT_EQ(1, echoed) << "the forged bytes arrived, as data only";
    ASSERT_TRUE(seen.receive(&rawPid) && seen.receive(&rawUid));
    EXPECT_EQ(caller.pid(), rawPid);
    EXPECT_EQ(kOtherUid, rawUid);
    EXPECT_EQ(0, caller.wait());
}

// A naive root process that echoes what it is sent on a Unix socket, and
// reports the first TRANSACT_REPLY that passes through it instead of echoing it.
class RootEcho {
  public:
    // The zeroed address keeps sun_path NUL-terminated, since strncpy copies at most one byte less
    // than the field. 0666 lets the non-root caller connect, and serve runs on its own thread.
    explicit RootEcho(const std::string& path) {
        listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        EXPECT_EQ(0, bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
        EXPECT_EQ(0, chmod(path.c_str(), 0666));
        EXPECT_EQ(0, listen(listen_, 4));
        thread_ = std::thread([this] { serve(); });
    }
    // The listening socket is shut down before the join and closed only after serve has stopped
    // using it.
    ~RootEcho() {
        shutdown(listen_, SHUT_RDWR);
        thread_.join();
        close(listen_);
    }
    // The uid in the reply that came through, or -1.
    int64_t replyUid() const { return replyUid_; }

  private:
    // Waits up to 5 s for a single connection and serves only that one. It echoes each frame back
    // until a second passes with nothing, a send fails, or a TRANSACT_REPLY arrives, whose uid is
    // recorded instead of echoed.
    void serve() {
        pollfd p{listen_, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1) return;
        int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        RawClient peer = RawClient::fromFd(fd, MAX_TRANSACT_PAYLOAD);
        while (auto frame = peer.read(1s)) {
            if (frame->header.kind == TRANSACT_REPLY) {
                replyUid_ = whoFrom(frame->payload.data(), frame->payload.size()).second;
                break;
            }
            if (!peer.sendBytes(frameBytes(frame->header, frame->payload))) break;
        }
    }

    int listen_ = -1;
    // Atomic because serve writes it on its thread while the test reads it. It stays -1 when no
    // reply came through.
    std::atomic<int64_t> replyUid_{-1};
    std::thread thread_;
};

TEST_F(Identity, ASocketMadeBySomeoneElseDoesNotLendTheirIdentity) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another uid";
    openDirectory(daemon_->socket());
    Forked service = startService({"who"});
    TempDir dir;
    // 0711 so the other uid can reach echo.sock.
    ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);
    std::string echoPath = dir.file("echo.sock");
    RootEcho echo(echoPath);

    // The caller hands the service a socket connected to the root process,
    // whose peer credentials are root's, and has root echo a TRANSACT into it.
    Pipe result;
    Forked caller([&]() -> int {
        if (!becomeUid(kOtherUid)) return 1;
        RawClient daemon(daemon_->socket());
        uint64_t node = 0;
        uint32_t handle = 0;
        if (daemon.lookup("who", &node, &handle) != OK) return 2;
        RawClient borrowed(echoPath);
        if (!borrowed.connected()) return 3;
        // The socket to root's echo is handed to the daemon as the connection to the service. If
        // it were passed on, the TRANSACT that root echoes into it would come from a peer whose
        // credentials are root's.
        if (!daemon.send(CONNECT, 0, encodeNode(node), borrowed.fd())) return 4;
        if (!borrowed.sendBytes(transactFrame(1, WHO, handle, {}))) return 5;
        // The daemon treats such a CONNECT as a protocol violation.
        result.send(daemon.closedByPeer(2s) ? 1 : 0);
        return 0;
    });
    int64_t dropped = 0;
    ASSERT_TRUE(result.receive(&dropped));
    EXPECT_EQ(0, caller.wait());
    EXPECT_EQ(1, dropped);
    // The first check would catch a reply carrying uid 0. The second requires that no reply passed
    // through at all.
    EXPECT_NE(0, echo.replyUid()) << "the service took uid " << kOtherUid << " for root";
    EXPECT_EQ(-1, echo.replyUid()) << "the borrowed socket never reached the service";
}

TEST(IdentityInProcess, UidsAboveTwoToThe31AreUnsigned) {
    // The registry's policy.
    ipcd::Registry registry(kHighUid, {kHigherUid});
    EXPECT_TRUE(registry.mayRegister(kHighUid));
    EXPECT_TRUE(registry.mayRegister(kHigherUid));
    EXPECT_TRUE(registry.mayRegister(0));
    EXPECT_FALSE(registry.mayRegister(kHighUid + 1));
    EXPECT_FALSE(registry.mayRegister(2000000000u));

    // The event loop: per-uid accounting and the log lines.
    int logPipe[2];
    // Both pipe ends are non-blocking, so the read below returns at once instead of hanging if
    // nothing was logged.
    ASSERT_EQ(0, pipe2(logPipe, O_CLOEXEC | O_NONBLOCK));
    ipcd::ServerConfig config;
    config.ownUid = kHighUid;
    config.allowUids = {kHigherUid};
    // With a limit of 1, a second connection from kHighUid is refused, while kHighUid + 1 counts
    // separately.
    config.maxPerUid = 1;
    config.logFd = logPipe[1];
    {
        ipcd::Server server(config);
        ASSERT_EQ(OK, server.init());
        // The server gets one end of a socketpair along with credentials the test chooses, so any
        // uid can be tried without switching users. The caller keeps the other end.
        auto adopt = [&](uid_t uid, int* clientEnd) {
            int pair[2];
            EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair));
            *clientEnd = pair[0];
            return server.adopt(pair[1], ipcd::PeerCreds{getpid(), uid, 0});
        };
        int high = -1, higher = -1, second = -1, other = -1;
        EXPECT_TRUE(adopt(kHighUid, &high));
        EXPECT_TRUE(adopt(kHigherUid, &higher));
        EXPECT_FALSE(adopt(kHighUid, &second)) << "one per uid";
        EXPECT_TRUE(adopt(kHighUid + 1, &other)) << "another uid has its own count";
        // Sends one REGISTER frame with serial 9 and drives the single-threaded server for up to
        // ten 10 ms polls. It then reads one reply frame and returns its arg as the status.
        auto registerName = [&](int fd, const std::string& name) {
            std::string payload = encodeRegister(1, name);
            Header header;
            header.kind = REGISTER;
            header.serial = 9;
            std::vector<uint8_t> bytes;
            appendFrame(bytes, header, reinterpret_cast<const uint8_t*>(payload.data()),
                        payload.size());
            EXPECT_EQ(ssize_t(bytes.size()), send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL));
            for (int i = 0; i < 10; ++i) server.pollOnce(10);
            FrameReader reader(MAX_DAEMON_REPLY);
            Header reply;
            const uint8_t* replyPayload;
            EXPECT_GT(reader.fill(fd), 0);
            EXPECT_EQ(FrameReader::Result::Frame, reader.next(&reply, &replyPayload));
            return reply.arg;
        };
        EXPECT_EQ(OK, registerName(high, "high"));
        EXPECT_EQ(OK, registerName(higher, "higher"));
        EXPECT_EQ(-EPERM, registerName(other, "other"));
        for (int fd : {high, higher, second, other}) close(fd);
    }
    // One read of at most 4095 bytes, leaving the last byte as a NUL.
    char buffer[4096] = {};
    ssize_t got = read(logPipe[0], buffer, sizeof(buffer) - 1);
    close(logPipe[0]);
    close(logPipe[1]);
    ASSERT_GT(got, 0);
    std::string log(buffer, size_t(got));
    EXPECT_NE(
        log.find("registered high (node 1, pid " + std::to_string(getpid()) + ", uid 3000000000)"),
        std::string::npos)
        << log;
    EXPECT_NE(log.find("uid 4000000000)"), std::string::npos) << log;
    EXPECT_NE(log.find("refused connection from uid 3000000000: limit reached"), std::string::npos)
        << log;
    // A uid printed as a signed 32-bit number would show a minus sign, for example 3000000000 as
    // -1294967296.
    EXPECT_EQ(log.find("uid -"), std::string::npos) << log;
}

TEST_F(Identity, AHighUidRegistersAndIsSeenAsItIs) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another uid";
    // A daemon of its own that allows kHighUid; usePath points the helpers below at it.
    Daemon daemon({"--allow-uid", std::to_string(kHighUid)});
    openDirectory(daemon.socket());
    usePath(daemon.socket());
    Forked highService = startService({"high"}, STANDIN_DESCRIPTOR, nullptr, kHighUid);
    EXPECT_NE(daemon.log().find("registered high (node 1, pid " +
                                std::to_string(highService.pid()) + ", uid 3000000000)"),
              std::string::npos)
        << daemon.log();

    // And as a caller, seen by a service through the library's Caller.
    Pipe seen;
    Forked who = startService({"who"});
    Forked caller([&]() -> int {
        if (!becomeUid(kHighUid)) return 1;
        ipc::transport::resetForTesting();
        sp<ipc::ServiceManager> sm = ipc::defaultServiceManager();
        sp<IBinder> service = sm ? sm->lookupService(String16("who")) : nullptr;
        Parcel data, reply;
        if (!service || service->sendTransaction(WHO, data, &reply) != OK) return 2;
        seen.send(whoFrom(reply.data(), reply.dataSize()).second);
        return 0;
    });
    int64_t uid = 0;
    ASSERT_TRUE(seen.receive(&uid));
    // Compared as int64 so 3000000000 must arrive unsigned, not as a negative int32.
    EXPECT_EQ(int64_t(kHighUid), uid);
    EXPECT_EQ(0, caller.wait());
}

}  // namespace
}  // namespace ipctest
