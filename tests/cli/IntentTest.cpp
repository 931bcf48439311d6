// The intent argument of call: the record seen byte for byte through an
// echoing service and decoded by the demo launcher, and the key tokenizer
// in-process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "CliRows.h"
#include "TestSupport.h"
#include "commands.h"

namespace {

using clitest::resultLine;
using clitest::Row;

// The echo service "e" has the descriptor "t": its token is 00000001 00000074.
// A record with no fields set: three absent texts, flags 0, an absent
// component, 0, -1.
const std::string kNoFields = resultLine(
    "Parcel(36 bytes: 00000001 00000074 ffffffff ffffffff ffffffff 00000000 ffffffff 00000000 "
    "ffffffff '....t...............................')");
// The record with only the action set, to one 7-bit character whose int32
// is the word given.
std::string actionOnly(char action, const std::string& word) {
    return resultLine("Parcel(40 bytes: 00000001 00000074 00000001 " + word +
                      " ffffffff ffffffff 00000000 ffffffff 00000000 ffffffff '....t......." +
                      std::string(1, action) + "...........................')");
}

class Intent : public clitest::DemoSuite {
  protected:
    static void SetUpTestSuite() {
        DemoSuite::SetUpTestSuite();
        echo_ = std::make_unique<ipctest::Child>(
            ipctest::startFixture(registry_->daemon(), {"e", "t", "echo"}, {"e"}));
    }
    static void TearDownTestSuite() {
        echo_.reset();
        DemoSuite::TearDownTestSuite();
    }

    static inline std::unique_ptr<ipctest::Child> echo_;
};

Row intentRow(std::vector<std::string> keys, const std::string& out) {
    keys.insert(keys.begin(), {"call", "e", "1", "intent"});
    return Row{keys, out, "", 0};
}

TEST_F(Intent, RecordThroughEcho) {
    std::string forty = "categories=c1";
    for (int i = 2; i <= 40; ++i) forty += ",c" + std::to_string(i);

    const std::vector<Row> rows = {
        intentRow({}, kNoFields),
        intentRow(
            {"action=run", "data=content://x", "type=text/plain", "launchFlags=4",
             "component=demo/.Main", "categories=a,b"},
            resultLine("Parcel(116 bytes: 00000001 00000074 00000003 00750072 0000006e 0000000b "
                       "006f0063 0074006e 006e0065 003a0074 002f002f 00000078 0000000a 00650074 "
                       "00740078 0070002f 0061006c 006e0069 00000000 00000004 0000000a 00650064 "
                       "006f006d 002e002f 0061004d 006e0069 00000000 00000000 ffffffff "
                       "'....t.......r.u.n.......c.o.n.t.e.n.t.:././.x.......t.e.x.t./.p.l.a.i.n"
                       ".............d.e.m.o./...M.a.i.n.............')")),
        // Keys without values leave their fields as they start.
        intentRow({"action", "data=", "type", "launchFlags", "component=", "categories"},
                  kNoFields),
        intentRow({"launchFlags="}, kNoFields),
        intentRow({"launchFlags=abc"}, kNoFields),
        intentRow({"launchFlags=-3"},
                  resultLine("Parcel(36 bytes: 00000001 00000074 ffffffff ffffffff ffffffff "
                             "fffffffd ffffffff 00000000 ffffffff "
                             "'....t...............................')")),
        intentRow({"launchFlags=  9z"},
                  resultLine("Parcel(36 bytes: 00000001 00000074 ffffffff ffffffff ffffffff "
                             "00000009 ffffffff 00000000 ffffffff "
                             "'....t...............................')")),
        // A later occurrence replaces the earlier one, also with nothing.
        intentRow({"action=a", "action=b"}, actionOnly('b', "00000062")),
        intentRow({"action=a", "action"}, kNoFields),
        intentRow({"launchFlags=5", "launchFlags"}, kNoFields),
        // '=' runs separate like one '='; the value ends at the next one.
        intentRow({"data=a=b"},
                  resultLine("Parcel(40 bytes: 00000001 00000074 ffffffff 00000001 00000061 "
                             "ffffffff 00000000 ffffffff 00000000 ffffffff "
                             "'....t...........a.......................')")),
        intentRow({"=action=x"}, actionOnly('x', "00000078")),
        intentRow({"action==x"}, actionOnly('x', "00000078")),
        intentRow({"action=\xc3\xa9"},
                  resultLine("Parcel(40 bytes: 00000001 00000074 00000001 000000e9 ffffffff "
                             "ffffffff 00000000 ffffffff 00000000 ffffffff "
                             "'....t...................................')")),
        // Unknown keys, in any case, are consumed and ignored.
        intentRow({"flags=3", "Action=z", "component=c"},
                  resultLine("Parcel(40 bytes: 00000001 00000074 ffffffff ffffffff ffffffff "
                             "00000000 00000001 00000063 00000000 ffffffff "
                             "'....t.......................c...........')")),
        // Categories are never carried, however many there are.
        intentRow({forty}, kNoFields),
        intentRow({forty, "action=b"}, actionOnly('b', "00000062")),
        // Words after the intent are keys of it: no integer follows, and a
        // second intent does not start a second record.
        intentRow({"action=run", "i32", "5"},
                  resultLine("Parcel(44 bytes: 00000001 00000074 00000003 00750072 0000006e "
                             "ffffffff ffffffff 00000000 ffffffff 00000000 ffffffff "
                             "'....t.......r.u.n...........................')")),
        intentRow({"action=a", "intent", "action=b"}, actionOnly('b', "00000062")),
        // Typed words before the intent come first.
        {{"call", "e", "1", "i32", "7", "s16", "hi", "intent", "type=x"},
         resultLine("Parcel(56 bytes: 00000001 00000074 00000007 00000002 00690068 00000000 "
                    "ffffffff ffffffff 00000001 00000078 00000000 ffffffff 00000000 ffffffff "
                    "'....t...........h.i.................x...................')"),
         "",
         0},
    };
    clitest::expectRows(rows, env());
}

TEST_F(Intent, LauncherDecodesTheRecord) {
    const std::vector<Row> rows = {
        {{"call", "launcher", "1", "intent", "action=run", "data=content://x", "type=text/plain",
          "launchFlags=4", "component=demo/.Main", "categories=a,b"},
         resultLine(
             "Parcel(152 bytes: 00000048 00630061 00690074 006e006f 0072003d 006e0075 00640020 "
             "00740061 003d0061 006f0063 0074006e 006e0065 003a0074 002f002f 00200078 00790074 "
             "00650070 0074003d 00780065 002f0074 006c0070 00690061 0020006e 006c0066 00670061 "
             "003d0073 00200034 006f0063 0070006d 006e006f 006e0065 003d0074 00650064 006f006d "
             "002e002f 0061004d 006e0069 00000000 'H...a.c.t.i.o.n.=.r.u.n. .d.a.t.a.=.c.o.n.t.e."
             "n.t.:././.x. .t.y.p.e.=.t.e.x.t./.p.l.a.i.n. .f.l.a.g.s.=.4. .c.o.m.p.o.n.e.n.t.=.d."
             "e.m.o./...M.a.i.n.....')"),
         "",
         0},
        {{"call", "launcher", "1", "intent"},
         resultLine(
             "Parcel(116 bytes: 00000036 00630061 00690074 006e006f 006e003d 006c0075 0020006c "
             "00610064 00610074 006e003d 006c0075 0020006c 00790074 00650070 006e003d 006c0075 "
             "0020006c 006c0066 00670061 003d0073 00200030 006f0063 0070006d 006e006f 006e0065 "
             "003d0074 0075006e 006c006c 00000000 '6...a.c.t.i.o.n.=.n.u.l.l. .d.a.t.a.=.n.u.l.l."
             " .t.y.p.e.=.n.u.l.l. .f.l.a.g.s.=.0. .c.o.m.p.o.n.e.n.t.=.n.u.l.l.....')"),
         "",
         0},
        {{"call", "launcher", "1", "intent", "action=\xc3\xa9", "launchFlags=-1"},
         resultLine(
             "Parcel(112 bytes: 00000034 00630061 00690074 006e006f 00e9003d 00640020 00740061 "
             "003d0061 0075006e 006c006c 00740020 00700079 003d0065 0075006e 006c006c 00660020 "
             "0061006c 00730067 002d003d 00200031 006f0063 0070006d 006e006f 006e0065 003d0074 "
             "0075006e 006c006c 00000000 '4...a.c.t.i.o.n.=... .d.a.t.a.=.n.u.l.l. .t.y.p.e.=.n."
             "u.l.l. .f.l.a.g.s.=.-.1. .c.o.m.p.o.n.e.n.t.=.n.u.l.l.....')"),
         "",
         0},
    };
    clitest::expectRows(rows, env());
}

// The tokenizer, in-process: what it consumes and what it leaves in the
// arguments, which the call loop then reports as typed.
class IntentKeys : public testing::Test {
  protected:
    // Runs readIntentKeys over the words with optind on the first one.
    IntentRecord read(std::vector<std::string> words) {
        words_ = std::move(words);
        argv_.clear();
        for (auto& word : words_) argv_.push_back(word.data());
        argv_.push_back(nullptr);
        optind = 0;
        IntentRecord record;
        readIntentKeys(record, static_cast<int>(words_.size()), argv_.data());
        return record;
    }

    std::vector<std::string> words_;
    std::vector<char*> argv_;
};

TEST_F(IntentKeys, StopsAtTheFirstArgumentWithoutAKeyAndLeavesItAsTyped) {
    IntentRecord record = read({"action=run", "zzz", "===", "data=x"});
    EXPECT_EQ(optind, 2);
    EXPECT_STREQ(argv_[2], "===");
    EXPECT_STREQ(record.action, "run");
    EXPECT_EQ(record.data, nullptr);

    read({""});
    EXPECT_EQ(optind, 0);
    read({"type=a"});
    EXPECT_EQ(optind, 1);
}

TEST_F(IntentKeys, CategoriesKeepTheFirstFifteen) {
    std::string list = "categories=c1";
    for (int i = 2; i <= 40; ++i) list += ",c" + std::to_string(i);
    IntentRecord record = read({list});
    ASSERT_EQ(record.categoryCount, MAX_INTENT_CATEGORIES);
    EXPECT_STREQ(record.categories[0], "c1");
    EXPECT_STREQ(record.categories[MAX_INTENT_CATEGORIES - 1], "c15");
    EXPECT_EQ(record.categories[MAX_INTENT_CATEGORIES], nullptr);

    record = read({"categories=,a,,b,", "categories=c"});
    ASSERT_EQ(record.categoryCount, 1u);
    EXPECT_STREQ(record.categories[0], "c");
    EXPECT_EQ(record.categories[1], nullptr);

    record = read({"categories=a", "categories"});
    EXPECT_EQ(record.categoryCount, 0u);
    EXPECT_EQ(record.categories[0], nullptr);
}

TEST(NarrowToString8, ControlCharactersNeverReachTheTerminal) {
    auto narrow = [](const std::u16string& units) {
        return std::string(narrowToString8(ipc::String16(units)).c_str());
    };
    EXPECT_EQ(narrow(u""), "");
    EXPECT_EQ(narrow(u"clock"), "clock");
    EXPECT_EQ(narrow(u" ~"), " ~");
    // Escape sequences, a bell, a line break that would forge a list line.
    EXPECT_EQ(narrow(u"\x1b]0;owned\x07\x1b[2J"), "?]0;owned??[2J");
    EXPECT_EQ(narrow(u"a\n1\tb\r\x7f\x1f"), "a?1?b???");
    EXPECT_EQ(narrow(u"a\u00e9"), "a?");
    EXPECT_EQ(narrow(u"\u00e9a"), "?a");
    EXPECT_EQ(narrow(u"\u0080\u0100"), "??");
    // Each half of a surrogate pair is one unit.
    EXPECT_EQ(narrow(u"a\U0001F600b"), "a??b");
    // A 0 unit is marked too, rather than ending the text.
    EXPECT_EQ(narrow(std::u16string(u"a\0b", 3)), "a?b");
}

}  // namespace
