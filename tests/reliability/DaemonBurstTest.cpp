// Several uids each open a thousand daemon connections that pipeline LIST
// requests for full pages and never read the replies. Meanwhile a newcomer
// must get its first reply within a second of connecting and `ipcq call`
// must work, and ipcd's peak resident memory (VmHWM: ipcd runs in its own
// process) must stay within its baseline plus the ceiling on what it holds
// for peers: per uid with one uid, in total with more.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Limits.h"
#include "RawClient.h"
#include "ReliabilitySupport.h"
#include "TestSupport.h"

namespace ipctest {
namespace {

constexpr size_t kPerUid = 1000;
constexpr uid_t kFirstUid = 61001;
// How long each uid holds its connections.
constexpr auto kHold = 4s;
constexpr auto kFirstReplyLimit = 1s;
// Under AddressSanitizer ipcd, the callers and the crowd all run a few times
// slower on the same two cores.
constexpr auto kSanitizedFirstReplyLimit = 3s;
constexpr long kPerUidCeilingKiB = long(ipcd::PEAK_MEMORY_CEILING_PER_UID / 1024);
constexpr long kTotalCeilingKiB = long(ipcd::PEAK_MEMORY_CEILING / 1024);

class DaemonBurst : public PlatformTest {};

TEST_F(DaemonBurst, ANewCallerIsServedWithinASecondAndPeakMemoryStaysUnderTheCeilings) {
    // Four uids made a new caller wait 1.37 s and took ipcd's peak RSS to
    // 113 MiB against a ceiling of 64 MiB (33 MiB against 16 with one uid).
    if (geteuid() != 0) GTEST_SKIP() << "needs root to switch uids";
    for (size_t uids : {size_t(1), size_t(4), size_t(8)}) {
        SCOPED_TRACE(std::to_string(uids) + " uids");
        daemon_ = std::make_unique<Daemon>();
        usePath(daemon_->socket());
        const std::string& socket = daemon_->socket();
        std::string dir = socket.substr(0, socket.rfind('/'));
        ASSERT_EQ(chmod(dir.c_str(), 0711), 0);
        RawClient owner(socket);
        for (int i = 0; i < 260; ++i) {  // full 64 KiB LIST pages
            ASSERT_EQ(owner.registerName(std::to_string(1000 + i) + std::string(250, 'm'), 1),
                      ipc::OK);
        }
        Forked service = startService({"probe"});
        const pid_t pid = daemon_->process().pid();
        const long baseline = rssKiB(pid);
        const std::vector<uint8_t> pages = firstPageRequests(15);

        std::vector<Forked> burst;
        for (size_t u = 0; u < uids; ++u) {
            const uid_t uid = kFirstUid + uid_t(u);
            burst.emplace_back([&, uid]() -> int {
                if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) return 1;
                std::vector<RawClient> peers;
                peers.reserve(kPerUid);
                for (size_t i = 0; i < kPerUid; ++i) {
                    peers.emplace_back(socket);
                    // Refused or dropped ones fail here: no matter.
                    (void)peers.back().sendBytes(pages);
                }
                std::this_thread::sleep_for(kHold);
                return 0;
            });
        }
        // A fresh caller every 20 ms, timed from connect to its first reply,
        // and `ipcq call` beside it.
        std::chrono::microseconds slowestFirst{0}, slowestCall{0};
        size_t callers = 0, calls = 0;
        std::thread ipcqCalls([&] {
            for (auto end = Clock::now() + kHold; Clock::now() < end; ++calls) {
                auto started = Clock::now();
                RunResult result =
                    run({kIpcqPath, "call", "probe", std::to_string(ECHO)}, daemon_->env(), 10s);
                auto took =
                    std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started);
                EXPECT_EQ(result.exitStatus, 0) << result.err;
                slowestCall = std::max(slowestCall, took);
                std::this_thread::sleep_for(100ms);
            }
        });
        for (auto end = Clock::now() + kHold; Clock::now() < end; ++callers) {
            auto started = Clock::now();
            RawClient caller(socket);
            EXPECT_EQ(caller.request(ipc::wire::HELLO, ""), ipc::OK);
            slowestFirst = std::max(
                slowestFirst,
                std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started));
            std::this_thread::sleep_for(20ms);
        }
        ipcqCalls.join();
        for (Forked& uid : burst) EXPECT_EQ(uid.wait(20s), 0);
        const long peak = peakRssKiB(pid);
        EXPECT_LT(slowestFirst, sanitized() ? kSanitizedFirstReplyLimit : kFirstReplyLimit);
        if (!sanitized()) {
            EXPECT_LE(peak - baseline, uids == 1 ? kPerUidCeilingKiB : kTotalCeilingKiB)
                << "peak RSS " << peak << " KiB, baseline " << baseline << " KiB";
        }
        EXPECT_EQ(owner.lookup("1000" + std::string(250, 'm')), ipc::OK);
        figure("ipcd.burst." + std::to_string(uids) + "-uids",
               std::to_string(callers) + " newcomers, first reply slowest " + ms(slowestFirst) +
                   "; " + std::to_string(calls) + " ipcq calls, slowest " + ms(slowestCall) +
                   "; RSS " + std::to_string(baseline) + " KiB, peak " + std::to_string(peak) +
                   " KiB, after " + std::to_string(rssKiB(pid)) + " KiB");
    }
}

}  // namespace
}  // namespace ipctest
