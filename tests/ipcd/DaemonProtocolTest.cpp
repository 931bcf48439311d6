// A real ipcd on a private socket, spoken to raw: registration, look-up,
// LIST order and paging, CONNECT forwarding, and how it treats peers that
// break the protocol, stall or flood.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "PlatformSupport.h"
#include "RawClient.h"
#include "TestSupport.h"

namespace ipctest {
namespace {

using namespace ipc::wire;
using Clock = std::chrono::steady_clock;

using DaemonProtocol = ::testing::Test;

// Polls until another connection's look-up gives the wanted status.
bool waitForLookup(const Daemon& daemon, const std::string& name, ipc::status_t want) {
    return eventually([&] { return RawClient(daemon.socket()).lookup(name) == want; });
}

TEST_F(DaemonProtocol, RegisterLookupListUnregister) {
    Daemon daemon;
    RawClient service(daemon.socket());
    RawClient client(daemon.socket());
    ASSERT_TRUE(service.connected() && client.connected());

    ASSERT_EQ(service.registerName("beta", 7), ipc::OK);
    ASSERT_EQ(service.registerName("alpha", 8), ipc::OK);
    uint64_t node = 0;
    uint32_t handle = 0;
    ASSERT_EQ(client.lookup("beta", &node, &handle), ipc::OK);
    EXPECT_EQ(node, 1u);
    EXPECT_EQ(handle, 7u);
    EXPECT_EQ(client.lookup("gamma"), -ENOENT);
    EXPECT_EQ(client.lookup("bad\x01name"), -EINVAL);
    EXPECT_EQ(client.lookup(""), -EINVAL);
    EXPECT_EQ(client.listAll(), (std::vector<std::string>{"alpha", "beta"}));
    // Each entry says where the name lives, as LOOKUP does.
    ListPage page = client.listPage("");
    EXPECT_EQ(page.nodes, (std::vector<uint64_t>{1, 1}));
    EXPECT_EQ(page.handles, (std::vector<uint32_t>{8, 7}));

    // Registering again from the same connection replaces the handle.
    ASSERT_EQ(service.registerName("beta", 9), ipc::OK);
    ASSERT_EQ(client.lookup("beta", &node, &handle), ipc::OK);
    EXPECT_EQ(handle, 9u);

    EXPECT_EQ(client.unregisterName("beta"), -EPERM);
    EXPECT_EQ(service.unregisterName("beta"), ipc::OK);
    EXPECT_EQ(service.unregisterName("beta"), -ENOENT);
    EXPECT_EQ(client.lookup("beta"), -ENOENT);
    EXPECT_EQ(client.listAll(), (std::vector<std::string>{"alpha"}));
    // The node outlives its names as long as the connection does.
    ASSERT_EQ(service.registerName("beta", 1), ipc::OK);
    ASSERT_EQ(client.lookup("beta", &node, &handle), ipc::OK);
    EXPECT_EQ(node, 1u);
    EXPECT_NE(daemon.log().find("registered alpha (node 1, pid "), std::string::npos);
}

TEST_F(DaemonProtocol, ANameHeldByAnotherConnectionIsRefused) {
    Daemon daemon;
    RawClient first(daemon.socket());
    RawClient second(daemon.socket());
    ASSERT_EQ(first.registerName("taken", 1), ipc::OK);
    EXPECT_EQ(second.registerName("taken", 2), -EEXIST);
    uint32_t handle = 0;
    ASSERT_EQ(second.lookup("taken", nullptr, &handle), ipc::OK);
    EXPECT_EQ(handle, 1u);
}

TEST_F(DaemonProtocol, RequestsArePipelinedAndAnsweredInOrder) {
    Daemon daemon;
    RawClient service(daemon.socket());
    ASSERT_EQ(service.registerName("svc", 5), ipc::OK);
    // Several requests in one write: each answered, in order, same serials.
    std::vector<uint8_t> batch;
    const uint16_t kinds[] = {LOOKUP, LIST, LOOKUP, UNREGISTER};
    const std::string payloads[] = {"svc", "", "nope", "svc"};
    for (uint32_t i = 0; i < 4; ++i) {
        Header header;
        header.kind = kinds[i];
        header.serial = 100 + i;
        appendFrame(batch, header, reinterpret_cast<const uint8_t*>(payloads[i].data()),
                    payloads[i].size());
    }
    ASSERT_TRUE(service.sendBytes(batch));
    const ipc::status_t expected[] = {ipc::OK, ipc::OK, -ENOENT, ipc::OK};
    for (uint32_t i = 0; i < 4; ++i) {
        auto reply = service.read();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->header.kind, REPLY);
        EXPECT_EQ(reply->header.serial, 100 + i);
        EXPECT_EQ(reply->header.arg, expected[i]);
    }
}

TEST_F(DaemonProtocol, NamesGoWhenTheConnectionCloses) {
    Daemon daemon;
    {
        RawClient service(daemon.socket());
        ASSERT_EQ(service.registerName("short-lived", 1), ipc::OK);
        ASSERT_EQ(service.registerName("short-lived-2", 1), ipc::OK);
    }
    EXPECT_TRUE(waitForLookup(daemon, "short-lived", -ENOENT));
    EXPECT_TRUE(waitForLookup(daemon, "short-lived-2", -ENOENT));
    // And somebody else may take the name now.
    RawClient other(daemon.socket());
    EXPECT_EQ(other.registerName("short-lived", 2), ipc::OK);
    EXPECT_NE(daemon.log().find("node 1 (pid "), std::string::npos);
}

TEST_F(DaemonProtocol, NamesGoWhenTheProcessIsKilled) {
    Daemon daemon;
    Pipe ready;
    Forked service([&]() -> int {
        RawClient client(daemon.socket());
        ready.send(client.registerName("doomed", 1));
        while (true) pause();
    });
    int64_t status = -1;
    EXPECT_TRUE(ready.receive(&status));
    EXPECT_EQ(status, ipc::OK);
    RawClient client(daemon.socket());
    EXPECT_EQ(client.lookup("doomed"), ipc::OK);
    service.kill();
    EXPECT_TRUE(waitForLookup(daemon, "doomed", -ENOENT));
}

TEST_F(DaemonProtocol, ListIsSortedByUtf16CodeUnit) {
    Daemon daemon;
    RawClient service(daemon.socket());
    const std::string privateUse = "\xee\x80\x80svc";  // U+E000
    const std::string emoji = "\xf0\x9f\x98\x80svc";   // U+1F600: D83D DE00
    const std::string eAcute = "\xc3\xa9svc";          // U+00E9
    for (const auto& name : {privateUse, emoji, eAcute, std::string("zeta"), std::string("Zeta")}) {
        ASSERT_EQ(service.registerName(name, 1), ipc::OK);
    }
    EXPECT_EQ(service.listAll(),
              (std::vector<std::string>{"Zeta", "zeta", eAcute, emoji, privateUse}));
}

TEST_F(DaemonProtocol, ListPagesStayWithinTheReplyLimit) {
    Daemon daemon;
    RawClient service(daemon.socket());
    // 300 names of 250 bytes (268 bytes each in a page): more than 64 KiB.
    std::vector<std::string> names;
    for (int i = 0; i < 300; ++i) {
        char prefix[8];
        snprintf(prefix, sizeof(prefix), "%03d", i);
        names.push_back(prefix + std::string(247, 'n'));
        ASSERT_EQ(service.registerName(names.back(), uint32_t(i)), ipc::OK);
    }
    RawClient client(daemon.socket());
    ListPage first = client.listPage("");
    ASSERT_EQ(first.status, ipc::OK);
    EXPECT_TRUE(first.more);
    EXPECT_LE(first.payloadSize, MAX_DAEMON_REPLY);
    EXPECT_GT(first.payloadSize + 268, MAX_DAEMON_REPLY) << "a page is filled";

    // The cursor's own name may go away between pages.
    ASSERT_EQ(service.unregisterName(first.names.back()), ipc::OK);
    ListPage second = client.listPage(first.names.back());
    ASSERT_EQ(second.status, ipc::OK);
    EXPECT_FALSE(second.more);
    std::vector<std::string> all = first.names;
    all.insert(all.end(), second.names.begin(), second.names.end());
    EXPECT_EQ(all, names);

    EXPECT_EQ(client.listPage("bad\x02").status, -EINVAL);
}

TEST_F(DaemonProtocol, ConnectHandsTheFdToTheNode) {
    Daemon daemon;
    RawClient service(daemon.socket());
    ASSERT_EQ(service.registerName("svc", 3), ipc::OK);
    RawClient client(daemon.socket());
    uint64_t node = 0;
    ASSERT_EQ(client.lookup("svc", &node), ipc::OK);

    SentPair pair;
    ASSERT_TRUE(client.send(CONNECT, 0, encodeNode(node), pair.fds[1]));
    pair.closeSent();
    auto incoming = service.read();
    ASSERT_TRUE(incoming);
    EXPECT_EQ(incoming->header.kind, INCOMING);
    EXPECT_EQ(incoming->header.serial, 0u);
    EXPECT_TRUE(incoming->payload.empty());
    ASSERT_GE(incoming->fd, 0);
    ASSERT_EQ(write(pair.fds[0], "ping", 4), 4);
    char buffer[8] = {};
    EXPECT_EQ(read(incoming->fd, buffer, sizeof(buffer)), 4);
    EXPECT_STREQ(buffer, "ping");
    EXPECT_TRUE(fcntl(incoming->fd, F_GETFD) & FD_CLOEXEC);
    close(incoming->fd);
    // The daemon kept no copy: with the service's end closed, the client sees
    // end of stream.
    EXPECT_EQ(read(pair.fds[0], buffer, sizeof(buffer)), 0);
    EXPECT_EQ(client.lookup("svc"), ipc::OK) << "CONNECT has no reply";
}

TEST_F(DaemonProtocol, ConnectToAnUnknownNodeClosesTheFd) {
    Daemon daemon;
    RawClient client(daemon.socket());
    SentPair pair;
    ASSERT_TRUE(client.send(CONNECT, 0, encodeNode(999), pair.fds[1]));
    pair.closeSent();
    pollfd p{pair.fds[0], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    char byte;
    EXPECT_EQ(read(pair.fds[0], &byte, 1), 0);
    EXPECT_EQ(client.lookup("anything"), -ENOENT) << "the client stays connected";
}

TEST_F(DaemonProtocol, ProtocolViolationsDropOnlyThatPeer) {
    Daemon daemon;
    RawClient steady(daemon.socket());
    ASSERT_EQ(steady.registerName("steady", 1), ipc::OK);

    auto header = [](uint32_t size, uint16_t kind, uint16_t reserved = 0) {
        Header h;
        h.size = size;
        h.kind = kind;
        h.reserved = reserved;
        h.serial = 1;
        uint8_t raw[HEADER_SIZE];
        encodeHeader(h, raw);
        return std::vector<uint8_t>(raw, raw + HEADER_SIZE);
    };
    auto with = [](std::vector<uint8_t> bytes, const std::string& payload) {
        bytes.insert(bytes.end(), payload.begin(), payload.end());
        return bytes;
    };
    // A real node: a faulty CONNECT to it must reach it with nothing.
    uint64_t steadyNode = 0;
    ASSERT_EQ(steady.lookup("steady", &steadyNode), ipc::OK);
    const std::string node = encodeNode(steadyNode);
    const std::vector<uint8_t> lookupBytes = with(header(3, LOOKUP), "abc");
    const std::string lookupFrame(lookupBytes.begin(), lookupBytes.end());
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        int fds;
        bool listening = false;  // the fd is a listening socket of the sender
        size_t firstPiece = 0;   // when set, bytes past it go in a second write with fd 2
    };
    const std::vector<Case> cases = {
        {"reserved field set", with(header(3, LOOKUP, 1), "abc"), 0},
        {"unknown kind", with(header(3, 0x77), "abc"), 0},
        {"a reply sent to the daemon", header(0, REPLY), 0},
        {"a TRANSACT sent to the daemon", with(header(8, TRANSACT), "12345678"), 0},
        {"size over the request limit", header(uint32_t(MAX_DAEMON_REQUEST + 1), LOOKUP), 0},
        {"LOOKUP carrying an fd", with(header(3, LOOKUP), "abc"), 1},
        {"CONNECT without an fd", with(header(8, CONNECT), node), 0},
        {"CONNECT with two fds", with(header(8, CONNECT), node), 2},
        {"CONNECT with a short payload", with(header(4, CONNECT), "1234"), 1},
        {"REGISTER without a handle", with(header(2, REGISTER), "ab"), 0},
        {"REGISTER carrying an fd", with(header(9, REGISTER), encodeRegister(1, "stray")), 1},
        {"REGISTER carrying an fd with a request behind it",
         with(header(9, REGISTER), encodeRegister(1, "stray") + lookupFrame), 1},
        {"CONNECT carrying the sender's listening socket", with(header(8, CONNECT), node), 1, true},
        // Each read of an unfinished frame parked one more fd, uncounted.
        {"an fd on each of two pieces of an unfinished CONNECT", header(8, CONNECT), 2, false, 1},
    };
    for (const Case& bad : cases) {
        SCOPED_TRACE(bad.what);
        RawClient peer(daemon.socket());
        std::vector<int> fds;
        SentPair pairs[2];
        for (int i = 0; i < bad.fds; ++i) fds.push_back(pairs[i].fds[1]);
        // Bound to an abstract address the kernel picks.
        int listener = bad.listening ? socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
        if (bad.listening) {
            sockaddr_un autobind{};
            autobind.sun_family = AF_UNIX;
            ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&autobind), sizeof(sa_family_t)),
                      0);
            ASSERT_EQ(listen(listener, 1), 0);
            fds = {listener};
        }
        if (bad.firstPiece) {
            auto split = bad.bytes.begin() + ptrdiff_t(bad.firstPiece);
            ASSERT_TRUE(peer.sendBytes({bad.bytes.begin(), split}, {fds[0]}));
            ASSERT_TRUE(peer.sendBytes({split, bad.bytes.end()}, {fds[1]}));
        } else {
            ASSERT_TRUE(peer.sendBytes(bad.bytes, fds));
        }
        if (listener >= 0) close(listener);
        // Well before the frame timeout.
        EXPECT_TRUE(peer.closedByPeer(2s));
        // The faulty frame did nothing before its sender was dropped: the
        // daemon answers in order, so a forwarded fd would come first.
        ASSERT_TRUE(steady.send(LOOKUP, 99, "stray"));
        std::optional<ReceivedFrame> first = steady.read();
        ASSERT_TRUE(first.has_value());
        EXPECT_EQ(first->header.kind, REPLY) << "an fd was forwarded";
        if (first->fd >= 0) close(first->fd);
        EXPECT_EQ(first->header.arg, -ENOENT) << "the name was registered";
        // The daemon closed whatever fds it was given.
        for (int i = 0; i < bad.fds && !bad.listening; ++i) {
            pairs[i].closeSent();
            char byte;
            EXPECT_EQ(read(pairs[i].fds[0], &byte, 1), 0);
        }
    }
    EXPECT_NE(daemon.log().find("dropped connection (pid "), std::string::npos);
}

TEST_F(DaemonProtocol, AHalfFrameIsDroppedAfterTheTimeoutWithoutStallingOthers) {
    Daemon daemon({"--partial-timeout-ms", "300"});
    RawClient stalled(daemon.socket());
    RawClient other(daemon.socket());
    ASSERT_EQ(other.registerName("svc", 1), ipc::OK);
    auto started = Clock::now();
    ASSERT_TRUE(stalled.sendBytes({3, 0, 0, 0, LOOKUP, 0}));
    EXPECT_EQ(other.lookup("svc"), ipc::OK);
    EXPECT_TRUE(stalled.closedByPeer());
    EXPECT_GE(Clock::now() - started, 300ms);
    EXPECT_NE(daemon.log().find("incomplete frame timed out"), std::string::npos);
}

TEST_F(DaemonProtocol, EachBegunFrameGetsItsOwnDeadline) {
    Daemon daemon({"--partial-timeout-ms", "400"});
    RawClient slow(daemon.socket());
    std::vector<uint8_t> frame;
    Header header;
    header.kind = LOOKUP;
    header.serial = 5;
    appendFrame(frame, header, reinterpret_cast<const uint8_t*>("abc"), 3);
    ASSERT_TRUE(slow.sendBytes({frame.begin(), frame.begin() + 10}));
    std::this_thread::sleep_for(150ms);
    // The first frame completes and a second one begins in the same write.
    std::vector<uint8_t> rest(frame.begin() + 10, frame.end());
    rest.insert(rest.end(), frame.begin(), frame.begin() + 4);
    ASSERT_TRUE(slow.sendBytes(rest));
    auto secondBegun = Clock::now();
    auto reply = slow.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header.serial, 5u);
    EXPECT_EQ(reply->header.arg, -ENOENT);
    // Not dropped at the first frame's deadline, but at the second's.
    EXPECT_TRUE(slow.closedByPeer());
    EXPECT_GE(Clock::now() - secondBegun, 400ms);
}

TEST_F(DaemonProtocol, APeerThatDoesNotReadIsDroppedPastTheQueueLimit) {
    Daemon daemon;
    RawClient service(daemon.socket());
    // About 64 KiB of names, so every LIST reply is a full page.
    for (int i = 0; i < 260; ++i) {
        ASSERT_EQ(service.registerName(std::to_string(1000 + i) + std::string(250, 'q'), 1),
                  ipc::OK);
    }
    RawClient flooder(daemon.socket());
    // 64 pages of requests is 4 MiB of replies: far past queue and kernel buffers.
    ASSERT_TRUE(flooder.sendBytes(firstPageRequests(64)));
    RawClient other(daemon.socket());
    auto deadline = Clock::now() + 5s;
    while (daemon.log().find("output queue over its limit") == std::string::npos &&
           Clock::now() < deadline) {
        EXPECT_EQ(other.lookup(std::to_string(1000) + std::string(250, 'q')), ipc::OK);
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_NE(daemon.log().find("output queue over its limit"), std::string::npos);
    EXPECT_EQ(service.lookup("nothing"), -ENOENT);
}

TEST_F(DaemonProtocol, AHalfClosedPeerGetsEveryReply) {
    // ipcd used to close a peer at its end of stream with most of the
    // replies still queued: 3 of 16 arrived.
    Daemon daemon;
    RawClient service(daemon.socket());
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(service.registerName(std::to_string(1000 + i) + std::string(200, 'h'), 1),
                  ipc::OK);
    }
    RawClient peer(daemon.socket());
    // 16 pages of about 45 KiB: more than the socket buffers take at once.
    constexpr uint32_t kRequests = 16;
    ASSERT_TRUE(peer.sendBytes(firstPageRequests(kRequests, 1)));
    ASSERT_EQ(shutdown(peer.fd(), SHUT_WR), 0);
    std::this_thread::sleep_for(100ms);  // ipcd sees the end of stream first
    for (uint32_t i = 1; i <= kRequests; ++i) {
        auto reply = peer.read();
        ASSERT_TRUE(reply) << "reply " << i;
        EXPECT_EQ(reply->header.serial, i);
        EXPECT_EQ(reply->header.arg, ipc::OK);
    }
    EXPECT_TRUE(peer.closedByPeer()) << "closed once everything is written";
    EXPECT_EQ(service.lookup("1000" + std::string(200, 'h')), ipc::OK);
}

TEST_F(DaemonProtocol, ConnectionLimitRefusesNewcomersOnly) {
    Daemon daemon({"--max-connections", "2"});
    auto first = servedClient(daemon);
    ASSERT_TRUE(first);
    auto second = servedClient(daemon);
    ASSERT_TRUE(second);
    RawClient third(daemon.socket());
    ASSERT_TRUE(third.connected()) << "accepted, then closed";
    EXPECT_EQ(third.refusal(), -ENOSPC);
    EXPECT_EQ(first->lookup("x"), -ENOENT);
    EXPECT_NE(daemon.log().find("refused connection from uid 0: limit reached"), std::string::npos);
    // A freed place can be taken again.
    second.reset();
    EXPECT_TRUE(waitForLookup(daemon, "x", -ENOENT));
}

TEST_F(DaemonProtocol, PerUidLimit) {
    Daemon daemon({"--max-per-uid", "1"});
    auto first = servedClient(daemon);
    ASSERT_TRUE(first);
    RawClient second(daemon.socket());
    EXPECT_EQ(second.refusal(), -ENOSPC);
    EXPECT_EQ(first->lookup("x"), -ENOENT);
}

// Registers from a child that switched to an unprivileged uid; returns the
// status it got.
ipc::status_t registerAsUid(const Daemon& daemon, uid_t uid) {
    return statusAsUid(uid, [&] {
        return RawClient(daemon.socket()).registerName("by-" + std::to_string(uid), 1);
    });
}

TEST_F(DaemonProtocol, OtherUidsRegisterOnlyWhenAllowed) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to switch uids";
    Daemon daemon({"--allow-uid", "60001"});
    // Let the unprivileged children reach the socket in the private temp dir.
    std::string dir = daemon.socket().substr(0, daemon.socket().rfind('/'));
    ASSERT_EQ(chmod(dir.c_str(), 0711), 0);
    EXPECT_EQ(registerAsUid(daemon, 60001), ipc::OK);
    EXPECT_EQ(registerAsUid(daemon, 60002), -EPERM);
    RawClient root(daemon.socket());
    EXPECT_EQ(root.registerName("by-root", 1), ipc::OK);
}

}  // namespace
}  // namespace ipctest
