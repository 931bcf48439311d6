// The ipcctl routines against a stand-in daemon connection: what each
// prints for a registry, which requests it makes, and how it fails.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "CtlSupport.h"
#include "Format.h"
#include "TestSupport.h"

namespace {

using ctltest::FakeObserver;
using ctltest::owner;

constexpr int64_t kNoon = 1796817600000000000;  // 2026-12-09 12:00:00 UTC

// One table entry: the words after "ipcctl", and the exact standard output, standard error and
// exit status expected for them.
struct Row {
    std::vector<std::string> args;
    std::string out, err;
    int status;
};

// Each row gets a fresh FakeObserver from setUp, so notices consumed or registry changes made in
// one row never reach the next. The trace shows the quoted arguments of the failing row.
void expectRows(const std::function<void(FakeObserver&)>& setUp, const std::vector<Row>& rows) {
    for (const Row& row : rows) {
        std::string trace;
        for (const auto& arg : row.args) trace += " '" + arg + "'";
        SCOPED_TRACE(trace);
        FakeObserver observer;
        setUp(observer);
        const ctltest::Outcome outcome = ctltest::runCommand(observer, row.args);
        EXPECT_EQ(outcome.out, row.out);
        EXPECT_EQ(outcome.err, row.err);
        EXPECT_EQ(outcome.status, row.status);
    }
}

// Two names of this test's process (its comm is readable) and one whose
// owner ipcd cannot vouch for.
void twoProcesses(FakeObserver& observer) {
    // clock and echo have the test's own pid, so status by pid finds both of them. gone has pid 0,
    // which list prints as "-", and status shows no process details for it. Nodes 1 and 2 give 10
    // and 20 connections through owner().
    observer.registry = {owner("clock", 1, 1, getpid(), kNoon),
                         owner("echo", 1, 2, getpid(), kNoon + 1000000000LL),
                         owner("gone", 2, 1, 0, kNoon)};
}

// The user column is computed with the same ctl::userName that the command uses, so the expected
// text holds for whichever account runs the test.
std::string me() {
    return ctl::userName(getuid());
}

// Read with the same routine the command uses, so the expected PROCESS column matches whatever
// name the test binary's process has.
std::string comm() {
    return ctl::readProcessInfo(getpid()).comm;
}

TEST(Commands, ListAndStatus) {
    const std::string pid = std::to_string(getpid());
    const std::string user = me();
    const std::string uid = std::to_string(getuid());
    // Pads to at least width and never truncates: pad("echo", 5) gives "echo ", and a 7-digit pid
    // in a width of 3 stays 7 characters.
    const auto pad = [](std::string text, size_t width) {
        text.resize(std::max(width, text.size()), ' ');
        return text;
    };
    // Each column is as wide as its header or its widest cell, whichever is larger: PID 3, PROCESS
    // 7 and USER 4. NAME stays 5 because "clock" is the longest name.
    const size_t pidWidth = std::max<size_t>(3, pid.size());
    const size_t commWidth = std::max<size_t>(7, comm().size());
    const size_t userWidth = std::max<size_t>(4, user.size());
    const auto row = [&](const std::string& name, const std::string& p, const std::string& c,
                         const std::string& time) {
        // DESCRIPTOR shows "-" padded to the 10-character header, followed by the 2-space
        // separator.
        return pad(name, 5) + "  " + pad(p, pidWidth) + "  " + pad(c, commWidth) + "  " +
               pad(user, userWidth) + "  " + "-           " + time + "\n";
    };
    const std::string list = pad("NAME", 5) + "  " + pad("PID", pidWidth) + "  " +
                             pad("PROCESS", commWidth) + "  " + pad("USER", userWidth) +
                             "  DESCRIPTOR  REGISTERED\n" +
                             row("clock", pid, comm(), "2026-12-09 12:00:00") +
                             row("echo", pid, comm(), "2026-12-09 12:00:01") +
                             row("gone", "-", "-", "2026-12-09 12:00:00");
    // Only the names belonging to the queried pid are listed, in registry order; gone, with pid 0,
    // is left out.
    const std::string names =
        "names:        clock (handle 1, registered 2026-12-09 12:00:00)\n"
        "              echo (handle 2, registered 2026-12-09 12:00:01)\n";
    const ctl::ProcessInfo self = ctl::readProcessInfo(getpid());
    std::string commandLine;
    for (const auto& word : self.commandLine)
        commandLine += (commandLine.empty() ? "" : " ") + word;
    // status "echo" and status by pid give identical text, because both resolve to the same
    // process.
    const std::string status = "pid:          " + pid + "\nuser:         " + user + " (uid " + uid +
                               ")\nprocess:      " + comm() + "\nexecutable:   " + self.executable +
                               "\ncommand line: " + commandLine + "\nconnections:  10\n" + names;
    // Usage errors (a missing, extra or unknown argument) exit with 10, while a lookup that finds
    // nothing exits with 1. The ESC byte in a name is echoed back as '?'.
    expectRows(twoProcesses,
               {
                   {{"list"}, list, "", 0},
                   {{"status", "echo"}, status, "", 0},
                   {{"status", pid}, status, "", 0},
                   // ipcd cannot vouch for the pid: nothing is read of whoever has it now.
                   {{"status", "gone"},
                    "pid:          -\nuser:         " + user + " (uid " + uid +
                        ")\nprocess:      -\nexecutable:   -\ncommand line: -\nconnections:  20\n"
                        "names:        gone (handle 1, registered 2026-12-09 12:00:00)\n",
                    "",
                    0},
                   {{"status", "nosuch"}, "", "ipcctl: status: no such name: nosuch\n", 1},
                   {{"status", "999999999"},
                    "",
                    "ipcctl: status: no registered name belongs to pid 999999999\n",
                    1},
                   {{"status", "\x1b[31m"}, "", "ipcctl: status: no such name: ?[31m\n", 1},
                   {{"status"}, "", "ipcctl: status: no name or pid given\n", 10},
                   {{"status", "a", "b"}, "", "ipcctl: status: one name or pid only\n", 10},
                   {{"list", "extra"}, "", "ipcctl: list: unexpected argument extra\n", 10},
                   {{"list", "--bogus"}, "", "ipcctl: list: unknown option --bogus\n", 10},
                   {{"list", "--timeout", "1"}, "", "ipcctl: list: unknown option --timeout\n", 10},
               });

    FakeObserver observer;
    twoProcesses(observer);
    // The JSON is checked piece by piece: the opening of the first object, the gone object with a
    // null pid and an empty process, and the closing "}]". The rest carries user and machine
    // values.
    const ctltest::Outcome json = ctltest::runCommand(observer, {"list", "--json"});
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json.out.rfind(
                  "[{\"name\":\"clock\",\"pid\":" + pid + ",\"process\":\"" + comm() + "\",", 0),
              0u)
        << json.out;
    EXPECT_NE(json.out.find("{\"name\":\"gone\",\"pid\":null,\"process\":\"\","), std::string::npos)
        << json.out;
    EXPECT_EQ(json.out.substr(json.out.size() - 3), "}]\n");

    FakeObserver empty;
    // An empty registry prints an empty array, not nothing.
    EXPECT_EQ(ctltest::runCommand(empty, {"list", "--json"}).out, "[]\n");
    // With owners() failing with -EPIPE, list prints no table and reports the error text for
    // -EPIPE, with status 10.
    empty.ownersStatus = -EPIPE;
    const ctltest::Outcome failed = ctltest::runCommand(empty, {"list"});
    EXPECT_EQ(failed.err, "ipcctl: list: cannot read the registry: service has gone\n");
    EXPECT_EQ(failed.status, 10);
}

// Every case starts with only clock registered. The listed notices then add or remove names one at
// a time through nextEvent.
TEST(Commands, WaitEndsWhenEveryNameIsThereAtOnce) {
    const auto added = [](const std::string& name) {
        return ipc::NameEvent{ipc::NameEvent::Kind::Added, name, 3, 1};
    };
    const auto removed = [](const std::string& name) {
        return ipc::NameEvent{ipc::NameEvent::Kind::Removed, name, 3, 1};
    };
    struct Case {
        std::vector<std::string> args;
        std::vector<ipc::NameEvent> events;
        std::string err;
        int status;
    };
    // In the a/b case both names appear, but never together, so the wait runs until its timeout
    // and reports a as the missing name. --timeout accepts 0 to 86400 seconds, so -1 and 1e9 are
    // usage errors.
    const Case cases[] = {
        {{"wait", "clock"}, {}, "", 0},
        {{"wait", "clock", "late"}, {added("other"), added("late")}, "", 0},
        // Gone again before the other one came: still waited for.
        {{"wait", "a", "b", "--timeout", "0.2"},
         {added("a"), removed("a"), added("b")},
         "ipcctl: wait: timed out; not registered: a\n",
         1},
        {{"wait", "--timeout=0", "late"}, {}, "ipcctl: wait: timed out; not registered: late\n", 1},
        {{"wait"}, {}, "ipcctl: wait: no name given\n", 10},
        {{"wait", "x", "--timeout", "-1"},
         {},
         "ipcctl: wait: --timeout takes seconds from 0 to 86400, not '-1'\n",
         10},
        {{"wait", "x", "--timeout", "1e9"},
         {},
         "ipcctl: wait: --timeout takes seconds from 0 to 86400, not '1e9'\n",
         10},
        {{"wait", "x", "--timeout"}, {}, "ipcctl: wait: --timeout needs a value\n", 10},
        // After "--" a word that starts with '-' is a name.
        {{"wait", "--", "-h"}, {added("-h")}, "", 0},
    };
    // More names than ipcd takes single watches for: every name is watched.
    std::vector<std::string> many = {"wait"};
    // 65 is one more than the 64 single-name watches FakeObserver::watch accepts, so the last
    // watch returns -ENOSPC and every name still has to be found.
    for (int i = 0; i < 65; ++i) many.push_back("n" + std::to_string(i));
    std::vector<ipc::NameEvent> manyAdded;
    for (size_t i = 1; i < many.size(); ++i) manyAdded.push_back(added(many[i]));

    std::vector<Case> all(std::begin(cases), std::end(cases));
    all.push_back({many, manyAdded, "", 0});
    for (const auto& c : all) {
        // The trace shows the first argument after the command word, or "wait" when there is none.
        SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : "wait");
        FakeObserver observer;
        observer.registry = {owner("clock", 1, 1, getpid(), kNoon)};
        for (const auto& event : c.events) {
            observer.events.push_back(event);
            // Every event's name gets an owner so that nextEvent's addedOwners.at never throws;
            // Removed notices leave the entry unused.
            observer.addedOwners[event.name] = owner(event.name, 3, 1, 1, kNoon);
        }
        const ctltest::Outcome outcome = ctltest::runCommand(observer, c.args);
        // wait prints nothing on standard output in any case: the result shows only in standard
        // error and the exit status.
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, c.err);
        EXPECT_EQ(outcome.status, c.status);
    }
}

// Records reach the monitor through real sockets; the platform decodes them.
class Monitor : public testing::Test {
  protected:
    // A record with a 4-byte data parcel holding int32 1, no reply and a 2 ms duration. Its handle
    // decides which name the monitor shows for it.
    static ipc::TapRecord record(uint32_t handle, uint32_t code, uint32_t dropped = 0) {
        ipc::TapRecord r = ctltest::sampleRecord(kNoon, 2000000);
        r.handle = handle;
        r.code = code;
        r.dropped = dropped;
        r.dataSize = 4;
        r.data = {1, 0, 0, 0};
        return r;
    }
};

// Nodes group names by process: node 1 holds clock, echo and sensor, plain on node 2 is not
// tappable, late arrives later on node 3, and other on node 4 is never asked for.
TEST_F(Monitor, TapsWantedNamesNowAndAsTheyRegister) {
    FakeObserver observer;
    // sensor shares a process with clock and echo: its calls are not shown.
    observer.registry = {owner("clock", 1, 1, 10, kNoon), owner("echo", 1, 2, 10, kNoon),
                         owner("sensor", 1, 3, 10, kNoon), owner("plain", 2, 1, 20, kNoon, false),
                         owner("other", 4, 1, 40, kNoon)};
    // The handle 3 record belongs to sensor and is not printed. The clock record carries 3 dropped
    // messages, and that line is printed before the record itself.
    observer.tapRecords[1] = {ctltest::encodeRecord(record(2, 7)),
                              ctltest::encodeRecord(record(3, 5)),
                              ctltest::encodeRecord(record(1, 0x5F4E5446, 3))};
    observer.tapRecords[3] = {ctltest::encodeRecord(record(1, 9))};
    // This record belongs to other, which was not named, so it never appears in the output.
    observer.tapRecords[4] = {ctltest::encodeRecord(record(1, 1))};
    observer.events = {{ipc::NameEvent::Kind::Added, "late", 3, 1}};
    observer.addedOwners["late"] = owner("late", 3, 1, 30, kNoon);

    // stop makes monitor end after reading what is already waiting, instead of waiting for more.
    const ctltest::Outcome outcome =
        ctltest::runCommand(observer, {"monitor", "clock", "echo", "plain", "late", "--size", "8"},
                            /*stop=*/true);
    // Identical for every record, because all of them come from record(): 4 bytes in, no reply, 2
    // ms.
    const std::string tail =
        " (4 bytes in, 0 out, 2.000 ms) Parcel(4 bytes: 00000001 '....') => "
        "Parcel(0 bytes)\n";
    EXPECT_EQ(outcome.out,
              "2026-12-09 12:00:00.000000 ipcq[4321] uid 1000 -> echo code 7 flags 0x0: OK" + tail +
                  "3 messages dropped (service pid 10)\n"
                  "2026-12-09 12:00:00.000000 ipcq[4321] uid 1000 -> clock code INTERFACE_QUERY "
                  "flags 0x0: OK" +
                  tail +
                  "2026-12-09 12:00:00.000000 ipcq[4321] uid 1000 -> late code 9 flags 0x0: OK" +
                  tail);
    // The untappable name is reported on standard error, but the run still exits with 0.
    EXPECT_EQ(outcome.err, "ipcctl: monitor: plain (pid 20): its library takes no taps\n");
    EXPECT_EQ(outcome.status, 0);
}

TEST_F(Monitor, RefusalsAndJson) {
    FakeObserver observer;
    observer.registry = {owner("clock", 1, 1, 10, kNoon)};
    observer.tapStatus[1] = -EPERM;
    // A tap refused with -EPERM ends the run with status 10 and the hint about --allow-monitor.
    ctltest::Outcome outcome = ctltest::runCommand(observer, {"monitor"}, true);
    EXPECT_EQ(outcome.err,
              "ipcctl: monitor: permission denied (ask the ipcd administrator for "
              "--allow-monitor)\n");
    EXPECT_EQ(outcome.status, 10);

    // The same observer is reused with the tap allowed. In JSON the dropped count comes as an
    // object of its own before the record.
    observer.tapStatus[1] = ipc::OK;
    observer.tapRecords[1] = {ctltest::encodeRecord(record(1, 7, 1))};
    outcome = ctltest::runCommand(observer, {"monitor", "--json"}, true);
    EXPECT_EQ(outcome.out.rfind(
                  "{\"dropped\":1,\"servicePid\":10}\n{\"time\":\"2026-12-09 12:00:00.000000\"", 0),
              0u)
        << outcome.out;
    EXPECT_NE(outcome.out.find(",\"service\":\"clock\","), std::string::npos);

    // A daemon that goes away ends the run with one line.
    observer.afterEvents = -EPIPE;
    // Without stop, monitor keeps asking for notices. The list is empty, so nextEvent returns
    // -EPIPE and the run ends with status 10.
    outcome = ctltest::runCommand(observer, {"monitor"});
    EXPECT_EQ(outcome.err, "ipcctl: monitor: lost the daemon: service has gone\n");
    EXPECT_EQ(outcome.status, 10);
}

TEST(Commands, MonitorEndsAtOnceWhenItsReaderHasGone) {
    // Nothing to print, so no write would fail: the closed pipe itself ends it.
    FakeObserver observer;
    // With no names registered, there is no record to print. The run ends with status 0 and no
    // message, because standard output has no reader.
    const ctltest::Outcome outcome =
        ctltest::runCommand(observer, {"monitor", "nosuch"}, false, ctltest::Stdout::ClosedPipe);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.status, 0);
}

// The Removed notice takes echo out of the registry, but its record is still attributed to echo.
TEST_F(Monitor, RemovedNameStillNamesItsLastCalls) {
    FakeObserver observer;
    observer.registry = {owner("echo", 1, 2, 10, kNoon)};
    observer.tapRecords[1] = {ctltest::encodeRecord(record(2, 7))};
    // Freed before its record is read.
    observer.events = {{ipc::NameEvent::Kind::Removed, "echo", 1, 2}};
    const ctltest::Outcome outcome = ctltest::runCommand(observer, {"monitor"}, true);
    EXPECT_NE(outcome.out.find(" -> echo code 7 "), std::string::npos) << outcome.out;
}

TEST_F(Monitor, AMalformedOrOversizedRecordClosesItsTapWithOneLine) {
    ipc::TapRecord oversized = record(2, 8);
    oversized.dataSize = 64;
    oversized.data.assign(64, 1);  // more than the --size 8 asked for
    // Two bad inputs: eight arbitrary bytes, and a record whose data is 64 bytes while --size is
    // 8.
    const std::vector<std::vector<uint8_t>> bad = {{1, 2, 3, 4, 5, 6, 7, 8},
                                                   ctltest::encodeRecord(oversized)};
    for (const auto& bytes : bad) {
        FakeObserver observer;
        observer.registry = {owner("echo", 1, 2, 10, kNoon)};
        observer.tapRecords[1] = {ctltest::encodeRecord(record(2, 7)), bytes,
                                  ctltest::encodeRecord(record(2, 9))};
        // In both cases the record before the bad one is printed and the one after is not: the tap
        // is closed and the run exits with 10.
        const ctltest::Outcome outcome =
            ctltest::runCommand(observer, {"monitor", "--size", "8"}, true);
        EXPECT_NE(outcome.out.find(" -> echo code 7 "), std::string::npos) << outcome.out;
        EXPECT_EQ(outcome.out.find(" code 9 "), std::string::npos) << outcome.out;
        EXPECT_EQ(outcome.err, "ipcctl: monitor: pid 10: tap closed: malformed message\n");
        EXPECT_EQ(outcome.status, 10);
    }
}

TEST(Commands, CaptureRefusesATerminalAndBadSizes) {
    FakeObserver observer;
    // capture refuses to write to a terminal and exits with 10.
    ctltest::Outcome outcome =
        ctltest::runCommand(observer, {"capture"}, true, ctltest::Stdout::Terminal);
    EXPECT_EQ(outcome.err,
              "ipcctl: capture: standard output is a terminal; redirect it to a file or a pipe\n");
    EXPECT_EQ(outcome.status, 10);
    // --size accepts 0 to 16384 bytes. One past the top, a negative value, a non-number and an
    // empty word are all usage errors.
    for (const char* size : {"16385", "-1", "x", ""}) {
        outcome = ctltest::runCommand(observer, {"monitor", "--size", size});
        EXPECT_EQ(outcome.err, std::string("ipcctl: monitor: --size takes bytes from 0 to 16384, "
                                           "not '") +
                                   size + "'\n");
        EXPECT_EQ(outcome.status, 10);
    }
}

}  // namespace
