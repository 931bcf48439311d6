// check and list against the demo services and fixture services with
// non-ASCII names and a service that cannot answer.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "CliRows.h"
#include "TestSupport.h"

namespace {

using clitest::kUsage;
using clitest::Row;

// U+00E9 and U+1F600 (a surrogate pair in UTF-16), as UTF-8.
const std::string kCafe = "caf\xc3\xa9";
const std::string kSmiley =
    "a\xf0\x9f\x98\x80"
    "b";

class Queries : public clitest::DemoSuite {
  protected:
    static void SetUpTestSuite() {
        DemoSuite::SetUpTestSuite();
        ipctest::Daemon& daemon = registry_->daemon();
        named_ = std::make_unique<ipctest::Child>(ipctest::startFixture(
            daemon, {kCafe, "d\xc3\xa9.IDesc", "echo", kSmiley, "\xc3\xbc", "echo"},
            {kCafe, kSmiley}));
        // Stopped after registering: its name resolves but nothing answers.
        stopped_ = std::make_unique<ipctest::Child>(
            ipctest::startFixture(daemon, {"stopped", "x.IStopped", "echo"}, {"stopped"}));
        kill(stopped_->pid(), SIGSTOP);
    }
    static void TearDownTestSuite() {
        stopped_.reset();
        named_.reset();
        DemoSuite::TearDownTestSuite();
    }

    // The stopped service costs one query timeout per run.
    static clitest::Env env() {
        return clitest::withEnv(DemoSuite::env(), "IPCD_TIMEOUT_MS", clitest::kShortTimeoutMs);
    }

    static inline std::unique_ptr<ipctest::Child> named_;
    static inline std::unique_ptr<ipctest::Child> stopped_;
};

TEST_F(Queries, Check) {
    const std::vector<Row> rows = {
        {{"check", "clock"}, "Service clock: found\n", "", 0},
        // Not registered is a result, not an error.
        {{"check", "nosuch"}, "Service nosuch: not found\n", "", 0},
        {{"check", "Clock"}, "Service Clock: not found\n", "", 0},
        {{"check", ""}, "Service : not found\n", "", 0},
        {{"check"}, kUsage, "ipcq: No service specified for check\n", 10},
        {{"check", "clock", "extra", "words"}, "Service clock: found\n", "", 0},
        {{"check", "-h"}, "Service -h: not found\n", "", 0},
        // Names are shown as typed, whatever the UTF-16 conversion makes of them.
        {{"check", kCafe}, "Service " + kCafe + ": found\n", "", 0},
        {{"check", kSmiley}, "Service " + kSmiley + ": found\n", "", 0},
        {{"check", "caf\xe9"}, "Service caf\xe9: not found\n", "", 0},
        // check only looks the name up; it never asks the service anything.
        {{"check", "stopped"}, "Service stopped: found\n", "", 0},
    };
    clitest::expectRows(rows, env());
}

TEST_F(Queries, ListShowsEveryServiceWithItsDescriptor) {
    // Sorted by code unit; non-ASCII units print as '?'; the timer's empty
    // descriptor and the stopped service's failed query both give [].
    const std::string expected =
        "Found 8 services:\n"
        "0\ta??b: [?]\n"
        "1\tcaf?: [d?.IDesc]\n"
        "2\tclock: [demo.IClock]\n"
        "3\techo: [demo.IEcho]\n"
        "4\tlauncher: [demo.ILauncher]\n"
        "5\tsettings: [demo.ISettings]\n"
        "6\tstopped: []\n"
        "7\ttimer: []\n";
    clitest::expectRow({{"list"}, expected, "", 0}, env());
    clitest::expectRow({{"list", "clock", "-h"}, expected, "", 0}, env());
}

TEST(QueriesEmpty, ListOfAnEmptyRegistryIsTheCountLine) {
    ipctest::Daemon daemon;
    clitest::expectRow({{"list"}, "Found 0 services:\n", "", 0}, daemon.env());
}

}  // namespace
