// The ipcctl program against a real ipcd with the demo services: the
// registry as list shows it, wait woken by a registration, and monitor and
// capture of real calls, the capture read back by tshark.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "CtlSupport.h"
#include "Observer.h"
#include "TestSupport.h"

namespace {

using namespace std::chrono_literals;

const std::string kIpcctl = IPCCTL_PATH;

// A private ipcd with ipcd-demo on it, for a program that needs the
// platform's observer side.
class Live : public testing::Test {
  protected:
    void SetUp() override {
        daemon_ = std::make_unique<ipctest::Daemon>();
        setenv("IPCD_SOCKET", daemon_->socket().c_str(), 1);
        std::unique_ptr<ipc::Observer> observer;
        const ipc::status_t opened = ipc::Observer::open(&observer);
        unsetenv("IPCD_SOCKET");
        ASSERT_EQ(opened, ipc::OK);
        demo_ = ipctest::startDemo(*daemon_);
    }

    std::map<std::string, std::string> env() const {
        auto env = daemon_->env();
        env["TZ"] = "UTC";
        return env;
    }

    // Runs `ipcctl WORDS...` in the background, output to files in dir_.
    ipctest::Child start(const std::vector<std::string>& words) {
        std::vector<std::string> argv = {kIpcctl};
        argv.insert(argv.end(), words.begin(), words.end());
        return ipctest::Child(argv, env(), dir_.file("out"), dir_.file("err"));
    }

    // Calls echo until the background run's output passes the check: the
    // tap may be in place only after the first calls.
    bool callEchoUntil(const std::function<bool(const std::string&)>& written) {
        return ipctest::eventually(
            [&] {
                ipctest::run({ipctest::kIpcqPath, "call", "echo", "1", "i32", "7"}, env());
                return written(ipctest::readFile(dir_.file("out")));
            },
            10s);
    }

    std::unique_ptr<ipctest::Daemon> daemon_;
    ipctest::Child demo_;
    ipctest::TempDir dir_;
};

TEST_F(Live, ListShowsTheDemoProcess) {
    const ipctest::RunResult result = ipctest::run({kIpcctl, "list"}, env());
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    const std::string pid = std::to_string(demo_.pid());
    const std::regex header("NAME +PID +PROCESS +USER +DESCRIPTOR +REGISTERED\n");
    EXPECT_TRUE(std::regex_search(result.out, header)) << result.out;
    for (const auto& [name, descriptor] : std::vector<std::pair<std::string, std::string>>{
             {"clock", "demo.IClock"}, {"timer", "-"}}) {
        const std::regex row("\n" + name + " +" + pid + " +ipcd-demo +\\S+ +" +
                             std::regex_replace(descriptor, std::regex("\\."), "\\.") +
                             " +\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\n");
        EXPECT_TRUE(std::regex_search(result.out, row)) << name << "\n" << result.out;
    }
    EXPECT_EQ(ipctest::run({kIpcctl, "status", "echo"}, env()).out.rfind("pid:          " + pid, 0),
              0u);
    // Output that could not be written is a failure, named.
    const ipctest::RunResult full =
        ipctest::run({"/bin/sh", "-c", "exec \"$0\" list > /dev/full", kIpcctl}, env());
    EXPECT_EQ(full.exitStatus, 10);
    EXPECT_EQ(full.err, "ipcctl: write error: No space left on device\n");
}

TEST_F(Live, WaitEndsWhenTheNameRegisters) {
    ipctest::Child waiting = start({"wait", "clock", "late", "--timeout", "20"});
    ipctest::Child late = ipctest::startFixture(*daemon_, {"late", "x.ILate", "echo"}, {"late"});
    EXPECT_EQ(waiting.exitCode(10s), 0) << ipctest::readFile(dir_.file("err"));
    const ipctest::RunResult timedOut =
        ipctest::run({kIpcctl, "wait", "never", "--timeout", "0.2"}, env());
    EXPECT_EQ(timedOut.exitStatus, 1);
    EXPECT_EQ(timedOut.err, "ipcctl: wait: timed out; not registered: never\n");
}

TEST_F(Live, MonitorPrintsEachCallAndEndsOnSigterm) {
    ipctest::Child monitor = start({"monitor", "echo", "--size", "8"});
    ASSERT_TRUE(callEchoUntil([](const std::string& out) {
        return out.find(" code 1 ") != std::string::npos;
    })) << ipctest::readFile(dir_.file("err"));
    EXPECT_EQ(monitor.stop(SIGTERM), 0);
    const std::string out = ipctest::readFile(dir_.file("out"));
    const std::regex line(
        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} ipcq\[\d+\] uid \d+ -> echo code 1 flags 0x0: OK )"
        R"(\(32 bytes in, 32 out, \d+\.\d{3} ms\) Parcel\(8 bytes: 0000000a 00650064 '\.\.\.\.d\.e\.'\) )"
        R"(=> Parcel\(8 bytes: 0000000a 00650064 '\.\.\.\.d\.e\.'\)\n)");
    EXPECT_TRUE(std::regex_search(out, line)) << out;
}

TEST_F(Live, CaptureOfRealCallsReadsBackInTshark) {
    if (!ctltest::haveTshark()) GTEST_SKIP() << "no tshark";
    ipctest::Child capture = start({"capture", "echo"});
    // One ipcq call is two transactions, the descriptor query (about 240
    // bytes with the header blocks) and code 1 (about 280): past 500 bytes a
    // code 1 pair is in the file.
    ASSERT_TRUE(callEchoUntil([](const std::string& out) { return out.size() > 500; }))
        << ipctest::readFile(dir_.file("err"));
    EXPECT_EQ(capture.stop(SIGTERM), 0);
    const ipctest::RunResult result = ipctest::run({ctltest::TSHARK,
                                                    "-n",
                                                    "-2",
                                                    "-X",
                                                    std::string("lua_script:") + DISSECTOR_PATH,
                                                    "-r",
                                                    dir_.file("out"),
                                                    "-Y",
                                                    "ipcctl.code == 1",
                                                    "-T",
                                                    "fields",
                                                    "-e",
                                                    "ipcctl.kind",
                                                    "-e",
                                                    "ipcctl.service",
                                                    "-e",
                                                    "ipcctl.string16",
                                                    "-e",
                                                    "ipcctl.int32",
                                                    "-e",
                                                    "ipcctl.caller.comm"});
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.out.substr(0, 50),
              "0\techo\tdemo.IEcho\t7\tipcq\n1\techo\tdemo.IEcho\t7\tipcq\n");
}

}  // namespace
