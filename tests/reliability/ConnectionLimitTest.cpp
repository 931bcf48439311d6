// ipcd's connection limits under load: at the limit a storm of newcomers is
// refused while the connected clients keep being answered, the limit of one
// uid leaves other uids alone, and many connect/close cycles leave the
// daemon's fds and memory where they were (100,000 cycles).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "RawClient.h"
#include "ReliabilitySupport.h"
#include "TestSupport.h"

namespace ipctest {
namespace {

// As in the hostile-peer tests: the 99th percentile of answers within
// ANSWER_LIMIT, and no single one stalled past STALL_LIMIT.
constexpr auto ANSWER_LIMIT = 100ms;
constexpr auto STALL_LIMIT = 1s;
constexpr long RSS_SLACK_KIB = 2048;

size_t countLines(const std::string& text, const std::string& piece) {
    size_t count = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
        ++count;
    }
    return count;
}

class ConnectionLimits : public ::testing::Test {
  protected:
    // Fills the daemon to limit connections, then sends a storm of newcomers,
    // each of which must be refused while every connected client is
    // answered in time.
    void stormAtTheLimit(const std::vector<std::string>& args, size_t limit,
                         const std::string& what) {
        Daemon daemon(args);
        std::vector<std::unique_ptr<RawClient>> connected;
        for (size_t i = 0; i < limit; ++i) {
            connected.push_back(servedClient(daemon));
            ASSERT_TRUE(connected.back()) << "client " << i;
        }
        ASSERT_EQ(connected[0]->registerName("held", 1), ipc::OK);
        const size_t storm = scaled("IPC_REL_STORM", 10'000, 10'000);
        auto started = Clock::now();
        std::chrono::microseconds slowest{0};
        for (size_t i = 0; i < storm; ++i) {
            RawClient newcomer(daemon.socket());
            ASSERT_TRUE(newcomer.connected()) << "accepted, then closed";
            ASSERT_EQ(newcomer.refusal(1s), -ENOSPC) << "newcomer " << i;
            if (i % 8 == 0) {
                RawClient& old = *connected[i / 8 % limit];
                auto asked = Clock::now();
                ASSERT_EQ(old.lookup("held"), ipc::OK);
                slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::microseconds>(
                                                Clock::now() - asked));
            }
        }
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
        EXPECT_LT(slowest, STALL_LIMIT);
        // One line per second at most, counting the ones left out.
        std::string log = daemon.log();
        size_t lines = countLines(log, "limit reached");
        EXPECT_GE(lines, 1u);
        EXPECT_LE(lines, size_t(took.count() / 1000 + 1));
        // A place freed is a place taken again.
        connected.pop_back();
        EXPECT_TRUE(servedClient(daemon) != nullptr);
        figure("ipcd." + what, std::to_string(storm) + " newcomers refused in " +
                                   std::to_string(took.count()) +
                                   " ms; connected clients: slowest " + ms(slowest) + "; " +
                                   std::to_string(lines) + " log lines");
    }
};

TEST_F(ConnectionLimits, PerUidLimitRefusesNewcomersOnly) {
    stormAtTheLimit({"--max-per-uid", "64"}, 64, "per-uid-limit");
}

TEST_F(ConnectionLimits, TotalLimitRefusesNewcomersOnly) {
    stormAtTheLimit({"--max-connections", "48", "--max-per-uid", "1000"}, 48, "total-limit");
}

TEST_F(ConnectionLimits, ARefusalIsNotReportedAsNotFound) {
    // Refused at a limit, ipcq used to print "not found", "Found 0 services:"
    // or "does not exist": a script waiting for a service was lied to.
    const std::string noManager = "ipcq: Unable to get default service manager!\n";
    const std::vector<std::vector<std::string>> commands = {
        {"check", "held"}, {"list"}, {"call", "held", "1"}, {"-h"}};
    for (const char* limit : {"--max-connections", "--max-per-uid"}) {
        Daemon daemon({limit, "1"});
        auto held = servedClient(daemon);
        ASSERT_TRUE(held) << limit;
        ASSERT_EQ(held->registerName("held", 1), ipc::OK);
        for (const auto& command : commands) {
            std::vector<std::string> argv = {kIpcqPath};
            argv.insert(argv.end(), command.begin(), command.end());
            RunResult result = run(argv, daemon.env(), 5s);
            EXPECT_EQ(result.out, "") << limit << " " << command[0];
            EXPECT_EQ(result.err, noManager) << limit << " " << command[0];
            EXPECT_EQ(result.exitStatus, 20) << limit << " " << command[0];
        }
        EXPECT_EQ(held->lookup("held"), ipc::OK);
    }
}

TEST_F(ConnectionLimits, OneUidAtItsLimitLeavesOtherUidsAlone) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to switch uids";
    Daemon daemon({"--max-per-uid", "8"});
    // Let the other uid reach the socket in the daemon's private directory.
    std::string dir = daemon.socket().substr(0, daemon.socket().rfind('/'));
    ASSERT_EQ(chmod(dir.c_str(), 0711), 0);
    std::vector<std::unique_ptr<RawClient>> connected;
    for (int i = 0; i < 8; ++i) {
        connected.push_back(servedClient(daemon));
        ASSERT_TRUE(connected.back());
    }
    RawClient refused(daemon.socket());
    EXPECT_EQ(refused.refusal(1s), -ENOSPC);

    Pipe answers;
    Forked other([&]() -> int {
        if (setgid(60001) != 0 || setuid(60001) != 0) return 1;
        // Eight of its own, and the ninth refused.
        std::vector<std::unique_ptr<RawClient>> own;
        for (int i = 0; i < 8; ++i) {
            own.push_back(std::make_unique<RawClient>(daemon.socket()));
            answers.send(own.back()->lookup("x"));
        }
        RawClient ninth(daemon.socket());
        answers.send(ninth.refusal(1s) == -ENOSPC ? 1 : 0);
        return 0;
    });
    for (int i = 0; i < 8; ++i) {
        int64_t status = 1;
        ASSERT_TRUE(answers.receive(&status));
        EXPECT_EQ(status, -ENOENT) << "connection " << i << " of uid 60001";
    }
    int64_t ninthRefused = 0;
    ASSERT_TRUE(answers.receive(&ninthRefused));
    EXPECT_EQ(ninthRefused, 1);
    EXPECT_EQ(other.wait(), 0);
}

TEST_F(ConnectionLimits, ConnectAndCloseCyclesLeaveNothingBehind) {
    Daemon daemon({"--max-per-uid", "64"});
    const pid_t pid = daemon.process().pid();
    auto steady = servedClient(daemon);
    ASSERT_TRUE(steady);
    ASSERT_EQ(steady->registerName("steady", 1), ipc::OK);
    const size_t cycles = scaled("IPC_REL_CYCLES", 100'000, 100'000);

    // Plain closes, closes after a request, and some refused at the limit.
    auto cycle = [&](size_t i) {
        switch (i % 4) {
            case 0: {
                RawClient client(daemon.socket());
                break;
            }
            case 1: {
                RawClient client(daemon.socket());
                ASSERT_EQ(client.lookup("steady"), ipc::OK);
                break;
            }
            case 2: {
                RawClient client(daemon.socket());
                ASSERT_EQ(client.registerName("cycle-" + std::to_string(i), 1), ipc::OK);
                break;  // the name goes with the connection
            }
            default: {
                if (i % 1000 == 3) {
                    // Past the limit: the last few are refused. Then wait
                    // until the daemon has seen the crowd go.
                    std::vector<std::unique_ptr<RawClient>> crowd;
                    for (int k = 0; k < 70; ++k) {
                        crowd.push_back(std::make_unique<RawClient>(daemon.socket()));
                    }
                    crowd.clear();
                    ASSERT_TRUE(servedClient(daemon));
                } else {
                    RawClient client(daemon.socket());
                    ASSERT_TRUE(client.sendBytes({1, 2, 3}));  // and a partial frame
                }
                break;
            }
        }
    };
    const size_t warmUp = cycles / 10;
    for (size_t i = 0; i < warmUp; ++i) cycle(i);
    auto onlySteady = [&] { return steady->listAll() == std::vector<std::string>{"steady"}; };
    ASSERT_TRUE(eventually(onlySteady));
    std::this_thread::sleep_for(50ms);
    const int fdsBaseline = openFdCount(pid);
    const long rssBaseline = rssKiB(pid);
    auto started = Clock::now();
    Prober prober(daemon.socket(), "steady");
    for (size_t i = warmUp; i < cycles && !HasFatalFailure(); ++i) cycle(i);
    Prober::Result probed = prober.stop();
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    EXPECT_EQ(probed.failures, 0u);
    EXPECT_LT(probed.p99, ANSWER_LIMIT);
    EXPECT_LT(probed.slowest, STALL_LIMIT);
    EXPECT_TRUE(eventually([&] { return openFdCount(pid) == fdsBaseline; }))
        << openFdCount(pid) << " fds, " << fdsBaseline << " before";
    long rssAfter = rssKiB(pid);
    expectBoundedGrowth(rssBaseline, rssAfter, RSS_SLACK_KIB, "ipcd");
    EXPECT_TRUE(eventually(onlySteady));
    figure("ipcd.connect-close-cycles",
           std::to_string(cycles - warmUp) + " cycles in " + std::to_string(took.count()) +
               " ms; other client: p99 " + ms(probed.p99) + ", slowest " + ms(probed.slowest) +
               "; fds " + std::to_string(fdsBaseline) + " -> " + std::to_string(openFdCount(pid)) +
               "; RSS " + std::to_string(rssBaseline) + " -> " + std::to_string(rssAfter) + " KiB");
}

}  // namespace
}  // namespace ipctest
