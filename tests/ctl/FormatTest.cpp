// The texts ipcctl prints: escapes, times and the monitor's lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CtlSupport.h"
#include "Format.h"

namespace {

constexpr int64_t kTime = 1796835057123456789;  // 2026-12-09 16:50:57.123456789 UTC

// The 8 data bytes are int32 7 followed by "hi\0\0". The text line shows them as the little-endian
// words 00000007 and 00006968.
ipc::TapRecord echoRecord() {
    ipc::TapRecord record = ctltest::sampleRecord(kTime, 1234567);
    record.dataSize = 8;
    record.replySize = 4;
    record.data = {7, 0, 0, 0, 'h', 'i', 0, 0};
    record.reply = {7, 0, 0, 0};
    return record;
}

TEST(Format, EscapesKeepUtf8AndNeverPassControlBytes) {
    const struct {
        std::string in, json, shown;
    } cases[] = {
        {"echo", "\"echo\"", "echo"},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\"", "caf\xc3\xa9"},
        {"a\"b\\c", "\"a\\\"b\\\\c\"", "a\"b\\c"},
        {"\x1b[2Jx\n", "\"\\u001b[2Jx\\u000a\"", "?[2Jx?"},
        {"del\x7f", "\"del\\u007f\"", "del?"},
        // Not UTF-8: a lone continuation, a cut sequence, an overlong '/', a surrogate.
        {"\x80z", "\"\\ufffdz\"", "?z"},
        {"\xe2\x82", "\"\\ufffd\\ufffd\"", "??"},
        {"\xc0\xaf", "\"\\ufffd\\ufffd\"", "??"},
        {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\"", "???"},
        {std::string("a\0b", 3), "\"a\\u0000b\"", "a?b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(ctl::jsonString(c.in), c.json);
        EXPECT_EQ(ctl::printable(c.in), c.shown);
    }
    // Width counts characters, not bytes: "café" is 5 bytes but 4 wide.
    EXPECT_EQ(ctl::displayWidth("caf\xc3\xa9"), 4u);
}

// The byte counts come from dataSize and replySize, not from the bytes captured: query has no
// data, yet it prints "8 bytes in" next to Parcel(0 bytes). An empty service name prints "handle
// 2".
TEST(Format, MonitorLineShowsEveryFieldByName) {
    const std::string parcels =
        "Parcel(8 bytes: 00000007 00006968 '....hi..') => Parcel(4 bytes: 00000007 '....')";
    ipc::TapRecord query = echoRecord();
    query.code = 0x5F4E5446;
    query.flags = 0x11;
    query.data.clear();
    ipc::TapRecord failed = echoRecord();
    failed.status = -EPIPE;
    failed.reply.clear();
    failed.comm = "bad\x1b]0;";
    ipc::TapRecord own = echoRecord();
    // A positive status prints as "error 5", while -EPIPE prints as "service has gone".
    own.status = 5;  // a service's own status
    const struct {
        ipc::TapRecord record;
        std::string service, line;
    } cases[] = {
        {echoRecord(), "echo",
         "2026-12-09 16:50:57.123456 ipcq[4321] uid 1000 -> echo code 1 flags 0x0: OK "
         "(8 bytes in, 4 out, 1.234 ms) " +
             parcels},
        {query, "echo",
         "2026-12-09 16:50:57.123456 ipcq[4321] uid 1000 -> echo code INTERFACE_QUERY flags 0x11: "
         "OK (8 bytes in, 4 out, 1.234 ms) Parcel(0 bytes) => Parcel(4 bytes: 00000007 '....')"},
        {failed, "",
         "2026-12-09 16:50:57.123456 bad?]0;[4321] uid 1000 -> handle 2 code 1 flags 0x0: "
         "service has gone (8 bytes in, 4 out, 1.234 ms) Parcel(8 bytes: 00000007 00006968 "
         "'....hi..') => Parcel(0 bytes)"},
        {own, "echo",
         "2026-12-09 16:50:57.123456 ipcq[4321] uid 1000 -> echo code 1 flags 0x0: error 5 "
         "(8 bytes in, 4 out, 1.234 ms) " +
             parcels},
    };
    // The time and the duration are cut off, not rounded: ...123456789 ns shows as .123456, and
    // 1234567 ns shows as 1.234 ms.
    for (const auto& c : cases) EXPECT_EQ(ctl::monitorLine(c.record, c.service), c.line);

    // In JSON the data is plain hex in byte order, unlike the grouped words of the text line. A
    // code with no name gets its number as codeName.
    EXPECT_EQ(ctl::monitorJson(echoRecord(), "echo"),
              "{\"time\":\"2026-12-09 16:50:57.123456\",\"timeNs\":1796835057123456789,"
              "\"pid\":4321,\"uid\":1000,\"comm\":\"ipcq\",\"service\":\"echo\",\"handle\":2,"
              "\"code\":1,\"codeName\":\"1\",\"flags\":0,\"status\":0,\"statusName\":\"OK\","
              "\"durationNs\":1234567,\"dataSize\":8,\"replySize\":4,"
              "\"data\":\"0700000068690000\",\"reply\":\"07000000\"}");
    // The noun is singular only for a count of 1.
    EXPECT_EQ(ctl::droppedLine(1, 77), "1 message dropped (service pid 77)");
    EXPECT_EQ(ctl::droppedLine(3, 77), "3 messages dropped (service pid 77)");
    EXPECT_EQ(ctl::droppedJson(3, 77), "{\"dropped\":3,\"servicePid\":77}");
}

}  // namespace
