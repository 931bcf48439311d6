// Every program that prints results, with a standard output that cannot be
// written: one line on standard error and the program's error status, never
// success; a closed pipe ends the program quietly, as SIGPIPE does.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "CliRows.h"
#include "TestSupport.h"

namespace {

struct Case {
    std::string path;
    std::vector<std::string> args;
    std::string input;  // standard input; /dev/null when empty
    int failStatus;
};

std::string nameOf(const std::string& path) {
    return path.substr(path.rfind('/') + 1);
}

// Runs the case through the shell: prelude, then the program with its
// standard output redirected.
ipctest::RunResult runRedirected(const Case& program, const std::string& prelude,
                                 const std::string& redirection, clitest::Env env) {
    env["IPC_INPUT"] = program.input;
    const std::string input = program.input.empty() ? "</dev/null " : "";
    const std::string feed = program.input.empty() ? "" : "printf '%s\\n' \"$IPC_INPUT\" | ";
    std::vector<std::string> argv = {
        "/bin/sh", "-c", prelude + feed + "\"$0\" \"$@\" " + input + redirection, program.path};
    argv.insert(argv.end(), program.args.begin(), program.args.end());
    return ipctest::run(argv, env, clitest::kRunLimit);
}

class WriteErrors : public clitest::DemoSuite {
  protected:
    // Each program's paths that print: usage, version, results.
    const std::vector<Case> cases_ = {
        {ipctest::kIpcqPath, {"-h"}, "", 10},
        {ipctest::kIpcqPath, {"list"}, "", 10},
        {ipctest::kIpcqPath, {"check", "clock"}, "", 10},
        {ipctest::kIpcqPath, {"call", "clock", "1"}, "", 10},
        {IPCPARCEL_PATH, {"i32"}, "Parcel(4 bytes: 00000007 '....')", 1},
        {IPCPARCEL_PATH, {"--help"}, "", 1},
        {ipctest::kIpcdPath, {"--version"}, "", 1},
        {ipctest::kDemoPath, {"--help"}, "", 1},
        {IPCD_RUN_PATH, {"--version"}, "", 125},
    };
};

TEST_F(WriteErrors, OutputThatCannotBeWrittenIsNotPassedOffAsSuccess) {
    const struct {
        std::string redirection;
        std::string reason;
    } sinks[] = {
        {">/dev/full", "No space left on device"},
        // Closed: the daemon's socket must not take its number either.
        {">&-", "Bad file descriptor"},
    };
    for (const Case& program : cases_) {
        for (const auto& sink : sinks) {
            SCOPED_TRACE(nameOf(program.path) + " " + program.args[0] + " " + sink.redirection);
            ipctest::RunResult result = runRedirected(program, "", sink.redirection, env());
            EXPECT_EQ(result.err, nameOf(program.path) + ": write error: " + sink.reason + "\n");
            EXPECT_EQ(result.exitStatus, program.failStatus);
        }
    }
}

TEST_F(WriteErrors, AClosedPipeEndsTheProgramQuietly) {
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);  // inherited: the shell hands it on as stdout
    close(pipeFds[0]);
    const std::string redirection = ">&" + std::to_string(pipeFds[1]);
    for (const Case& program : cases_) {
        SCOPED_TRACE(nameOf(program.path) + " " + program.args[0]);
        // Killed by SIGPIPE, as the shell reports; with SIGPIPE ignored, the
        // error status.
        ipctest::RunResult killed = runRedirected(program, "", redirection, env());
        EXPECT_EQ(killed.err, "");
        EXPECT_EQ(killed.exitStatus, 128 + SIGPIPE);
        ipctest::RunResult ignored = runRedirected(program, "trap '' PIPE; ", redirection, env());
        EXPECT_EQ(ignored.err, "");
        EXPECT_EQ(ignored.exitStatus, program.failStatus);
    }
    close(pipeFds[1]);
}

// Started with standard descriptors closed, a program's first socket or file
// would take their numbers and its messages: the daemon would drop the
// connection they corrupt, a log would hold them.
TEST_F(WriteErrors, MessagesDoNotLandInAFileOrSocketThatTookAClosedDescriptor) {
    ipctest::TempDir dir;
    const std::string runLog = dir.file("run.log"), daemonLog = registry_->daemon().logPath();
    const std::tuple<Case, std::string, std::string, std::string> cases[] = {
        {{ipctest::kIpcqPath, {"call", "nosuch", "1"}, "", 10}, "2>&-", daemonLog, "dropped"},
        // The demo's names are taken: it reports that and exits.
        {{ipctest::kDemoPath, {}, "", 1}, "2>&-", daemonLog, "dropped"},
        {{IPCD_RUN_PATH, {"--log", runLog, "--", "/none"}, "", 127},
         ">&- 2>&-",
         runLog,
         "ipcd-run:"},
    };
    for (const auto& [program, redirection, sink, stray] : cases) {
        SCOPED_TRACE(nameOf(program.path) + " " + redirection);
        const size_t earlier = ipctest::readFile(sink).size();
        EXPECT_EQ(runRedirected(program, "", redirection, env()).exitStatus, program.failStatus);
        // The stray text would follow within moments of the exit.
        EXPECT_FALSE(ipctest::eventually(
            [&, &sink = sink, &stray = stray] {
                return ipctest::readFile(sink).find(stray, earlier) != std::string::npos;
            },
            std::chrono::milliseconds(300)));
    }
}

}  // namespace
