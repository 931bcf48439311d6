// ipcd-run: the private daemon it starts for one command, the exit status it
// passes on, signals, failures, and that it leaves no process or file behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "InstallSupport.h"
#include "TestSupport.h"

namespace {

using installtest::kIpcdRunPath;
using ipctest::Child;
using ipctest::RunResult;
using ipctest::TempDir;
using namespace std::chrono_literals;

// std::filesystem::is_empty throws if the path does not exist.
bool isEmptyDir(const std::string& path) {
    return std::filesystem::is_empty(std::filesystem::path(path));
}

// chmod afterwards sets exactly mode, whatever permissions the umask gave the new file.
void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
}

// Polls until the file exists and is not empty; its text, or "" on timeout.
std::string waitForFile(const std::string& path, std::chrono::milliseconds timeout = 5s) {
    std::string text;
    // A trailing newline is also required, so a file caught half-written by the script's echo is
    // not taken. The returned text drops that newline.
    bool written = ipctest::eventually(
        [&] { return !(text = ipctest::readFile(path)).empty() && text.back() == '\n'; }, timeout);
    return written ? text.substr(0, text.size() - 1) : "";
}

// A status of -1 and death by a signal both map to -1, so a test expecting an exit code fails in
// either case.
int exitCode(int status) {
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Runner : public ::testing::Test {
  protected:
    // Every run makes its temp dir in tmp_, which must be empty again after.
    void TearDown() override {
        // Turned off only by the test that SIGKILLs the runner.
        if (checkLeftovers_) {
            EXPECT_TRUE(isEmptyDir(tmp_.path())) << "ipcd-run left files behind";
        }
    }

    // IPCD_SOCKET and NOTIFY_SOCKET are set empty, so sockets from the caller's environment are
    // not used.
    std::map<std::string, std::string> env() const {
        return {{"PATH", installtest::programPath()},
                {"TMPDIR", tmp_.path()},
                {"IPCD_SOCKET", ""},
                {"NOTIFY_SOCKET", ""}};
    }

    // Entries in extraEnv override those from env(), for example a different PATH or TMPDIR for
    // one case.
    RunResult runner(const std::vector<std::string>& args,
                     std::map<std::string, std::string> extraEnv = {}) {
        std::vector<std::string> argv = {kIpcdRunPath};
        argv.insert(argv.end(), args.begin(), args.end());
        auto environment = env();
        for (auto& [key, value] : extraEnv) environment[key] = value;
        return ipctest::run(argv, environment);
    }

    // ipcd-run --demo running the script; announceSocket() has the script
    // write its socket's path to the file "socket".
    Child runnerWithDemo(const std::string& script) const {
        // Unlike runner(), this returns at once with the runner still going, so the test can
        // signal it.
        return Child({kIpcdRunPath, "--demo", "--", "sh", "-c", script}, env());
    }
    std::string announceSocket() const {
        // scratch_ lies outside TMPDIR, so this file never counts as a leftover in TearDown.
        return "echo \"$IPCD_SOCKET\" > '" + scratch_.file("socket") + "'; ";
    }

    TempDir tmp_;
    TempDir scratch_;  // the tests' own files, outside TMPDIR
    bool checkLeftovers_ = true;
};

TEST_F(Runner, RunsTheCommandAgainstAFreshPrivateDaemon) {
    auto result = runner(
        {"--", "sh", "-c", "echo \"$IPCD_SOCKET\"; stat -c %a \"${IPCD_SOCKET%/*}\"; ipcq list"});
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    // The socket must sit in a directory under TMPDIR whose name begins with "ipcd-run.".
    std::string prefix = tmp_.path() + "/ipcd-run.";
    ASSERT_EQ(result.out.compare(0, prefix.size(), prefix), 0) << result.out;
    std::string socket = result.out.substr(0, result.out.find('\n'));
    EXPECT_EQ(socket.substr(socket.size() - 10), "/ipcd.sock");
    // Everything after the socket's line: the directory mode, then an empty service list.
    EXPECT_EQ(result.out.substr(socket.size() + 1), "700\nFound 0 services:\n");
    EXPECT_EQ(result.err, "");
    // Once the runner has exited, no process may still name this socket.
    EXPECT_TRUE(installtest::waitUntilNoProcessWith(socket)) << "ipcd still runs";
}

TEST_F(Runner, DemoServicesAreRegisteredBeforeTheCommandStarts) {
    auto result = runner({"--demo", "--", "ipcq", "list"});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    // An exact listing as the command's first action shows that all five demo services registered
    // before it started.
    EXPECT_EQ(result.out,
              "Found 5 services:\n"
              "0\tclock: [demo.IClock]\n"
              "1\techo: [demo.IEcho]\n"
              "2\tlauncher: [demo.ILauncher]\n"
              "3\tsettings: [demo.ISettings]\n"
              "4\ttimer: []\n");
    EXPECT_EQ(result.err, "");
}

TEST_F(Runner, DemoTourRunsEndToEnd) {
    auto result = ipctest::run(
        {std::string(ipctest::kSourceDir) + "/scripts/demo.sh", installtest::kBinaryDir}, env());
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    for (const char* expected : {
             "\n$ ipcq list\nFound 5 services:\n0\tclock: [demo.IClock]\n",
             "\n$ ipcq check nosuch\nService nosuch: not found\n",
             "\n$ ipcq call settings 2 s16 greeting\nResult: Parcel(32 bytes: 0000000c 00650068 "
             "006c006c 002c006f 00770020 0072006f 0064006c 00000000 "
             "'....h.e.l.l.o.,. .w.o.r.l.d.....')\n",
             "\n$ ipcq call settings 2 s16 greeting | ipcparcel s16\nhello, world\n",
             "\n$ ipcq call timer 1\n(exit status 10)\n",
         }) {
        EXPECT_NE(result.out.find(expected), std::string::npos) << expected << "\n" << result.out;
    }
    // The timer call is the tour's only expected error line, because the timer service answers
    // with exit status 10.
    EXPECT_EQ(result.err, "ipcq: Service timer does not exist\n");
    // The clock answers with the current UTC time, so that line is matched by pattern rather than
    // literally.
    EXPECT_TRUE(std::regex_search(
        result.out,
        std::regex(
            R"(\n\$ ipcq call clock 1 \| ipcparcel s16\n\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\n)")))
        << result.out;
}

// A command killed by a signal reports 128 plus the signal number, as shells do; for example
// SIGKILL (9) gives 137.
TEST_F(Runner, ExitsWithTheCommandsStatus) {
    const struct {
        const char* script;
        int status;
    } cases[] = {
        {"exit 0", 0},
        {"exit 7", 7},
        {"exit 255", 255},
        {"kill -KILL $$", 128 + SIGKILL},
        {"kill -TERM $$", 128 + SIGTERM},
    };
    for (const auto& c : cases) {
        auto result = runner({"sh", "-c", c.script});
        EXPECT_EQ(result.exitStatus, c.status) << c.script << ": " << result.err;
    }
}

TEST_F(Runner, CommandKeepsItsOptionsInputAndOutput) {
    // The first word that is not an option starts the command, so "--demo -h" after echo reach
    // echo rather than the runner.
    auto result = runner({"echo", "--demo", "-h"});
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.out, "--demo -h\n");

    result =
        ipctest::run({"/bin/sh", "-c", "printf 'hello\\n' | \"$0\" -- cat", kIpcdRunPath}, env());
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.out, "hello\n");
}

TEST_F(Runner, StopSignalIsPassedToTheCommandAndEverythingStops) {
    const std::string trapFile = scratch_.file("trapped");
    // The script traps SIGTERM, records it and exits 3. The runner must forward the signal and
    // exit with the command's status.
    Child child = runnerWithDemo("trap 'echo TERM > \"" + trapFile + "\"; exit 3' TERM; " +
                                 announceSocket() + "while :; do sleep 0.02; done");
    std::string socket = waitForFile(scratch_.file("socket"));
    ASSERT_FALSE(socket.empty());

    kill(child.pid(), SIGTERM);
    EXPECT_EQ(exitCode(child.wait(10s)), 3);
    EXPECT_EQ(waitForFile(trapFile, 1s), "TERM");
    EXPECT_TRUE(installtest::waitUntilNoProcessWith(socket)) << "a daemon still runs";
}

TEST_F(Runner, DaemonsStopWhenTheRunnerIsKilled) {
    // The runner is SIGKILLed and cannot forward anything, so the test kills the command itself.
    // Only the daemons are expected to stop on their own.
    checkLeftovers_ = false;  // a killed runner cannot clean up
    const std::string pidFile = scratch_.file("pid");
    // exec keeps the shell's pid for sleep, so the pid written is that of the process left to
    // kill.
    Child child =
        runnerWithDemo("echo $$ > '" + pidFile + "'; " + announceSocket() + "exec sleep 30");
    std::string socket = waitForFile(scratch_.file("socket"));
    std::string commandPid = waitForFile(pidFile);
    ASSERT_FALSE(socket.empty());
    ASSERT_FALSE(commandPid.empty());

    child.stop(SIGKILL);
    kill(pid_t(std::stoi(commandPid)), SIGKILL);
    // ipcd names the socket in its arguments, ipcd-demo in its environment.
    EXPECT_TRUE(installtest::waitUntilNoProcessWith(socket)) << "ipcd outlived the runner";
    EXPECT_TRUE(installtest::waitUntilNoProcessWith("IPCD_SOCKET=" + socket))
        << "ipcd-demo outlived the runner";
}

// 127 means the command was not found and 126 that it was found but could not be run, following
// the shell's convention.
TEST_F(Runner, CommandThatCannotRunIs127Or126) {
    auto result = runner({"--", "no-such-command-for-ipcd-run"});
    EXPECT_EQ(result.exitStatus, 127);
    EXPECT_EQ(result.err,
              "ipcd-run: cannot run no-such-command-for-ipcd-run: No such file or directory\n");

    const std::string script = scratch_.file("not-executable");
    // The script has no execute bit, so exec fails with a permission error.
    writeFile(script, "#!/bin/sh\nexit 0\n", 0644);
    result = runner({script});
    EXPECT_EQ(result.exitStatus, 126);
    EXPECT_EQ(result.err, "ipcd-run: cannot run " + script + ": Permission denied\n");
}

TEST_F(Runner, BadCommandLineIsOneLineAndStartsNothing) {
    const struct {
        std::vector<std::string> args;
        const char* error;
    } cases[] = {
        {{}, "no command given (ipcd-run --help shows the usage)"},
        {{"--demo"}, "no command given (ipcd-run --help shows the usage)"},
        {{"--"}, "no command given (ipcd-run --help shows the usage)"},
        {{"--bogus", "true"}, "unknown option --bogus (ipcd-run --help shows the usage)"},
        {{"-x", "true"}, "unknown option -x (ipcd-run --help shows the usage)"},
        {{"--log"}, "--log needs a file name"},
        {{"--log=", "true"}, "--log needs a file name"},
    };
    // Each bad command line must give exit 125, exactly one stderr line and no stdout.
    for (const auto& c : cases) {
        auto result = runner(c.args);
        std::string shown = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(result.exitStatus, 125) << shown;
        EXPECT_EQ(result.err, std::string("ipcd-run: ") + c.error + "\n") << shown;
        EXPECT_EQ(result.out, "") << shown;
    }

    auto help = runner({"--help"});
    EXPECT_EQ(help.exitStatus, 0);
    EXPECT_EQ(help.out.rfind("Usage: ipcd-run [--demo] [--log FILE] [--] COMMAND [ARG]...\n", 0),
              0u);
}

TEST_F(Runner, MissingDaemonProgramIsReported) {
    // A copy outside the build tree: nothing beside it, so only PATH counts.
    TempDir emptyPath, copyDir;
    const std::string copy = copyDir.file("ipcd-run");
    // The copy has neither ipcd nor ipcd-demo beside it, and PATH is an empty dir, so nothing can
    // be found.
    std::filesystem::copy_file(kIpcdRunPath, copy);
    auto result =
        ipctest::run({copy, "true"}, {{"PATH", emptyPath.path()}, {"TMPDIR", tmp_.path()}});
    EXPECT_EQ(result.exitStatus, 125);
    EXPECT_EQ(result.err, "ipcd-run: cannot find ipcd beside ipcd-run or on PATH\n");

    // ipcd is there, ipcd-demo is not.
    result =
        ipctest::run({copy, "--demo", "true"},
                     {{"PATH", installtest::dirName(ipctest::kIpcdPath) + ":" + emptyPath.path()},
                      {"TMPDIR", tmp_.path()}});
    EXPECT_EQ(result.exitStatus, 125);
    EXPECT_EQ(result.err, "ipcd-run: cannot find ipcd-demo beside ipcd-run or on PATH\n");
}

TEST_F(Runner, BuildTreeRunnerFindsItsOwnDaemonsWithoutPath) {
    // PATH holds only system dirs: the build-tree runner must find ipcd and ipcd-demo beside
    // itself, and ipcq is given by its full path.
    auto result =
        runner({"--demo", "--", ipctest::kIpcqPath, "check", "clock"}, {{"PATH", "/usr/bin:/bin"}});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.out, "Service clock: found\n");
}

TEST_F(Runner, DaemonThatFailsToStartIsReportedWithItsLog) {
    // The runner beside a fake ipcd, as installed programs sit together.
    TempDir fakeBin;
    // The fake ipcd prints one error line and exits 1. Copied beside it, the runner picks it
    // before the build-tree ipcd on PATH.
    writeFile(fakeBin.file("ipcd"), "#!/bin/sh\necho 'ipcd: cannot bind: boom' >&2\nexit 1\n",
              0755);
    std::filesystem::copy_file(kIpcdRunPath, fakeBin.file("ipcd-run"));
    const std::string marker = scratch_.file("ran");
    auto result =
        ipctest::run({fakeBin.file("ipcd-run"), "sh", "-c", "touch \"$0\"", marker}, env());
    EXPECT_EQ(result.exitStatus, 125);
    // The runner must report the exit status, repeat the daemon's log after its own line, and
    // never start the command.
    EXPECT_EQ(result.err,
              "ipcd-run: ipcd exited before it was ready (exit status 1)\n"
              "ipcd: cannot bind: boom\n");
    EXPECT_FALSE(std::filesystem::exists(marker)) << "the command ran without a daemon";
}

TEST_F(Runner, LogOptionKeepsTheDaemonsLines) {
    const std::string log = scratch_.file("daemons.log");
    auto result = runner({"--log", log, "--demo", "true"});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    std::string text = ipctest::readFile(log);
    // The log holds the daemon's lines from start to stop, including the socket under the runner's
    // own directory.
    EXPECT_NE(text.find("ipcd: listening on " + tmp_.path() + "/ipcd-run."), std::string::npos)
        << text;
    EXPECT_NE(text.find("ipcd: registered clock"), std::string::npos) << text;
    EXPECT_NE(text.find("ipcd: stopping"), std::string::npos) << text;
}

TEST_F(Runner, SocketPathTooLongIsRefused) {
    // A 100-byte directory name, plus tmp_'s path and the runner's own directory and socket name,
    // pushes the path past 107 bytes: the most a Linux Unix-socket address holds with its
    // terminating NUL.
    const std::string longDir = tmp_.file(std::string(100, 'd'));
    ASSERT_EQ(mkdir(longDir.c_str(), 0700), 0);
    auto result = runner({"true"}, {{"TMPDIR", longDir}});
    EXPECT_EQ(result.exitStatus, 125);
    EXPECT_NE(result.err.find("ipcd-run: socket path too long (at most 107 bytes): "),
              std::string::npos)
        << result.err;
    // The runner may create nothing in a directory it refused. The directory is then removed so
    // that tmp_ is empty for TearDown.
    EXPECT_TRUE(isEmptyDir(longDir));
    rmdir(longDir.c_str());
}

}  // namespace
