// Hostile peers against a real ipcd, each abuse repeated many times while a
// well-behaved client keeps asking: it must get every answer within 100 ms,
// and afterwards the daemon holds as many fds as before and about as much
// memory. Each abuse is repeated 10,000 times, except that the default run
// has 500 peers stop reading (10,000 with IPC_RELIABILITY_FULL=1, make soak).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include "RawClient.h"
#include "ReliabilitySupport.h"
#include "TestSupport.h"

namespace ipctest {
namespace {

using namespace ipc::wire;

constexpr size_t FULL_ROUNDS = 10'000;
// The well-behaved client's limit for its answers (99th percentile): one
// scheduling hiccup on a loaded 2-core machine can exceed it once, a daemon
// that waits on a peer exceeds it every time.
constexpr auto ANSWER_LIMIT = 100ms;
// No single answer may wait this long: that would be a stall, not a hiccup.
constexpr auto STALL_LIMIT = 1s;
// Resident memory the daemon may keep beyond its warmed-up baseline (plain build).
constexpr long RSS_SLACK_KIB = 2048;
// Short incomplete-frame timeout for the daemons under test.
constexpr int PARTIAL_TIMEOUT_MS = 100;
// Incomplete frames held open at once (below the per-uid connection limit).
constexpr size_t STALL_BATCH = 250;
// A daemon with the default timeout drops an incomplete frame after this.
constexpr auto DEFAULT_PARTIAL_TIMEOUT = 5000ms;

std::vector<uint8_t> headerBytes(uint32_t size, uint16_t kind, uint16_t reserved = 0) {
    Header header;
    header.size = size;
    header.kind = kind;
    header.reserved = reserved;
    header.serial = 1;
    std::vector<uint8_t> bytes(HEADER_SIZE);
    encodeHeader(header, bytes.data());
    return bytes;
}

// The fd count once the daemon has caught up with closes.
int settledFdCount(pid_t pid) {
    int last = openFdCount(pid);
    for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_for(20ms);
        int now = openFdCount(pid);
        if (now == last) return now;
        last = now;
    }
    return last;
}

// True when the daemon closed the connection within the timeout. Reads
// nothing: a peer that stops reading must be seen to be dropped as it is.
bool hungUpOn(int fd, std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLRDHUP, 0};
    return poll(&p, 1, int(timeout.count())) == 1 && (p.revents & (POLLRDHUP | POLLHUP));
}

class HostileDaemonPeers : public ::testing::Test {
  protected:
    // Starts the daemon and the steady service the prober looks up.
    void start(const std::vector<std::string>& args = {}) {
        daemon_ = std::make_unique<Daemon>(args);
        steady_ = std::make_unique<RawClient>(daemon_->socket());
        ASSERT_EQ(steady_->registerName("steady", 1), ipc::OK);
    }

    // Runs attack(round) for every round with the prober asking meanwhile,
    // after one warm-up round that settles the daemon's allocations; then
    // checks answers, fds and memory. A round stands for perRound abuses.
    void underAttack(const std::string& what, size_t rounds,
                     const std::function<void(size_t)>& attack, size_t perRound = 1) {
        const pid_t pid = daemon_->process().pid();
        attack(0);
        const int fdsBaseline = settledFdCount(pid);
        const long rssBaseline = rssKiB(pid);
        auto started = Clock::now();
        Prober prober(daemon_->socket(), "steady");
        for (size_t round = 1; round <= rounds && !HasFatalFailure(); ++round) attack(round);
        Prober::Result probed = prober.stop();
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);

        EXPECT_GT(probed.answers, 0u);
        EXPECT_EQ(probed.failures, 0u);
        EXPECT_LT(probed.p99, ANSWER_LIMIT) << what;
        EXPECT_LT(probed.slowest, STALL_LIMIT) << what;
        // Dropped peers are closed as the daemon sees them go.
        EXPECT_TRUE(eventually([&] { return openFdCount(pid) == fdsBaseline; }))
            << what << ": " << openFdCount(pid) << " fds, " << fdsBaseline << " before";
        long rssAfter = rssKiB(pid);
        expectBoundedGrowth(rssBaseline, rssAfter, RSS_SLACK_KIB, what);
        EXPECT_EQ(steady_->lookup("steady"), ipc::OK);
        figure("ipcd." + what,
               std::to_string(rounds * perRound) + " in " + std::to_string(took.count()) +
                   " ms; other client: " + std::to_string(probed.answers) + " answers, p99 " +
                   ms(probed.p99) + ", slowest " + ms(probed.slowest) + "; fds " +
                   std::to_string(fdsBaseline) + " -> " + std::to_string(openFdCount(pid)) +
                   "; RSS " + std::to_string(rssBaseline) + " -> " + std::to_string(rssAfter) +
                   " KiB");
    }

    std::unique_ptr<Daemon> daemon_;
    std::unique_ptr<RawClient> steady_;
};

TEST_F(HostileDaemonPeers, Garbage) {
    start();
    std::mt19937 random(7);
    underAttack("garbage", scaled("IPC_REL_GARBAGE", FULL_ROUNDS, FULL_ROUNDS), [&](size_t round) {
        RawClient peer(daemon_->socket());
        ASSERT_TRUE(peer.connected());
        std::vector<uint8_t> bytes(HEADER_SIZE + random() % 512);
        for (uint8_t& byte : bytes) byte = uint8_t(random());
        if (round % 2 == 0) {
            // A set reserved field: refused on sight.
            bytes[6] |= 1;
            ASSERT_TRUE(peer.sendBytes(bytes));
            ASSERT_TRUE(peer.closedByPeer(1s)) << "round " << round;
        } else {
            // Whatever the bytes say, the peer hangs up; a partial frame
            // with it.
            peer.sendBytes(bytes);
        }
    });
}

TEST_F(HostileDaemonPeers, LengthsThatCannotBeRight) {
    // With the default 5 s timeout, a drop within a second is the length check.
    start();
    const uint32_t lengths[] = {0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFFF0,
                                uint32_t(MAX_DAEMON_REQUEST + 1)};
    underAttack("bad-lengths", scaled("IPC_REL_LENGTHS", FULL_ROUNDS, FULL_ROUNDS),
                [&](size_t round) {
                    RawClient peer(daemon_->socket());
                    uint32_t length = lengths[round % std::size(lengths)];
                    std::vector<uint8_t> bytes = headerBytes(length, LOOKUP);
                    bytes.insert(bytes.end(), 64, 'x');
                    ASSERT_TRUE(peer.sendBytes(bytes));
                    ASSERT_TRUE(peer.closedByPeer(1s)) << "length " << length;
                });
}

TEST_F(HostileDaemonPeers, IncompleteFramesAreDroppedAfterTheTimeout) {
    // Meanwhile, on a daemon with the default timeout: one frame begun at
    // once, to be dropped at the documented 5 s.
    Daemon defaultDaemon;
    RawClient slow(defaultDaemon.socket());
    ASSERT_TRUE(slow.sendBytes(headerBytes(3, LOOKUP)));
    auto slowBegun = Clock::now();

    start({"--partial-timeout-ms", std::to_string(PARTIAL_TIMEOUT_MS)});
    // Batches held open together, each peer sending one of three shapes.
    size_t batches = scaled("IPC_REL_STALLS", FULL_ROUNDS / STALL_BATCH, FULL_ROUNDS / STALL_BATCH);
    underAttack(
        "incomplete-frames", batches,
        [&](size_t batch) {
            std::vector<RawClient> peers;
            for (size_t i = 0; i < STALL_BATCH; ++i) {
                peers.emplace_back(daemon_->socket());
                ASSERT_TRUE(peers.back().connected());
                std::vector<uint8_t> bytes;
                switch (i % 3) {
                    case 0:  // half a header
                        bytes = {3, 0, 0, 0, LOOKUP, 0};
                        break;
                    case 1:  // a header announcing more than follows
                        bytes = headerBytes(100, LOOKUP);
                        bytes.insert(bytes.end(), 10, 'n');
                        break;
                    default:  // a whole request, then half of the next
                        bytes = headerBytes(6, LOOKUP);
                        bytes.insert(bytes.end(), {'s', 't', 'e', 'a', 'd', 'y'});
                        bytes.insert(bytes.end(), 9, 0);
                        break;
                }
                ASSERT_TRUE(peers.back().sendBytes(bytes));
            }
            for (size_t i = 0; i < peers.size(); ++i) {
                if (i % 3 == 2) {
                    auto reply = peers[i].read(1s);
                    ASSERT_TRUE(reply) << "the whole request is answered";
                    EXPECT_EQ(reply->header.arg, ipc::OK);
                }
                ASSERT_TRUE(
                    peers[i].closedByPeer(std::chrono::milliseconds(10 * PARTIAL_TIMEOUT_MS)))
                    << "peer " << i << " of batch " << batch;
            }
        },
        STALL_BATCH);
    EXPECT_NE(daemon_->log().find("incomplete frame timed out"), std::string::npos);

    // The default timeout: dropped at 5 s, not before.
    ASSERT_TRUE(slow.closedByPeer(DEFAULT_PARTIAL_TIMEOUT + 2s));
    auto slowDropped = Clock::now() - slowBegun;
    EXPECT_GE(slowDropped, DEFAULT_PARTIAL_TIMEOUT - 50ms);
    EXPECT_LT(slowDropped, DEFAULT_PARTIAL_TIMEOUT + 1s);
    figure("ipcd.default-partial-timeout",
           ms(std::chrono::duration_cast<std::chrono::microseconds>(slowDropped)));
}

TEST_F(HostileDaemonPeers, PeersThatStopReadingAnEnumerationOfTenThousandNames) {
    start();
    // 10,000 names, registered in pipelined batches by connections that
    // each stay within the per-connection name limit.
    constexpr size_t kNames = 10'000;
    constexpr size_t kBatch = 500;
    constexpr size_t kPerOwner = 2500;
    std::vector<RawClient> owners;
    owners.reserve(kNames / kPerOwner);
    for (size_t first = 0; first < kNames; first += kBatch) {
        if (first % kPerOwner == 0) owners.emplace_back(daemon_->socket());
        RawClient& owner = owners.back();
        std::vector<uint8_t> requests;
        for (size_t i = first; i < first + kBatch; ++i) {
            char name[32];
            snprintf(name, sizeof(name), "svc.%05zu", i);
            std::string payload = encodeRegister(uint32_t(i), name);
            Header header;
            header.kind = REGISTER;
            header.serial = uint32_t(i);
            appendFrame(requests, header, reinterpret_cast<const uint8_t*>(payload.data()),
                        payload.size());
        }
        ASSERT_TRUE(owner.sendBytes(requests));
        for (size_t i = first; i < first + kBatch; ++i) {
            auto reply = owner.read();
            ASSERT_TRUE(reply);
            ASSERT_EQ(reply->header.arg, ipc::OK);
        }
    }
    // The cursors of a whole enumeration, as a reading client finds them.
    std::vector<std::string> cursors = {""};
    RawClient reader(daemon_->socket());
    while (true) {
        ListPage page = reader.listPage(cursors.back());
        ASSERT_EQ(page.status, ipc::OK);
        if (!page.more) break;
        cursors.push_back(page.names.back());
    }
    ASSERT_GE(cursors.size(), 2u);
    std::vector<uint8_t> enumeration;
    for (const std::string& cursor : cursors) {
        Header header;
        header.kind = LIST;
        appendFrame(enumeration, header, reinterpret_cast<const uint8_t*>(cursor.data()),
                    cursor.size());
    }
    // Enough whole enumerations to pass the output limit and every socket buffer.
    std::vector<uint8_t> flood;
    for (int i = 0; i < 16; ++i) flood.insert(flood.end(), enumeration.begin(), enumeration.end());

    size_t dropped = 0;
    underAttack("non-reading-peers", scaled("IPC_REL_NONREADERS", 500, FULL_ROUNDS),
                [&](size_t round) {
                    RawClient peer(daemon_->socket());
                    if (round % 2 == 0) {
                        // One enumeration, never read, then gone.
                        ASSERT_TRUE(peer.sendBytes(enumeration));
                        return;
                    }
                    // Asks for more than the daemon will queue: dropped.
                    ASSERT_TRUE(peer.sendBytes(flood));
                    ASSERT_TRUE(hungUpOn(peer.fd(), 2s)) << "round " << round;
                    ++dropped;
                });
    EXPECT_GT(dropped, 0u);
    EXPECT_NE(daemon_->log().find("output queue over its limit"), std::string::npos);
    EXPECT_EQ(steady_->lookup("svc.09999"), ipc::OK);
}

TEST_F(HostileDaemonPeers, UnexpectedFileDescriptors) {
    start();
    // A node nobody has: a forwarded fd would be closed too, so a copy that
    // stays open can only be one the daemon kept.
    const std::string node = encodeNode(999);
    auto frame = [](std::vector<uint8_t> bytes, const std::string& payload) {
        bytes.insert(bytes.end(), payload.begin(), payload.end());
        return bytes;
    };
    struct Shape {
        std::vector<uint8_t> bytes;
        size_t fds;
    };
    const std::vector<Shape> shapes = {
        {frame(headerBytes(6, LOOKUP), "steady"), 1},
        {frame(headerBytes(10, REGISTER), std::string("\1\0\0\0stolen", 10)), 1},
        {frame(headerBytes(8, CONNECT), node), 2},
        {frame(headerBytes(8, CONNECT), node), 4},
        // More than one read takes: the kernel truncates, the daemon sees it.
        {frame(headerBytes(8, CONNECT), node), 8},
        {frame(headerBytes(0, LIST), ""), 3},
        // An fd with a frame that never completes.
        {headerBytes(8, CONNECT), 1},
    };
    underAttack("unexpected-fds", scaled("IPC_REL_FDS", FULL_ROUNDS, FULL_ROUNDS),
                [&](size_t round) {
                    const Shape& shape = shapes[round % shapes.size()];
                    auto peer = std::make_unique<RawClient>(daemon_->socket());
                    std::vector<SentPair> pairs(shape.fds);
                    std::vector<int> sent;
                    for (SentPair& pair : pairs) sent.push_back(pair.fds[1]);
                    ASSERT_TRUE(peer->sendBytes(shape.bytes, sent));
                    if (round % shapes.size() == shapes.size() - 1) {
                        peer.reset();  // the sender goes away mid-frame
                    } else {
                        ASSERT_TRUE(peer->closedByPeer(1s)) << "shape " << round % shapes.size();
                    }
                    for (SentPair& pair : pairs) ASSERT_TRUE(pair.released());
                });
    EXPECT_NE(daemon_->log().find("file descriptor on a frame that takes none"), std::string::npos);
}

TEST_F(HostileDaemonPeers, AConnectFloodFromOneUidCannotCrowdOutAnother) {
    // The INCOMING fds queued for one service process were shared with no
    // fairness: a CONNECT flood from one uid made most of another's fail.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to switch uids";
    start();
    std::string dir = daemon_->socket().substr(0, daemon_->socket().rfind('/'));
    ASSERT_EQ(chmod(dir.c_str(), 0711), 0);
    // A service that does not read while the flood comes: its queue fills.
    RawClient service(daemon_->socket());
    ASSERT_EQ(service.registerName("busy", 1), ipc::OK);
    uint64_t node = 0;
    ASSERT_EQ(steady_->lookup("busy", &node), ipc::OK);
    constexpr size_t kFlood = 1000;  // past the kernel's buffer and the 256 queued
    constexpr size_t kOwn = 10;
    underAttack("connect-flood", 3, [&](size_t) {
        Forked flooder([&]() -> int {
            if (setgid(60001) != 0 || setuid(60001) != 0) return 1;
            RawClient own(daemon_->socket());
            for (size_t i = 0; i < kFlood; ++i) {
                int ends[2];
                if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return 2;
                bool sent = own.send(CONNECT, 0, encodeNode(node), ends[1]);
                close(ends[0]);
                close(ends[1]);
                if (!sent) return 3;
            }
            return own.lookup("busy") == ipc::OK ? 0 : 4;  // every CONNECT handled
        });
        ASSERT_EQ(flooder.wait(), 0);
        std::vector<SentPair> mine(kOwn);
        for (SentPair& pair : mine) {
            ASSERT_TRUE(steady_->send(CONNECT, 0, encodeNode(node), pair.fds[1]));
        }
        ASSERT_EQ(steady_->lookup("busy"), ipc::OK);
        size_t ours = 0;
        while (auto frame = service.read(300ms)) {
            ASSERT_EQ(frame->header.kind, INCOMING);
            ucred peer{};
            socklen_t length = sizeof(peer);
            ASSERT_EQ(getsockopt(frame->fd, SOL_SOCKET, SO_PEERCRED, &peer, &length), 0);
            if (peer.uid == 0) ++ours;
            close(frame->fd);
        }
        EXPECT_EQ(ours, kOwn) << "CONNECTs of the uid that sent fewer were pushed out";
    });
}

TEST_F(HostileDaemonPeers, PeersOfOneUidThatStopReadingCannotTakeTheDaemonsMemory) {
    // Up to 1 MiB each, with nothing over all: one uid's non-readers once
    // took ipcd to 912 MiB and left 400 MiB resident.
    start();
    for (int i = 0; i < 260; ++i) {  // full 64 KiB LIST pages
        ASSERT_EQ(steady_->registerName(std::to_string(1000 + i) + std::string(250, 'm'), 1),
                  ipc::OK);
    }
    // 15 pages: within one peer's output limit.
    const std::vector<uint8_t> pages = firstPageRequests(15);
    constexpr size_t kPeers = 32;
    constexpr long kCeilingKiB = 16 * 1024;  // PEAK_MEMORY_CEILING_PER_UID
    const pid_t pid = daemon_->process().pid();
    const long rssBefore = rssKiB(pid);
    long peak = 0;
    size_t dropped = 0;
    underAttack("non-readers-of-one-uid", 3, [&](size_t) {
        std::vector<RawClient> peers;
        for (size_t i = 0; i < kPeers; ++i) {
            peers.emplace_back(daemon_->socket());
            ASSERT_TRUE(peers.back().sendBytes(pages));
        }
        ASSERT_EQ(steady_->lookup("steady"), ipc::OK);
        std::this_thread::sleep_for(1000ms);
        peak = std::max(peak, rssKiB(pid));
        for (RawClient& peer : peers) dropped += hungUpOn(peer.fd(), 0ms) ? 1 : 0;
    });
    EXPECT_GT(dropped, 0u);
    if (!sanitized()) {
        EXPECT_LT(peak - rssBefore, kCeilingKiB + 8 * 1024) << "peak RSS";
    }
    figure("ipcd.non-readers-of-one-uid.peak",
           "RSS " + std::to_string(rssBefore) + " -> peak " + std::to_string(peak) + " KiB, " +
               std::to_string(dropped) + " of " + std::to_string(3 * kPeers) + " dropped");
}

TEST_F(HostileDaemonPeers, OutOfFdsNewcomersAreRefusedAndServicesKept) {
    // With no fd free, the kernel truncated a registered service's CONNECT
    // and ipcd dropped the service, names and all.
    start();
    // As if ipcd had been started with a low limit; it reads it at accept.
    const rlimit low{256, 256};
    ASSERT_EQ(prlimit(daemon_->process().pid(), RLIMIT_NOFILE, &low, nullptr), 0);
    RawClient target(daemon_->socket());
    ASSERT_EQ(target.registerName("target", 1), ipc::OK);
    uint64_t node = 0;
    ASSERT_EQ(steady_->lookup("target", &node), ipc::OK);
    underAttack("out-of-fds", 3, [&](size_t) {
        std::vector<std::unique_ptr<RawClient>> crowd;
        ipc::status_t status = ipc::OK;
        while (status == ipc::OK && crowd.size() < 400) {
            crowd.push_back(std::make_unique<RawClient>(daemon_->socket()));
            status = crowd.back()->lookup("steady");
        }
        EXPECT_EQ(status, -EMFILE) << "after " << crowd.size() << " connections";
        // The registered service still gets its CONNECT through.
        SentPair pair;
        ASSERT_TRUE(steady_->send(CONNECT, 0, encodeNode(node), pair.fds[1]));
        auto incoming = target.read(1s);
        ASSERT_TRUE(incoming);
        EXPECT_EQ(incoming->header.kind, INCOMING);
        if (incoming->fd >= 0) close(incoming->fd);
        EXPECT_EQ(steady_->lookup("target"), ipc::OK);
    });
    EXPECT_NE(daemon_->log().find("file descriptors kept for connected peers"), std::string::npos);
}

TEST_F(HostileDaemonPeers, FdsParkedOnUnfinishedFramesCannotCostAServiceItsNames) {
    // Fds that came with the first byte of a CONNECT were not counted: 259
    // of them ran a 1024-fd ipcd out of fds, the kernel cut the fd off a
    // registered service's next CONNECT, and ipcd dropped the service.
    constexpr int kTimeoutMs = 1500;
    start({"--partial-timeout-ms", std::to_string(kTimeoutMs)});
    const rlimit low{1024, 1024};
    ASSERT_EQ(prlimit(daemon_->process().pid(), RLIMIT_NOFILE, &low, nullptr), 0);
    RawClient service(daemon_->socket());
    ASSERT_EQ(service.registerName("target", 1), ipc::OK);
    uint64_t node = 0;
    ASSERT_EQ(service.lookup("target", &node), ipc::OK);
    const std::vector<uint8_t> firstByte = {headerBytes(8, CONNECT)[0]};
    SentPair bait;                   // each send gives the daemon a copy of its own
    constexpr size_t kFew = 50;      // well within the limit: kept until the timeout
    constexpr size_t kCrowd = 1100;  // past what the limit admits
    constexpr size_t kConnects = 20;
    underAttack("parked-fds", 3, [&](size_t) {
        std::vector<std::unique_ptr<RawClient>> crowd;
        while (crowd.size() < kCrowd) {
            auto peer = std::make_unique<RawClient>(daemon_->socket());
            if (peer->lookup("steady") != ipc::OK) break;  // refused: fds are short
            crowd.push_back(std::move(peer));
            if (crowd.size() == kFew) {
                for (auto& few : crowd) ASSERT_TRUE(few->sendBytes(firstByte, {bait.fds[1]}));
            }
        }
        EXPECT_LT(crowd.size(), kCrowd);
        for (size_t i = kFew; i < crowd.size(); ++i) {
            ASSERT_TRUE(crowd[i]->sendBytes(firstByte, {bait.fds[1]}));
        }
        // The service's own CONNECTs all come through, and it keeps its name.
        std::vector<SentPair> calls(kConnects);
        for (SentPair& call : calls) {
            ASSERT_TRUE(service.send(CONNECT, 0, encodeNode(node), call.fds[1]));
        }
        for (size_t i = 0; i < kConnects; ++i) {
            auto incoming = service.read(2s);
            ASSERT_TRUE(incoming) << "INCOMING " << i << " of " << kConnects;
            EXPECT_EQ(incoming->header.kind, INCOMING);
            EXPECT_GE(incoming->fd, 0);
            if (incoming->fd >= 0) close(incoming->fd);
        }
        EXPECT_EQ(steady_->lookup("target"), ipc::OK);
        // Whoever still parks an fd is dropped at the frame timeout.
        for (auto& peer : crowd) {
            EXPECT_TRUE(hungUpOn(peer->fd(), std::chrono::milliseconds(2 * kTimeoutMs)));
        }
    });
    EXPECT_NE(daemon_->log().find("fds parked on an unfinished frame"), std::string::npos);
    EXPECT_EQ(daemon_->log().find("names removed"), std::string::npos);
}

}  // namespace
}  // namespace ipctest
