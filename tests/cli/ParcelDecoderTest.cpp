// ipcparcel: printed parcels read back (and refused when they are not one),
// items decoded by type in both formats, and the program end to end on
// ipcq's own output.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "CliRows.h"
#include "Decoder.h"
#include "TestSupport.h"

namespace {

using ipcparcel::Format;
using ipcparcel::Type;

// A printed parcel of the given little-endian words.
std::string printedWords(const std::vector<uint32_t>& words, size_t refs = 0) {
    // The hex column prints each word as " %08x", and the text column takes its four bytes lowest
    // first, as they lie in little-endian memory. A printable ASCII byte (0x20 to 0x7E) shows as
    // itself and any other byte as '.', so 0x00690068 gives " 00690068" and "h.i.".
    std::string hex, text;
    for (uint32_t word : words) {
        // One space, eight hex digits and the terminator fill the ten chars exactly.
        char digits[10];
        snprintf(digits, sizeof(digits), " %08x", word);
        hex += digits;
        for (int byte = 0; byte < 4; ++byte) {
            unsigned char c = (word >> (8 * byte)) & 0xFF;
            text += c >= 0x20 && c <= 0x7E ? char(c) : '.';
        }
    }
    // With no words the line has no colon, hex words or text column at all, the same form the
    // first row writes out literally.
    if (words.empty()) return "Parcel(0 bytes)";
    std::string size = std::to_string(4 * words.size()) + " bytes";
    // The reference count appears only when positive: four words and one ref give "Parcel(16
    // bytes, 1 refs: ...".
    if (refs > 0) size += ", " + std::to_string(refs) + " refs";
    return "Parcel(" + size + ":" + hex + " '" + text + "')";
}

// "hi" as a String16: length 2, the units, the terminator.
const std::vector<uint32_t> kHi = {2, 0x00690068, 0};

// Joins the word lists in the order given, so concat({kHi, {0xffffffff}}) is four words, a 16-byte
// parcel.
std::vector<uint32_t> concat(std::initializer_list<std::vector<uint32_t>> parts) {
    std::vector<uint32_t> words;
    for (const auto& part : parts) words.insert(words.end(), part.begin(), part.end());
    return words;
}

// An empty json marks a row that must fail, and text then holds the exact error decode returns for
// both formats.
struct DecodeRow {
    std::string line;
    std::vector<Type> types;
    std::string text;  // Text output, or the error
    std::string json;  // Json output ("" when it is an error)
};

TEST(ParcelDecoder, DecodesEachTypeInBothFormats) {
    // After the action: data and type absent, launchFlags 4, no component, 0, -1.
    const std::vector<uint32_t> intentTail = {0xffffffff, 0xffffffff, 4, 0xffffffff, 0, 0xffffffff};
    // Sizes follow the words: the intent row is the three words of "hi" plus six of intentTail, 36
    // bytes. The s16 length 9 needs 4 bytes of length plus ten units of 2 bytes, 24 in all,
    // against the 12 bytes present.
    const DecodeRow rows[] = {
        {"Parcel(0 bytes)", {}, "", R"({"size":0,"refs":0,"items":[]})"},
        {"Result: " + printedWords({7, 0xffffffff}),
         {Type::I32, Type::I32},
         "7\n-1\n",
         R"({"size":8,"refs":0,"items":[{"type":"i32","value":7},{"type":"i32","value":-1}]})"},
        {printedWords(concat({kHi, {0xffffffff}})),
         {Type::S16, Type::S16},
         "hi\n(null)\n",
         R"({"size":16,"refs":0,"items":[{"type":"s16","value":"hi"},{"type":"s16","value":null}]})"},
        // A newline, a quote and a backslash: escaped, never raw.
        {printedWords({3, 0x0022000a, 0x0000005c}),
         {Type::S16},
         "\\x0a\"\\\\\n",
         R"({"size":12,"refs":0,"items":[{"type":"s16","value":"\u000a\"\\"}]})"},
        // U+009B (a C1 control, CSI to some terminals) and U+00A0 after it.
        {printedWords({2, 0x00a0009b, 0}),
         {Type::S16},
         "\\u009b\u00a0\n",
         "{\"size\":12,\"refs\":0,\"items\":[{\"type\":\"s16\",\"value\":\"\u009b\u00a0\"}]}"},
        // U+00E9 and a lone surrogate, which becomes U+FFFD.
        {printedWords({2, 0xd80000e9, 0}),
         {Type::S16},
         "\u00e9\ufffd\n",
         R"({"size":12,"refs":0,"items":[{"type":"s16","value":"é�"}]})"},
        {printedWords({0, 0, 1, 0}, 1),
         {Type::Ref, Type::Ref},
         "null reference\nreference 0\n",
         R"({"size":16,"refs":1,"items":[{"type":"ref","value":null},{"type":"ref","value":0}]})"},
        {printedWords(concat({kHi, intentTail})),
         {Type::Intent},
         "action=hi data=(null) type=(null) launchFlags=4 component=(null) categories=0 end=-1\n",
         R"({"size":36,"refs":0,"items":[{"type":"intent","value":{"action":"hi","data":null,)"
         R"("type":null,"launchFlags":4,"component":null,"categories":0,"end":-1}}]})"},
        {"Parcel(7 bytes: 00000007 616263 '....abc')",
         {Type::I32, Type::Rest},
         "7\n616263\n",
         R"({"size":7,"refs":0,"items":[{"type":"i32","value":7},{"type":"rest","value":"616263"}]})"},
        {printedWords({}),
         {Type::Rest},
         "\n",
         R"({"size":0,"refs":0,"items":[{"type":"rest","value":""}]})"},
        // Errors: the offset of the item that does not fit.
        {printedWords({7}),
         {Type::I32, Type::I32},
         "byte offset 4: expected i32: needs 4 bytes, 0 bytes left",
         ""},
        {printedWords({7, 8}),
         {Type::I32},
         "byte offset 4: 4 bytes left over after the last type",
         ""},
        {printedWords({9, 0x00690068, 0}),
         {Type::S16},
         "byte offset 0: expected s16: the length 9 needs 24 bytes, 12 bytes left",
         ""},
        {printedWords({2, 0x00690068, 0x00000021}),
         {Type::S16},
         "byte offset 0: expected s16: the code unit after its 2 units is not 0",
         ""},
        {printedWords({0xfffffffe}),
         {Type::S16},
         "byte offset 0: expected s16: the length -2 is negative",
         ""},
        {printedWords({1, 0}),
         {Type::Ref},
         "byte offset 0: expected ref: found 00000001 00000000: reference 0 of a parcel with 0 "
         "refs",
         ""},
        {printedWords({0, 5}),
         {Type::Ref},
         "byte offset 0: expected ref: found 00000000 00000005 (a null reference is 00000000 "
         "00000000, a live one 00000001 INDEX)",
         ""},
        {printedWords(concat({kHi, {0xffffffff, 0xffffffff, 4}})),
         {Type::Intent},
         "byte offset 0: expected intent, its component at byte offset 24: needs a 4-byte length, "
         "0 bytes left",
         ""},
    };
    for (const auto& row : rows) {
        // Failures inside the loop name the printed line of the row they came from.
        SCOPED_TRACE(row.line);
        ipcparcel::Printed printed;
        // parsePrinted returns "" on success; an ASSERT here returns from the whole test, so later
        // rows are not tried.
        ASSERT_EQ(ipcparcel::parsePrinted(row.line, &printed), "");
        for (Format format : {Format::Text, Format::Json}) {
            // The prefix shows that decode appends to the output, and that a failing decode leaves
            // it exactly as it was.
            std::string out = "before\n";
            std::string error = ipcparcel::decode(printed, row.types, format, &out);
            if (row.json.empty()) {
                EXPECT_EQ(error, row.text);
                EXPECT_EQ(out, "before\n") << "a failed decode wrote output";
            } else {
                EXPECT_EQ(error, "");
                // Json output ends with a newline added after the object, while the text rows
                // carry their own line ends.
                EXPECT_EQ(out, "before\n" + (format == Format::Text ? row.text : row.json + "\n"));
            }
        }
    }
}

// Each bad line must be refused with exactly the given message; the size limit is 1048576 bytes,
// and a size with a leading zero is refused like a negative one.
TEST(ParcelDecoder, RefusesLinesThatAreNoPrintedParcel) {
    const struct {
        std::string line;
        std::string error;
    } rows[] = {
        {"Found 5 services:", "not a printed parcel (no \"Parcel(\")"},
        {"Parcel(1048577 bytes)", "no size of at most 1048576 bytes after \"Parcel(\""},
        {"Parcel(-4 bytes)", "no size of at most 1048576 bytes after \"Parcel(\""},
        {"Parcel(04 bytes: 00000000 '....')", "no size of at most 1048576 bytes after \"Parcel(\""},
        {"Parcel(0 bytes) x", "text after \"Parcel(0 bytes\" other than \")\""},
        {"Parcel(8 bytes, 2 refs: 00000000 00000000 '........')",
         "no reference count from 1 to 1 after the size"},
        {"Parcel(8 bytes: 00000000 '....')", "the hex words end before byte 8 of 8"},
        {"Parcel(4 bytes: 0000000g '....')", "the hex words end before byte 4 of 4"},
        {"Parcel(4 bytes: 00000041 'B...')",
         "the text column does not match the hex words at byte 0"},
        {"Parcel(4 bytes: 00000041 'A..')",
         "the text column does not match the hex words at byte 3"},
        {"Parcel(4 bytes: 00000041 'A...' )", "text after the text column other than \"')\""},
        {"Parcel(4 bytes: 00000041)", "no text column after 4 bytes of hex words"},
    };
    // No ASSERT here, so one wrong message does not hide the rows after it; the line itself is
    // streamed into the failure report.
    for (const auto& row : rows) {
        ipcparcel::Printed printed;
        EXPECT_EQ(ipcparcel::parsePrinted(row.line, &printed), row.error) << row.line;
    }
}

// The program, fed through a pipe: ipcq's output, or the given text.
ipctest::RunResult runPipe(const std::string& producer, const std::vector<std::string>& args,
                           const clitest::Env& env = {}) {
    // The script pipes the producer into "$0" "$@", so the program path and each argument reach
    // ipcparcel as separate words with no quoting inside the script.
    std::vector<std::string> argv = {"/bin/sh", "-c", producer + " | \"$0\" \"$@\"",
                                     IPCPARCEL_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    clitest::Env environment = env;
    // The producer refers to "$IPCQ", which keeps the ipcq path out of the script text.
    environment["IPCQ"] = ipctest::kIpcqPath;
    return ipctest::run(argv, environment, clitest::kRunLimit);
}

TEST(ParcelDecoder, DecodesIpcqRepliesEndToEnd) {
    clitest::DemoRegistry registry;
    // The clock's reply is one s16, a UTC timestamp of the form 2000-01-01T00:00:00Z.
    auto clock = runPipe("\"$IPCQ\" call clock 1", {"s16"}, registry.env());
    EXPECT_EQ(clock.exitStatus, 0) << clock.err;
    EXPECT_TRUE(std::regex_match(clock.out, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\n)")))
        << clock.out;

    // The first call's reply is "demo.IEcho" (4 + 11 units of 2 bytes, padded to 28), -7 (4 more),
    // "hé" (12) and a null ref (8): 52 bytes. The second reply ends after its descriptor, so the
    // i32 read at byte 28 finds nothing.
    auto echo =
        runPipe("{ \"$IPCQ\" call echo 1 i32 -7 s16 'h\xc3\xa9' null; \"$IPCQ\" call echo 2; }",
                {"--json", "s16", "i32", "s16", "ref"}, registry.env());
    // One line that fails to decode makes the exit status 1, even though the line before it was
    // printed.
    EXPECT_EQ(echo.exitStatus, 1);
    EXPECT_EQ(echo.out, R"({"size":52,"refs":0,"items":[{"type":"s16","value":"demo.IEcho"},)"
                        R"({"type":"i32","value":-7},{"type":"s16","value":")"
                        "h\xc3\xa9"
                        R"("},)"
                        R"({"type":"ref","value":null}]})"
                        "\n");
    EXPECT_EQ(echo.err,
              "ipcparcel: line 2: byte offset 28: expected i32: needs 4 bytes, 0 bytes left\n");

    // An unset key reads back as a null s16, printed as "(null)".
    auto unset = runPipe("\"$IPCQ\" call settings 2 s16 nokey", {"s16"}, registry.env());
    EXPECT_EQ(unset.out, "(null)\n");
}

// Each row names one way to fail: input errors end with status 1, command-line errors with status
// 2 and a pointer to --help.
TEST(ParcelDecoder, BadCommandLineOrInputIsOneLine) {
    const struct {
        std::string input;
        std::vector<std::string> args;
        std::string err;
        int status;
    } rows[] = {
        {"", {"s16"}, "ipcparcel: no parcel on standard input\n", 1},
        {"\\n\\nnot a parcel\\n",
         {},
         "ipcparcel: line 3: not a printed parcel (no \"Parcel(\")\n",
         1},
        {"Parcel(0 bytes)",
         {"bogus"},
         "ipcparcel: unknown type 'bogus' (types: i32 s16 ref intent rest) (ipcparcel --help "
         "shows the usage)\n",
         2},
        {"Parcel(0 bytes)",
         {"rest", "i32"},
         "ipcparcel: rest takes every byte left, so it must be the last type (ipcparcel --help "
         "shows the usage)\n",
         2},
        {"Parcel(0 bytes)",
         {"--jsn"},
         "ipcparcel: unknown option --jsn (ipcparcel --help shows the usage)\n",
         2},
    };
    for (const auto& row : rows) {
        auto result = runPipe("printf '" + row.input + "'", row.args);
        EXPECT_EQ(result.err, row.err) << row.input;
        EXPECT_EQ(result.exitStatus, row.status) << row.input;
        // Nothing reaches standard output when the input or command line is refused.
        EXPECT_EQ(result.out, "") << row.input;
    }
}

}  // namespace
