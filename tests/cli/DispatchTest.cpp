// Options, command words and the missing service manager.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "CliRows.h"
#include "TestSupport.h"

namespace {

using clitest::kUsage;
using clitest::Row;

const std::string kEmptyList = "Found 0 services:\n";

std::string invalidOption(char option) {
    // getopt's own complaint, which names the program as it was started.
    return std::string(ipctest::kIpcqPath) + ": invalid option -- '" + option + "'\n";
}

TEST(Dispatch, OptionsAndCommandWords) {
    ipctest::Daemon daemon;
    const std::vector<Row> rows = {
        // The usage text on request is a result, not an error.
        {{}, kUsage, "", 0},
        {{"-h"}, kUsage, "", 0},
        {{"-?"}, kUsage, "", 0},
        {{"-x"}, kUsage, invalidOption('x'), 0},
        {{"-hx"}, kUsage, invalidOption('x'), 0},
        // Any option stops the command from running.
        {{"-h", "list"}, kUsage, "", 0},
        {{"-x", "list"}, kUsage, invalidOption('x'), 0},
        {{"-h", "bogus"}, kUsage, "", 0},
        // Options end at the command word: the -h after it is not seen.
        {{"list", "-h"}, kEmptyList, "", 0},
        {{"list", "extra", "words"}, kEmptyList, "", 0},
        // "--" is consumed and ends the options.
        {{"--", "list"}, kEmptyList, "", 0},
        {{"--"}, kUsage, "", 0},
        {{"--", "-h"}, kUsage, "ipcq: Unknown command -h\n", 10},
        {{"-"}, kUsage, "ipcq: Unknown command -\n", 10},
        // Command words match exactly and are named as typed.
        {{"LIST"}, kUsage, "ipcq: Unknown command LIST\n", 10},
        {{"Check", "clock"}, kUsage, "ipcq: Unknown command Check\n", 10},
        {{"calls"}, kUsage, "ipcq: Unknown command calls\n", 10},
        {{""}, kUsage, "ipcq: Unknown command \n", 10},
        {{"h\xc3\xa9"}, kUsage, "ipcq: Unknown command h\xc3\xa9\n", 10},
    };
    clitest::expectRows(rows, daemon.env());
}

TEST(Dispatch, NoServiceManagerEndsEveryRunWithStatus20) {
    ipctest::TempDir dir;
    const std::string noDaemon = "ipcq: Unable to get default service manager!\n";
    // Options are not even parsed: getopt's complaint must not appear either.
    const std::vector<Row> rows = {
        {{}, "", noDaemon, 20},
        {{"-h"}, "", noDaemon, 20},
        {{"-x"}, "", noDaemon, 20},
        {{"list"}, "", noDaemon, 20},
        {{"check", "clock"}, "", noDaemon, 20},
        {{"call", "clock", "1"}, "", noDaemon, 20},
        {{"bogus"}, "", noDaemon, 20},
    };
    // Nothing at the path at all.
    clitest::expectRows(rows, {{"IPCD_SOCKET", dir.file("nothing.sock")}});

    // A socket file that nobody listens on any more: SIGKILL leaves it behind.
    ipctest::Daemon daemon;
    clitest::expectRow({{"list"}, kEmptyList, "", 0}, daemon.env());
    daemon.process().stop(SIGKILL);
    clitest::expectRow({{"-h"}, "", noDaemon, 20}, daemon.env());
}

TEST(Dispatch, ErrorLineComesBeforeTheUsageText) {
    ipctest::Daemon daemon;
    // One pipe for both streams shows the order in which they were written.
    ipctest::RunResult result =
        ipctest::run({"/bin/sh", "-c", std::string("exec \"$0\" LIST 2>&1"), ipctest::kIpcqPath},
                     daemon.env(), clitest::kRunLimit);
    EXPECT_EQ(result.out, "ipcq: Unknown command LIST\n" + kUsage);
    EXPECT_EQ(result.exitStatus, 10);
}

}  // namespace
