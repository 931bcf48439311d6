// Processes killed at the worst moment: a service in the middle of a
// transaction, and ipcd itself, while clients wait on it and while services
// and clients hold connections to each other; then ipcd coming back.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>

#include "ExitStatus.h"
#include "RawClient.h"
#include "ReliabilitySupport.h"
#include "TestSupport.h"
#include "Testing.h"

namespace ipctest {
namespace {

// The limits these faults are held to.
constexpr int64_t GONE_LIMIT_MS = 100;
constexpr int64_t IPCQ_EXIT_LIMIT_MS = 1000;
constexpr int64_t REREGISTER_LIMIT_MS = 1000;
// A name held elsewhere is asked for again on its REMOVED, not on a timer.
constexpr int64_t FREED_NAME_LIMIT_MS = 200;

using Faults = PlatformTest;

TEST_F(Faults, ServiceKilledDuringATransaction) {
    const size_t rounds = scaled("IPC_REL_KILLS", 20, 200);
    int64_t slowest = 0;
    for (size_t round = 0; round < rounds; ++round) {
        Pipe entered;
        Forked service = startService({"doomed"}, STANDIN_DESCRIPTOR, &entered);
        sp<IBinder> doomed = lookup("doomed");
        ASSERT_TRUE(doomed != nullptr);
        auto call = std::async(std::launch::async, [&] {
            Parcel data, reply;
            ipc::status_t status = doomed->sendTransaction(HOLD, data, &reply);
            return std::make_pair(status, monotonicMs());
        });
        int64_t inHandler = 0;
        ASSERT_TRUE(entered.receive(&inHandler));
        int64_t killed = monotonicMs();
        service.kill();
        auto [status, returned] = call.get();
        EXPECT_EQ(-EPIPE, status);
        EXPECT_LT(returned - killed, GONE_LIMIT_MS) << "round " << round;
        slowest = std::max(slowest, returned - killed);
        // The dead node stays dead for this proxy.
        Parcel data, reply;
        EXPECT_EQ(-EPIPE, doomed->sendTransaction(ECHO, data, &reply));
    }
    figure("fault.service-killed", std::to_string(rounds) + " kills; caller saw -EPIPE after " +
                                       std::to_string(slowest) + " ms at most");
}

TEST_F(Faults, IpcqCallExitsWithStatus10WhenTheServiceIsKilled) {
    TempDir dir;
    Pipe entered;
    Forked service = startService({"doomed"}, STANDIN_DESCRIPTOR, &entered);
    Child ipcq({kIpcqPath, "call", "doomed", std::to_string(HOLD)},
               {{"IPCD_SOCKET", daemon_->socket()}}, dir.file("out"), dir.file("err"));
    int64_t inHandler = 0;
    ASSERT_TRUE(entered.receive(&inHandler));
    auto killed = Clock::now();
    service.kill();
    int status = ipcq.wait(std::chrono::milliseconds(IPCQ_EXIT_LIMIT_MS));
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed);
    ASSERT_NE(-1, status) << "still running after 1 s";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(EXIT_STATUS_USAGE_ERROR, WEXITSTATUS(status));
    EXPECT_EQ("ipcq: Transaction failed: service has gone\n", readFile(dir.file("err")));
    figure("fault.ipcq-call-service-killed",
           "exit 10 after " + std::to_string(took.count()) + " ms");
}

TEST_F(Faults, DaemonKilledWhileAClientWaitsForIt) {
    Daemon daemon;
    usePath(daemon.socket());  // and the default 10 s timeout
    Forked service = startService({"svc"});
    sp<ipc::ServiceManager> sm = manager();
    ASSERT_TRUE(sm != nullptr);
    ASSERT_TRUE(sm->lookupService(String16("svc")) != nullptr);

    // The daemon stops answering; a look-up waits for it; then it dies.
    ASSERT_EQ(0, kill(daemon.process().pid(), SIGSTOP));
    auto lookup = std::async(std::launch::async, [&] {
        sp<IBinder> found = sm->lookupService(String16("svc"));
        return std::make_pair(found == nullptr, monotonicMs());
    });
    std::this_thread::sleep_for(100ms);
    int64_t killed = monotonicMs();
    daemon.kill();
    auto [failed, returned] = lookup.get();
    EXPECT_TRUE(failed);
    EXPECT_LT(returned - killed, GONE_LIMIT_MS);

    // Later requests fail at once, and so does the client program.
    auto started = Clock::now();
    EXPECT_TRUE(sm->lookupService(String16("svc")) == nullptr);
    EXPECT_TRUE(sm->enumerateServices().empty());
    EXPECT_TRUE(ipc::defaultServiceManager() == nullptr);
    EXPECT_LT(elapsedMs(started), GONE_LIMIT_MS);
    for (const char* command : {"list", "check"}) {
        auto result = run({kIpcqPath, command, "svc"}, {{"IPCD_SOCKET", daemon.socket()}}, 5s);
        EXPECT_EQ(EXIT_STATUS_NO_SERVICE_MANAGER, result.exitStatus) << command;
    }
    figure("fault.ipcd-killed-mid-request",
           "waiting look-up failed after " + std::to_string(returned - killed) + " ms");
}

TEST_F(Faults, ConnectionsOutliveTheDaemonAndServicesComeBack) {
    Daemon daemon;
    usePath(daemon.socket());
    TempDir demoDir;
    Child demo = startDemo(daemon, demoDir.file("demo.log"));
    Forked first = startService({"first-a", "first-b"});
    Forked second = startService({"second"});
    std::vector<std::string> names = kDemoNames;
    names.insert(names.end(), {"first-a", "first-b", "second"});

    // Open connections to each service process.
    std::vector<sp<IBinder>> open;
    for (const char* name : {"echo", "first-a", "second"}) {
        open.push_back(lookup(name));
        ASSERT_TRUE(open.back() != nullptr) << name;
    }
    auto callAll = [&](int32_t value) {
        for (const sp<IBinder>& service : open) {
            Parcel data, reply;
            data.writeInt32(value);
            // echo answers code 1 with the bytes, as ECHO does.
            if (service->sendTransaction(ECHO, data, &reply) != OK) return false;
            if (bytesOf(data) != bytesOf(reply)) return false;
        }
        return true;
    };
    ASSERT_TRUE(callAll(1));

    const size_t restarts = scaled("IPC_REL_RESTARTS", 3, 20);
    int64_t slowest = 0;
    for (size_t restart = 0; restart < restarts; ++restart) {
        daemon.kill();
        // Service connections do not need the daemon.
        for (int32_t value = 0; value < 100; ++value) ASSERT_TRUE(callAll(value));
        daemon.start();
        auto started = Clock::now();
        // Every name is back, found through a fresh daemon connection.
        usePath(daemon.socket());
        ASSERT_TRUE(eventually(
            [&] {
                for (const std::string& name : names) {
                    if (lookup(name) == nullptr) return false;
                }
                return true;
            },
            3s));
        int64_t took = elapsedMs(started);
        EXPECT_LT(took, REREGISTER_LIMIT_MS) << "restart " << restart;
        slowest = std::max(slowest, took);
        ASSERT_TRUE(callAll(int32_t(restart)));
    }
    // New connections work too.
    for (const char* name : {"echo", "first-b", "second"}) {
        sp<IBinder> fresh = lookup(name);
        ASSERT_TRUE(fresh != nullptr) << name;
        Parcel data, reply;
        data.writeInt32(5);
        EXPECT_EQ(OK, fresh->sendTransaction(ECHO, data, &reply)) << name;
    }
    figure("fault.ipcd-restart", std::to_string(restarts) + " restarts; 8 names of 3 processes " +
                                     "back after " + std::to_string(slowest) + " ms at most");
}

TEST_F(Faults, ANameTakenDuringARestartComesBackOnceFreed) {
    // Re-registration after a restart refused with -EEXIST was never tried
    // again: 7 s after the other process had left, the name was still gone.
    // Then it was tried every 500 ms; now the name's REMOVED brings it back.
    Daemon daemon;
    usePath(daemon.socket());
    Forked service = startService({"kept", "contested"});
    // Stopped, so that another process surely takes the name first.
    ASSERT_EQ(::kill(service.pid(), SIGSTOP), 0);
    daemon.kill();
    daemon.start();
    auto thief = std::make_unique<RawClient>(daemon.socket());
    ASSERT_EQ(thief->registerName("contested", 1), OK);
    ASSERT_EQ(::kill(service.pid(), SIGCONT), 0);
    RawClient observer(daemon.socket());
    uint64_t keptNode = 0;
    uint64_t contestedNode = 0;
    ASSERT_TRUE(eventually([&] { return observer.lookup("kept", &keptNode) == OK; }));
    ASSERT_EQ(observer.lookup("contested", &contestedNode), OK);
    EXPECT_NE(contestedNode, keptNode) << "the other process holds it";

    thief.reset();
    auto freed = Clock::now();
    ASSERT_TRUE(eventually([&] {
        return observer.lookup("contested", &contestedNode) == OK && contestedNode == keptNode;
    }));
    int64_t took = elapsedMs(freed);
    EXPECT_LT(took, FREED_NAME_LIMIT_MS);
    figure("fault.name-freed-after-restart", "back after " + std::to_string(took) + " ms");
}

}  // namespace
}  // namespace ipctest
