// The capture file as Wireshark reads it with the dissector: every field
// decoded, parcels split into int32s and String16s, replies linked to calls.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "CtlSupport.h"
#include "TestSupport.h"

namespace {

constexpr int64_t kTime = 1796817600000000000;  // 2026-12-09 12:00:00 UTC

// A call with an interface token and an int32, its reply a String16; a call
// that failed, after 2 dropped records; a query of a name cut in the record.
std::vector<ipc::TapRecord> records() {
    ipc::TapRecord call = ctltest::sampleRecord(kTime, 1500000);
    // String16 "demo.IEcho" (10 units), then int32 -7.
    call.data = {10, 0, 0, 0};
    for (char c : std::string("demo.IEcho")) call.data.insert(call.data.end(), {uint8_t(c), 0});
    call.data.insert(call.data.end(), {0, 0, 0, 0, 0xF9, 0xFF, 0xFF, 0xFF});
    call.dataSize = static_cast<uint32_t>(call.data.size());
    call.reply = {2, 0, 0, 0, 'h', 0, 'i', 0, 0, 0, 0, 0};
    call.replySize = static_cast<uint32_t>(call.reply.size());
    ipc::TapRecord failed = call;
    failed.timeNs = kTime + 5000000;
    failed.code = 0x5F4E5446;
    failed.status = -EPIPE;
    failed.dropped = 2;
    failed.data.clear();
    failed.dataSize = 0;
    failed.reply.clear();
    failed.replySize = 0;
    return {call, failed};
}

TEST(Capture, TsharkDecodesEveryFieldWithTheDissector) {
    if (!ctltest::haveTshark()) GTEST_SKIP() << "no tshark";
    ipctest::TempDir dir;
    const std::string file = dir.file("capture.pcapng");
    const std::vector<ipc::TapRecord> transactions = records();
    // Through the command: the records come over a tap.
    ctltest::FakeObserver observer;
    observer.registry = {ctltest::owner("echo", 1, 2, 10, kTime)};
    for (const auto& record : transactions) {
        observer.tapRecords[1].push_back(ctltest::encodeRecord(record));
    }
    const ctltest::Outcome outcome = ctltest::runCommand(observer, {"capture"}, true);
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    std::ofstream(file, std::ios::binary) << outcome.out;

    const std::vector<std::string> fields = {
        "frame.time_epoch",   "ipcctl.kind",       "ipcctl.transaction", "ipcctl.service",
        "ipcctl.code",        "ipcctl.status",     "ipcctl.caller.pid",  "ipcctl.caller.comm",
        "ipcctl.handle",      "ipcctl.dropped",    "ipcctl.int32",       "ipcctl.string16",
        "ipcctl.response_in", "ipcctl.request_in", "ipcctl.time",
    };
    // Two passes, so a call points forward to its reply.
    std::vector<std::string> argv = {ctltest::TSHARK,
                                     "-n",
                                     "-2",
                                     "-X",
                                     std::string("lua_script:") + DISSECTOR_PATH,
                                     "-r",
                                     file,
                                     "-T",
                                     "fields",
                                     "-E",
                                     "separator=|"};
    for (const auto& field : fields) argv.insert(argv.end(), {"-e", field});
    // tshark warns on stderr when run as root: only its output counts.
    const ipctest::RunResult result = ipctest::run(argv, {{"TZ", "UTC"}});
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.out,
              "1796817600.000000000|0|1|echo|1|0|4321|ipcq|2|0|-7|demo.IEcho|2||\n"
              "1796817600.001500000|1|1|echo|1|0|4321|ipcq|2|0||hi||1|0.001500000\n"
              "1796817600.005000000|0|2|echo|1598968902|-32|4321|ipcq|2|2|||4||\n"
              "1796817600.006500000|1|2|echo|1598968902|-32|4321|ipcq|2|0||||3|0.001500000\n");
}

}  // namespace
