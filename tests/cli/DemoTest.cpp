// ipcd-demo itself: start-up failures, stopping, and the interface token
// that every service but echo insists on (which ipcq, always sending the
// right one, cannot show).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "CliRows.h"
#include "Errors.h"
#include "IBinder.h"
#include "Parcel.h"
#include "PlatformSupport.h"
#include "ServiceManager.h"
#include "String16.h"
#include "TestSupport.h"

namespace {

// How long sendWithTokens waits for each status. If the child stops early, the test sees fewer
// statuses than cases.
constexpr int kPollMs = 5000;

TEST(Demo, ReportsAMissingDaemon) {
    ipctest::TempDir dir;
    // The socket path lies in an empty directory, so no daemon is listening on it.
    ipctest::RunResult result = ipctest::run(
        {ipctest::kDemoPath}, {{"IPCD_SOCKET", dir.file("nothing.sock")}}, clitest::kRunLimit);
    EXPECT_EQ(result.err, "ipcd-demo: no service manager\n");
    EXPECT_EQ(result.exitStatus, 1);
}

TEST(Demo, ReportsANameThatIsTaken) {
    clitest::DemoRegistry registry;
    // The registry already runs one ipcd-demo, so a second one fails when it tries to register
    // clock.
    ipctest::RunResult result =
        ipctest::run({ipctest::kDemoPath}, registry.env(), clitest::kRunLimit);
    EXPECT_EQ(result.err, "ipcd-demo: cannot register clock: name already registered\n");
    EXPECT_EQ(result.exitStatus, 1);
}

TEST(Demo, StopsOnSigtermAndSigint) {
    for (int signal : {SIGTERM, SIGINT}) {
        // A fresh daemon for each signal. After a clean exit with status 0, waitForName with false
        // waits until clock is no longer registered.
        ipctest::Daemon daemon;
        ipctest::Child demo = ipctest::startDemo(daemon);
        kill(demo.pid(), signal);
        int status = demo.wait(std::chrono::seconds(5));
        ASSERT_NE(status, -1) << "still running after signal " << signal;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        EXPECT_TRUE(ipctest::waitForName(daemon, "clock", false));
    }
}

struct TokenCase {
    const char* service;
    const char* token;
    uint32_t code;
    ipc::status_t expected;
};

// Sends each case from a forked child, so that this process never holds a
// platform connection of its own; returns the statuses in order.
std::vector<ipc::status_t> sendWithTokens(const clitest::DemoRegistry& registry,
                                          const std::vector<TokenCase>& cases) {
    ipctest::Pipe results;
    ipctest::Forked child([&]() -> int {
        // The variable must be set before defaultServiceManager() runs, so that the connection
        // goes to this registry's private daemon.
        setenv("IPCD_SOCKET", registry.env().at("IPCD_SOCKET").c_str(), 1);
        ipc::sp<ipc::ServiceManager> serviceManager = ipc::defaultServiceManager();
        for (const TokenCase& c : cases) {
            // -ENOENT is reported both when there is no service manager and when the service is
            // not found.
            ipc::status_t status = -ENOENT;
            ipc::sp<ipc::IBinder> service =
                serviceManager ? serviceManager->lookupService(ipc::String16(c.service)) : nullptr;
            if (service) {
                ipc::Parcel data, reply;
                data.writeInterfaceToken(ipc::String16(c.token));
                status = service->sendTransaction(c.code, data, &reply);
            }
            results.send(status);
        }
        return 0;
    });
    std::vector<ipc::status_t> statuses;
    int64_t status;
    // Stops after one status per case, or as soon as a wait times out, for example when the child
    // died partway through.
    while (statuses.size() < cases.size() &&
           results.receive(&status, std::chrono::milliseconds(kPollMs))) {
        statuses.push_back(ipc::status_t(status));
    }
    return statuses;
}

TEST(Demo, ServicesCheckTheInterfaceToken) {
    clitest::DemoRegistry registry;
    // A wrong token gives -EPERM. The timer's token is empty: with that token it gets past the
    // check and fails with -EBADMSG, because it has no codes.
    const std::vector<TokenCase> cases = {
        {"clock", "demo.IEcho", 2, -EPERM},
        {"clock", "demo.IClock", 2, ipc::OK},
        {"settings", "demo.IClock", 4, -EPERM},
        {"settings", "demo.ISettings", 4, ipc::OK},
        {"launcher", "", 1, -EPERM},
        {"timer", "demo.IClock", 1, -EPERM},
        // The right (empty) token, but the timer has no codes.
        {"timer", "", 1, -EBADMSG},
        // Echo answers whatever it gets.
        {"echo", "demo.IClock", 1, ipc::OK},
    };
    std::vector<ipc::status_t> statuses = sendWithTokens(registry, cases);
    ASSERT_EQ(statuses.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(statuses[i], cases[i].expected)
            << cases[i].service << " with token '" << cases[i].token << "'";
    }
}

}  // namespace
