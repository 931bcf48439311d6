// call: the data parcel seen byte for byte through echoing services, the
// argument errors that send nothing, and every way a transaction fails.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "CliRows.h"
#include "TestSupport.h"

namespace {

using clitest::kUsage;
using clitest::resultLine;
using clitest::Row;

// Fixture services that all use the one-letter descriptor "t", so that the
// token is two short words: 00000001 00000074.
class Call : public clitest::DemoSuite {
  protected:
    // The base suite's registry is started first, because the fixture registers on its daemon.
    // dir_ must exist before the fixture starts, since countPath() is evaluated in the fixture's
    // arguments. Each triple gives a name, its descriptor and how it behaves. "empty" gets an
    // empty descriptor on purpose.
    static void SetUpTestSuite() {
        DemoSuite::SetUpTestSuite();
        dir_ = std::make_unique<ipctest::TempDir>();
        fixture_ = std::make_unique<ipctest::Child>(ipctest::startFixture(
            registry_->daemon(), {"e",      "t", "echo",
                                  "c",      "t", "code",
                                  "n",      "t", "count=" + countPath(),
                                  "empty",  "",  "echo",
                                  "g",      "t", "garbage",
                                  "f22",    "t", "fail=-22",
                                  "f1234",  "t", "fail=-1234",
                                  "f12345", "t", "fail=-12345",
                                  "fmin",   "t", "fail=-2147483648",
                                  "fmax",   "t", "fail=2147483647"},
            {"e", "c", "n", "empty", "g", "f22", "f1234", "f12345", "fmin", "fmax"}));
    }
    // Tears down in the reverse order of set-up: the fixture stops before its count file's
    // directory is removed, and both go before the registry's daemon.
    static void TearDownTestSuite() {
        fixture_.reset();
        dir_.reset();
        DemoSuite::TearDownTestSuite();
    }

    // The file the counting service "n" writes its count to.
    static std::string countPath() { return dir_->file("count"); }
    // How many transactions the counting service "n" has handled.
    static std::string count() { return ipctest::readFile(countPath()); }

    // Static, so all tests in the suite share one fixture process and one directory for its whole
    // run.
    static inline std::unique_ptr<ipctest::TempDir> dir_;
    static inline std::unique_ptr<ipctest::Child> fixture_;
};

// Every failure exits with status 10. Usage text is printed only when a word is missing. A name
// that is registered without a descriptor ("empty", and the demo timer) is reported just like one
// that is not registered. The UTF-8 name is echoed back byte for byte.
TEST_F(Call, MissingWordsAndServicesThatCannotBeCalled) {
    const std::vector<Row> rows = {
        {{"call"}, kUsage, "ipcq: No service specified for call\n", 10},
        {{"call", "e"}, kUsage, "ipcq: No code specified for call\n", 10},
        {{"call", "nosuch"}, kUsage, "ipcq: No code specified for call\n", 10},
        // Not registered, or without a descriptor: no usage text.
        {{"call", "nosuch", "1"}, "", "ipcq: Service nosuch does not exist\n", 10},
        {{"call", "nosuch", "1", "bogus"}, "", "ipcq: Service nosuch does not exist\n", 10},
        {{"call", "timer", "1"}, "", "ipcq: Service timer does not exist\n", 10},
        {{"call", "empty", "1", "i32", "5"}, "", "ipcq: Service empty does not exist\n", 10},
        {{"call", "caf\xc3\xa9", "1"}, "", "ipcq: Service caf\xc3\xa9 does not exist\n", 10},
    };
    // Each row is a separate run of ipcq against the shared registry.
    clitest::expectRows(rows, env());
}

// Every data parcel starts with the token: 00000001 (one unit), then 't' with its terminator,
// 00000074. A worked example: "s16 hi" adds the length 00000002, then 'h' and 'i' packed low unit
// first as 00690068, then the terminator padded to a word, 00000000. "null" adds two zero words.
// That is why the third row is 8 bytes longer than the second.
TEST_F(Call, ArgumentWordsAreWrittenInOrder) {
    const std::vector<Row> rows = {
        {{"call", "e", "1"}, resultLine("Parcel(8 bytes: 00000001 00000074 '....t...')"), "", 0},
        {{"call", "e", "1", "i32", "7", "s16", "hi"},
         resultLine("Parcel(24 bytes: 00000001 00000074 00000007 00000002 00690068 00000000 "
                    "'....t...........h.i.....')"),
         "",
         0},
        {{"call", "e", "5", "i32", "-1", "s16", "hi", "null"},
         resultLine("Parcel(32 bytes: 00000001 00000074 ffffffff 00000002 00690068 00000000 "
                    "00000000 00000000 '....t...........h.i.............')"),
         "",
         0},
        {{"call", "e", "1", "null", "null"},
         resultLine("Parcel(24 bytes: 00000001 00000074 00000000 00000000 00000000 00000000 "
                    "'....t...................')"),
         "",
         0},
        {{"call", "e", "1", "s16", "a b", "i32", "3", "null", "s16", "-"},
         resultLine("Parcel(40 bytes: 00000001 00000074 00000003 00200061 00000062 00000003 "
                    "00000000 00000000 00000001 0000002d '....t.......a. .b..................."
                    "-...')"),
         "",
         0},
        // A value is taken as it stands, even when it looks like a word.
        {{"call", "e", "1", "s16", "i32"},
         resultLine("Parcel(20 bytes: 00000001 00000074 00000003 00330069 00000032 "
                    "'....t.......i.3.2...')"),
         "",
         0},
    };
    clitest::expectRows(rows, env());
}

// Only 0x2a among these values has a printable low byte, and the text part of the dump shows the
// word low byte first. Integers are read like atoi: leading blanks and a sign are accepted, and
// trailing junk stops the number ("12abc" gives 12). "0x10", "abc" and "" all give 0.
TEST_F(Call, IntegersAreReadLikeAtoi) {
    auto row = [](const std::string& value, const std::string& word) {
        return Row{{"call", "e", "1", "i32", value},
                   resultLine("Parcel(12 bytes: 00000001 00000074 " + word + " '....t..." +
                              (word == "0000002a" ? "*" : ".") + "...')"),
                   "",
                   0};
    };
    const std::vector<Row> rows = {
        row("  42", "0000002a"),       row("+5", "00000005"),    row("-2147483648", "80000000"),
        row("2147483647", "7fffffff"), row("12abc", "0000000c"), row("abc", "00000000"),
        row("0x10", "00000000"),       row("", "00000000"),      row("-0", "00000000"),
    };
    clitest::expectRows(rows, env());
}

// The length word counts UTF-16 units, not bytes or code points. "héllo" is 5 units plus a
// terminator, 12 bytes. "a" followed by U+1F600 is 3 units: 0061, then d83d, then de00. An empty
// string still carries its terminator word, for 16 bytes in all.
TEST_F(Call, StringsAreWrittenAsUtf16) {
    const std::vector<Row> rows = {
        {{"call", "e", "1", "s16", ""},
         resultLine("Parcel(16 bytes: 00000001 00000074 00000000 00000000 '....t...........')"),
         "",
         0},
        {{"call", "e", "1", "s16", "h\xc3\xa9llo"},
         resultLine("Parcel(24 bytes: 00000001 00000074 00000005 00e90068 006c006c 0000006f "
                    "'....t.......h...l.l.o...')"),
         "",
         0},
        // U+1F600 becomes a surrogate pair.
        {{"call", "e", "1", "s16", "a\xf0\x9f\x98\x80"},
         resultLine("Parcel(20 bytes: 00000001 00000074 00000003 d83d0061 0000de00 "
                    "'....t.......a.=.....')"),
         "",
         0},
        // Invalid UTF-8 becomes U+FFFD.
        {{"call", "e", "1", "s16", "\xff"},
         resultLine("Parcel(16 bytes: 00000001 00000074 00000001 0000fffd '....t...........')"),
         "",
         0},
    };
    clitest::expectRows(rows, env());
}

// The echoed code is the first word of the reply, so a code is read the same way as an i32 value:
// "-1" gives ffffffff and "7x" gives 7.
TEST_F(Call, CodeIsReadLikeAtoi) {
    // The "code" service answers with the code it received, then the data.
    auto row = [](const std::string& code, const std::string& word) {
        return Row{{"call", "c", code},
                   resultLine("Parcel(12 bytes: " + word + " 00000001 00000074 '........t...')"),
                   "",
                   0};
    };
    const std::vector<Row> rows = {
        row("abc", "00000000"), row("  12", "0000000c"), row("-1", "ffffffff"),
        row("7x", "00000007"),  row("+3", "00000003"),
    };
    clitest::expectRows(rows, env());
}

// The demo echo service returns exactly what it was sent. The reply's first 28 bytes are therefore
// the token ipcq sent: length 0000000a (10 units), those units, and a padded terminator. This
// shows ipcq puts the service's own descriptor in the token.
TEST_F(Call, DemoEcho) {
    const std::vector<Row> rows = {
        {{"call", "echo", "1"},
         resultLine("Parcel(28 bytes: 0000000a 00650064 006f006d 0049002e 00630045 006f0068 "
                    "00000000 '....d.e.m.o...I.E.c.h.o.....')"),
         "",
         0},
        {{"call", "echo", "99", "i32", "7", "s16", "hi"},
         resultLine("Parcel(44 bytes: 0000000a 00650064 006f006d 0049002e 00630045 006f0068 "
                    "00000000 00000007 00000002 00690068 00000000 '....d.e.m.o...I.E.c.h.o...."
                    ".........h.i.....')"),
         "",
         0},
        // The descriptor query code is answered by the library: the reply is
        // the bare descriptor, without the words after it.
        {{"call", "echo", "1598968902", "i32", "7"},
         resultLine("Parcel(28 bytes: 0000000a 00650064 006f006d 0049002e 00630045 006f0068 "
                    "00000000 '....d.e.m.o...I.E.c.h.o.....')"),
         "",
         0},
    };
    clitest::expectRows(rows, env());
}

// Every row targets the counting service "n", so an empty count after the table proves that none
// of these runs reached it.
TEST_F(Call, ArgumentErrorsSendNothing) {
    auto error = [](std::vector<std::string> args, const std::string& line) {
        args.insert(args.begin(), {"call", "n", "1"});
        return Row{args, kUsage, line + "\n", 10};
    };
    const std::vector<Row> rows = {
        error({"i32"}, "ipcq: no integer supplied for 'i32'"),
        error({"s16"}, "ipcq: no string supplied for 's16'"),
        error({"i32", "7", "s16"}, "ipcq: no string supplied for 's16'"),
        error({"s16", "x", "i32"}, "ipcq: no integer supplied for 'i32'"),
        error({"bogus"}, "ipcq: unknown option bogus"),
        error({"i32", "7", "bogus", "i32", "8"}, "ipcq: unknown option bogus"),
        error({"I32", "7"}, "ipcq: unknown option I32"),
        error({"-h"}, "ipcq: unknown option -h"),
        error({""}, "ipcq: unknown option "),
        // The key list of an intent ends at an argument without a key, which
        // is then an unknown word: shown as typed.
        error({"intent", "action=run", ""}, "ipcq: unknown option "),
        error({"intent", "="}, "ipcq: unknown option ="),
        error({"intent", "action=run", "===", "i32", "1"}, "ipcq: unknown option ==="),
    };
    clitest::expectRows(rows, env());
    EXPECT_EQ(count(), "") << "an argument error sent a transaction";

    // Over the parcel size limit: refused before anything goes out.
    const std::string big(100000, 'x');
    // Each 100000-character s16 takes 4 + 200002 bytes, padded to 200008. Six of them plus the
    // 8-byte token come to 1200056 bytes, which the test expects to be refused before sending.
    // ipcq still prints an empty result and exits with 10.
    std::vector<std::string> args = {"call", "n", "1"};
    for (int i = 0; i < 6; ++i) args.insert(args.end(), {"s16", big});
    clitest::expectRow(
        {args, resultLine("Parcel(0 bytes)"), "ipcq: Transaction failed: parcel too large\n", 10},
        env());
    EXPECT_EQ(count(), "") << "a parcel over the limit went out";

    // The counter itself works.
    clitest::expectRow({{"call", "n", "1", "i32", "7"},
                        resultLine("Parcel(12 bytes: 00000001 00000074 00000007 '....t.......')"),
                        "",
                        0},
                       env());
    // Shows that the counter does record a transaction, so the empty reads above mean nothing
    // arrived rather than that the counter is broken.
    EXPECT_EQ(count(), "1");
}

TEST_F(Call, FailedTransactionsAreReported) {
    const std::string empty = resultLine("Parcel(0 bytes)");
    // A status the platform knows is shown as text ("invalid argument" for -22); any other status
    // is shown as its number. Service "g" answers 6 bytes, so the dump's last group is the two
    // bytes left over, shown as 0163.
    const std::vector<Row> rows = {
        {{"call", "settings", "99"},
         empty,
         "ipcq: Transaction failed: unknown transaction code\n",
         10},
        {{"call", "settings", "2"}, empty, "ipcq: Transaction failed: malformed message\n", 10},
        {{"call", "launcher", "1", "i32", "1"},
         empty,
         "ipcq: Transaction failed: malformed message\n",
         10},
        {{"call", "f22", "1"}, empty, "ipcq: Transaction failed: invalid argument\n", 10},
        {{"call", "f1234", "1"}, empty, "ipcq: Transaction failed: error -1234\n", 10},
        // A reply that is no whole items is still a reply.
        {{"call", "g", "1"}, resultLine("Parcel(6 bytes: 00ff6261 0163 'ab...c')"), "", 0},
    };
    clitest::expectRows(rows, env());

    // The error line is written before the result line.
    ipctest::RunResult merged =
        ipctest::run({"/bin/sh", "-c", "exec \"$0\" call settings 99 2>&1", ipctest::kIpcqPath},
                     env(), clitest::kRunLimit);
    EXPECT_EQ(merged.out, "ipcq: Transaction failed: unknown transaction code\n" + empty);
}

// Statuses outside the errno range were once taken for a malformed reply.
TEST_F(Call, AServiceStatusReachesTheCallerUnchanged) {
    // Covers the extremes of a 32-bit status and a positive one; each is printed as its decimal
    // number.
    const std::string empty = resultLine("Parcel(0 bytes)");
    const std::vector<Row> rows = {
        {{"call", "f12345", "1"}, empty, "ipcq: Transaction failed: error -12345\n", 10},
        {{"call", "fmin", "1"}, empty, "ipcq: Transaction failed: error -2147483648\n", 10},
        {{"call", "fmax", "1"}, empty, "ipcq: Transaction failed: error 2147483647\n", 10},
    };
    clitest::expectRows(rows, env());
}

// These rows share the settings service's state and must run in the order given. The same
// "settings 3 k" answers 1 and then 0. The 8-byte reply is the string "v": length 00000001, then
// 'v' with its terminator.
TEST_F(Call, Settings) {
    auto row = [](std::vector<std::string> args, const std::string& reply) {
        args.insert(args.begin(), "call");
        return Row{args, resultLine(reply), "", 0};
    };
    const std::string unset = "Parcel(4 bytes: ffffffff '....')";
    const std::string zero = "Parcel(4 bytes: 00000000 '....')";
    const std::string one = "Parcel(4 bytes: 00000001 '....')";
    const std::vector<Row> rows = {
        row({"settings", "2", "s16", "k"}, unset),
        row({"settings", "1", "s16", "k", "s16", "v"}, zero),
        row({"settings", "2", "s16", "k"}, "Parcel(8 bytes: 00000001 00000076 '....v...')"),
        row({"settings", "4"}, one),
        row({"settings", "3", "s16", "k"}, one),
        row({"settings", "3", "s16", "k"}, zero),
        row({"settings", "4"}, zero),
    };
    clitest::expectRows(rows, env());
}

// 20 units make 40 bytes, plus a terminator padded to 4 and the length word, for 48 bytes. Each
// digit is followed by '.' in the dump because its high byte is zero. For code 2, the regex
// requires only a reply whose value is below 256.
TEST_F(Call, Clock) {
    // 20 characters, YYYY-MM-DDTHH:MM:SSZ, in UTF-16.
    const std::regex now(
        "Result: Parcel\\(48 bytes: 00000014( [0-9a-f]{8}){11} '\\.\\.\\.\\."
        "([0-9]\\.){4}-\\.([0-9]\\.){2}-\\.([0-9]\\.){2}T\\.([0-9]\\.){2}:\\.([0-9]\\.){2}:\\."
        "([0-9]\\.){2}Z\\.\\.\\.\\.\\.'\\)\n");
    ipctest::RunResult result = clitest::runIpcq({"call", "clock", "1"}, env());
    EXPECT_TRUE(std::regex_match(result.out, now)) << result.out;
    EXPECT_EQ(result.exitStatus, 0);

    result = clitest::runIpcq({"call", "clock", "2"}, env());
    EXPECT_TRUE(std::regex_match(
        result.out, std::regex("Result: Parcel\\(4 bytes: 000000[0-9a-f]{2} '.{4}'\\)\n")))
        << result.out;
    EXPECT_EQ(result.exitStatus, 0);
}

// Uses a daemon of its own rather than the suite's registry, because this fixture's service dies
// during the test.
TEST(CallFailures, ServiceThatDiesDuringTheCall) {
    ipctest::Daemon daemon;
    ipctest::Child service = ipctest::startFixture(daemon, {"d", "t", "die"}, {"d"});
    clitest::expectRow({{"call", "d", "1", "i32", "1"},
                        resultLine("Parcel(0 bytes)"),
                        "ipcq: Transaction failed: service has gone\n",
                        10},
                       daemon.env());
}

// The short timeout ends the run well inside kRunLimit.
TEST(CallFailures, ServiceThatNeverAnswers) {
    ipctest::Daemon daemon;
    ipctest::Child service = ipctest::startFixture(daemon, {"h", "t", "hang"}, {"h"});
    // The descriptor query is answered even while the handler hangs.
    clitest::expectRow({{"call", "h", "1"},
                        resultLine("Parcel(0 bytes)"),
                        "ipcq: Transaction failed: timed out\n",
                        10},
                       clitest::withEnv(daemon.env(), "IPCD_TIMEOUT_MS", clitest::kShortTimeoutMs));
}

TEST(CallFailures, ServiceWhoseDescriptorQueryFails) {
    ipctest::Daemon daemon;
    ipctest::TempDir dir;
    ipctest::Child service =
        ipctest::startFixture(daemon, {"stopped", "t", "count=" + dir.file("count")}, {"stopped"});
    // A stopped process answers nothing, not even the descriptor query. ipcq therefore reports the
    // service as nonexistent once that query times out.
    kill(service.pid(), SIGSTOP);
    clitest::expectRow(
        {{"call", "stopped", "1", "i32", "1"}, "", "ipcq: Service stopped does not exist\n", 10},
        clitest::withEnv(daemon.env(), "IPCD_TIMEOUT_MS", clitest::kShortTimeoutMs));
    // Let it run: the call must not have left a transaction behind.
    kill(service.pid(), SIGCONT);
    clitest::expectRow({{"call", "stopped", "1"},
                        resultLine("Parcel(8 bytes: 00000001 00000074 '....t...')"),
                        "",
                        0},
                       daemon.env());
    EXPECT_EQ(ipctest::readFile(dir.file("count")), "1");
}

}  // namespace
