// UTF-8 decoding and encoding of String16, and status names.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "Errors.h"
#include "Frame.h"
#include "String16.h"

using namespace ipc;

namespace {

std::u16string decode(const std::string& utf8) {
    return String16(utf8.data(), utf8.size()).units();
}

}  // namespace

// Each expectation below pairs a well-formed UTF-8 input with its exact UTF-16 units. The two-,
// three- and four-byte forms each need one line, and the four-byte form must come out as two
// units.
TEST(String16Decode, ValidSequencesOfEveryLength) {
    EXPECT_EQ(decode("plain"), u"plain");
    EXPECT_EQ(decode("\xC3\xA9"), u"\u00e9");
    EXPECT_EQ(decode("\xE2\x82\xAC"), u"\u20ac");
    // The largest value that fits one unit still decodes to a single unit, not a pair.
    EXPECT_EQ(decode("\xEF\xBF\xBF"), u"\uffff");
    // Above U+FFFF: a surrogate pair.
    EXPECT_EQ(decode("\xF0\x9F\x98\x80"), (std::u16string{0xD83D, 0xDE00}));
    // The smallest four-byte value gives the first possible surrogate pair, 0xD800 0xDC00.
    EXPECT_EQ(decode("\xF0\x90\x80\x80"), (std::u16string{0xD800, 0xDC00}));
    // The largest value UTF-8 may carry gives the last surrogate pair, 0xDBFF 0xDFFF. Anything
    // above it is tested as invalid further down.
    EXPECT_EQ(decode("\xF4\x8F\xBF\xBF"), (std::u16string{0xDBFF, 0xDFFF}));
    // The length comes from the caller, so an embedded NUL is kept as a unit instead of ending the
    // text.
    EXPECT_EQ(decode(std::string("a\0b", 3)), (std::u16string{u'a', 0, u'b'}));
    // A null pointer gives an empty string, with or without a length, even a nonzero one.
    EXPECT_TRUE(String16(static_cast<const char*>(nullptr)).empty());
    EXPECT_TRUE(String16(static_cast<const char*>(nullptr), 5).empty());
    // The one-argument form stops at the terminating NUL and still decodes multibyte text.
    EXPECT_EQ(String16("a\xC3\xA9").units(), u"a\u00e9");
}

// One U+FFFD per maximal subpart of an ill-formed sequence.
TEST(String16Decode, InvalidSequencesBecomeReplacementCharacters) {
    struct Case {
        const char* what;
        std::string utf8;
        std::u16string expected;
    };
    // A valid prefix cut short costs one U+FFFD for the whole prefix: "a\xE2\x82" gives "a" and
    // one replacement. A byte that can never continue its lead is its own subpart, so 0x80 after
    // 0xE0 or 0xA0 after 0xED gives one replacement per byte.
    const Case cases[] = {
        {"lone continuation", "a\x80z", u"a\ufffdz"},
        {"two continuations", "\x80\xBF", u"\ufffd\ufffd"},
        {"never a lead byte", "\xC0\xC1\xF5\xFF", u"\ufffd\ufffd\ufffd\ufffd"},
        {"overlong 2-byte", "\xC0\xAF", u"\ufffd\ufffd"},
        {"overlong 3-byte", "\xE0\x80\xAF", u"\ufffd\ufffd\ufffd"},
        {"overlong 4-byte", "\xF0\x8F\xBF\xBF", u"\ufffd\ufffd\ufffd\ufffd"},
        {"high surrogate", "\xED\xA0\x80", u"\ufffd\ufffd\ufffd"},
        {"low surrogate", "\xED\xBF\xBF", u"\ufffd\ufffd\ufffd"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", u"\ufffd\ufffd\ufffd\ufffd"},
        {"truncated 3-byte at end", "a\xE2\x82", u"a\ufffd"},
        {"truncated 4-byte before ASCII", "\xF0\x9F\x98z", u"\ufffdz"},
        {"truncated then valid", "\xE2\xC3\xA9", u"\ufffd\u00e9"},
        {"lead then lead", "\xC3\xC3", u"\ufffd\ufffd"},
    };
    // The streamed label names the failing case, since all cases share one expectation line.
    for (const Case& c : cases) EXPECT_EQ(decode(c.utf8), c.expected) << c.what;
}

// The daemon's name check and String16 once had decoders of their own; a
// sequence one took as UTF-8 and the other replaced let a registered name
// differ from the name clients asked for. Every 1- and 2-byte sequence, and
// 3- and 4-byte ones with continuation bytes at each range's edges.
TEST(String16Decode, NameCheckAgreesWithTheDecoder) {
    // These are the bytes at the borders of the continuation ranges that leads such as 0xE0, 0xED,
    // 0xF0 and 0xF4 allow, plus ASCII and never-valid bytes. This gives 256 + 65536 + 256*121 +
    // 256*1331 = 437504 inputs.
    const uint8_t edges[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xFF};
    std::vector<std::string> inputs;
    for (int a = 0; a < 256; ++a) {
        inputs.push_back(std::string(1, char(a)));
        for (int b = 0; b < 256; ++b) inputs.push_back({char(a), char(b)});
        for (uint8_t b : edges) {
            for (uint8_t c : edges) {
                inputs.push_back({char(a), char(b), char(c)});
                for (uint8_t d : edges) inputs.push_back({char(a), char(b), char(c), char(d)});
            }
        }
    }
    for (const std::string& bytes : inputs) {
        String16 text(bytes.data(), bytes.size());
        // A sequence is taken as well-formed exactly when decoding and re-encoding gives back the
        // same bytes; any replacement changes them.
        bool wellFormed = text.toUtf8() == bytes;
        for (char16_t unit : text.units()) {
            // Controls and U+FFFD are well-formed but refused as names.
            if (unit < 0x20 || (unit >= 0x7F && unit <= 0x9F) || unit == 0xFFFD) wellFormed = false;
        }
        // ASSERT rather than EXPECT, so a systematic disagreement stops at the first input instead
        // of reporting hundreds of thousands.
        ASSERT_EQ(
            wire::isValidServiceName(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
            wellFormed)
            << testing::PrintToString(bytes);
    }
}

TEST(String16Encode, RoundTripAndUnpairedSurrogates) {
    const std::string samples[] = {"",
                                   "ascii",
                                   "\xC3\xA9t\xC3\xA9",
                                   "\xE2\x82\xAC 5",
                                   "\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF",
                                   std::string("nul\0in", 6)};
    // Each sample, including the empty one and one with a NUL, must survive decode then encode
    // unchanged.
    for (const std::string& utf8 : samples) {
        EXPECT_EQ(String16(utf8.data(), utf8.size()).toUtf8(), utf8);
    }
    const std::string replacement = "\xEF\xBF\xBD";
    struct Case {
        std::u16string units;
        std::string utf8;
    };
    // Each surrogate that is not a high one directly followed by a low one encodes as one
    // replacement. In {0xD83D, 0xD83D, 0xDE00} the first high is followed by another high, so it
    // is replaced, and the second pairs with 0xDE00.
    const Case cases[] = {
        {{0xD83D}, replacement},
        {{u'a', 0xDE00, u'b'}, "a" + replacement + "b"},
        {{0xDE00, 0xD83D}, replacement + replacement},
        {{0xD83D, 0xD83D, 0xDE00}, replacement + "\xF0\x9F\x98\x80"},
        {{0xD83D, u'x'}, replacement + "x"},
    };
    for (const Case& c : cases) EXPECT_EQ(String16(c.units).toUtf8(), c.utf8);
}

// Codes without a name fall back to "error N", including -EIO. The INT32_MIN case pins the longest
// fallback text, 17 characters.
TEST(StatusNames, DocumentedNamesAndFallback) {
    EXPECT_STREQ(statusToString(OK), "OK");
    EXPECT_STREQ(statusToString(-EPIPE), "service has gone");
    EXPECT_STREQ(statusToString(-ETIMEDOUT), "timed out");
    EXPECT_STREQ(statusToString(-EBADMSG), "unknown transaction code");
    EXPECT_STREQ(statusToString(-EMSGSIZE), "parcel too large");
    EXPECT_STREQ(statusToString(-EPROTO), "malformed message");
    EXPECT_STREQ(statusToString(-EPERM), "permission denied");
    EXPECT_STREQ(statusToString(-EEXIST), "name already registered");
    EXPECT_STREQ(statusToString(-ENOENT), "no such service");
    EXPECT_STREQ(statusToString(-EINVAL), "invalid argument");
    EXPECT_STREQ(statusToString(-ENOSPC), "limit reached");
    EXPECT_STREQ(statusToString(-ENODATA), "not enough data");
    EXPECT_STREQ(statusToString(-ECONNREFUSED), "connection refused");
    EXPECT_STREQ(statusToString(-ENAMETOOLONG), "name too long");
    EXPECT_STREQ(statusToString(-EIO), "error -5");
    EXPECT_STREQ(statusToString(42), "error 42");
    EXPECT_STREQ(statusToString(INT32_MIN), "error -2147483648");
    EXPECT_STREQ(statusToString(INT32_MAX), "error 2147483647");
}

TEST(StatusNames, FallbackNameIsPerThread) {
    const char* mine = statusToString(-1000);
    // The other thread formats a different code before mine is read. If the fallback text were
    // shared, mine would show "error -2000".
    std::thread([] { EXPECT_STREQ(statusToString(-2000), "error -2000"); }).join();
    EXPECT_STREQ(mine, "error -1000");
}
