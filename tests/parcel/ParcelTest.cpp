// Parcel encoding, reading of malformed data, size limit and print format.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "Errors.h"
#include "IBinder.h"
#include "Parcel.h"
#include "TextOutput.h"

using namespace ipc;

namespace {

// Collects everything print writes and counts the print calls, so a test can check both the text
// and how many chunks it came in.
class StringOutput : public TextOutput {
  public:
    void print(const char* text, size_t length) override {
        text_.append(text, length);
        ++calls_;
    }
    std::string text_;
    int calls_ = 0;
};

// A minimal IBinder used only as an object to reference; its sendTransaction just answers -EINVAL.
class FakeBinder : public IBinder {
  public:
    status_t sendTransaction(uint32_t, const Parcel&, Parcel*, uint32_t) override {
        return -EINVAL;
    }
};

std::string printed(const Parcel& parcel) {
    StringOutput out;
    parcel.print(out);
    return out.text_;
}

// Copies exactly dataSize() bytes starting at data().
std::vector<uint8_t> bytesOf(const Parcel& parcel) {
    return {parcel.data(), parcel.data() + parcel.dataSize()};
}

void setBytes(Parcel& parcel, const std::vector<uint8_t>& bytes) {
    // A failing ASSERT here returns only from this helper, as usual in gtest, and the calling test
    // goes on.
    ASSERT_EQ(parcel.setData(bytes.data(), bytes.size()), OK);
}

// A little-endian word, for building raw parcels.
void appendWord(std::vector<uint8_t>& bytes, uint32_t word) {
    // Least significant byte first.
    for (int shift = 0; shift < 32; shift += 8)
        bytes.push_back(static_cast<uint8_t>(word >> shift));
}

}  // namespace

TEST(ParcelEncoding, DocumentedExampleBytesAndPrint) {
    Parcel parcel;
    ASSERT_EQ(parcel.writeInt32(7), OK);
    ASSERT_EQ(parcel.writeString16(String16("hi")), OK);
    // 7 as one word, then the string's unit count 2, 'h' and 'i' as UTF-16 units, a zero
    // terminator unit, and two padding bytes: 4 + (2 + 1) * 2 = 10, rounded up to 12.
    const std::vector<uint8_t> expected = {0x07, 0, 0,    0, 0x02, 0, 0, 0,
                                           0x68, 0, 0x69, 0, 0,    0, 0, 0};
    EXPECT_EQ(bytesOf(parcel), expected);
    // Each full word prints as 8 hex digits read little-endian, so bytes 68 00 69 00 print as
    // 00690068. The text column shows each byte, with '.' for anything not printable.
    EXPECT_EQ(printed(parcel),
              "Parcel(16 bytes: 00000007 00000002 00690068 00000000 '........h.i.....')");
    // An empty parcel prints with no colon and no columns.
    EXPECT_EQ(printed(Parcel()), "Parcel(0 bytes)");
}

TEST(ParcelEncoding, StringSizesAndZeroPadding) {
    // N units take 4 + (N + 1) * 2 bytes rounded up to a multiple of 4.
    const size_t expectedSize[] = {8, 8, 12, 12, 16};
    for (size_t units = 0; units < 5; ++units) {
        Parcel parcel;
        // U+FFFF units have every bit set, so any nonzero byte in the terminator or padding after
        // the units shows up in the loop below.
        ASSERT_EQ(parcel.writeString16(String16(std::u16string(units, u'\xFFFF'))), OK);
        ASSERT_EQ(parcel.dataSize(), expectedSize[units]) << units;
        const uint8_t* data = parcel.data();
        for (size_t at = 4 + units * 2; at < parcel.dataSize(); ++at) {
            EXPECT_EQ(data[at], 0) << "units " << units << " byte " << at;
        }
    }
}

TEST(ParcelEncoding, NullStringAndReferences) {
    Parcel parcel;
    ASSERT_EQ(parcel.writeNullString16(), OK);
    ASSERT_EQ(parcel.writeStrongBinder(nullptr), OK);
    sp<IBinder> binder = sp<FakeBinder>::make();
    ASSERT_EQ(parcel.writeStrongBinder(binder), OK);
    ASSERT_EQ(parcel.writeStrongBinder(binder), OK);
    std::vector<uint8_t> expected;
    // A null string is the length word 0xFFFFFFFF and a null binder is the pair (0, 0). A binder
    // is (1, index), and writing the same binder twice adds a second reference, giving indices 0
    // and 1.
    for (uint32_t word : {0xFFFFFFFFu, 0u, 0u, 1u, 0u, 1u, 1u}) appendWord(expected, word);
    EXPECT_EQ(bytesOf(parcel), expected);
    ASSERT_EQ(parcel.references().size(), 2u);
    // The heading gives the reference count when there are references.
    EXPECT_EQ(printed(parcel),
              "Parcel(28 bytes, 2 refs: ffffffff 00000000 00000000 00000001 00000000 00000001 "
              "00000001 '............................')");
}

TEST(ParcelEncoding, RoundTripOfEveryItemKind) {
    const String16 text(u"h\u00e9llo \U0001F600", 9);
    sp<IBinder> binder = sp<FakeBinder>::make();
    Parcel parcel;
    // The interface token is written first and consumed by enforceInterface before the other
    // items.
    ASSERT_EQ(parcel.writeInterfaceToken(String16("demo.IEcho")), OK);
    for (int32_t value : {0, -1, INT32_MIN, INT32_MAX}) ASSERT_EQ(parcel.writeInt32(value), OK);
    ASSERT_EQ(parcel.writeString16(text), OK);
    ASSERT_EQ(parcel.writeString16(String16()), OK);
    ASSERT_EQ(parcel.writeNullString16(), OK);
    ASSERT_EQ(parcel.writeStrongBinder(nullptr), OK);
    ASSERT_EQ(parcel.writeStrongBinder(binder), OK);

    EXPECT_EQ(parcel.enforceInterface(String16("demo.IEcho")), OK);
    for (int32_t value : {0, -1, INT32_MIN, INT32_MAX}) EXPECT_EQ(parcel.readInt32(), value);
    std::optional<String16> read;
    // readNullableString16 tells the empty string (a value that is empty) apart from the null
    // string (no value).
    ASSERT_EQ(parcel.readNullableString16(&read), OK);
    EXPECT_EQ(read, text);
    ASSERT_EQ(parcel.readNullableString16(&read), OK);
    EXPECT_EQ(read, String16());
    ASSERT_EQ(parcel.readNullableString16(&read), OK);
    EXPECT_FALSE(read.has_value());
    // got starts non-null so the read of the null reference must reset it to nullptr.
    sp<IBinder> got = binder;
    ASSERT_EQ(parcel.readStrongBinder(&got), OK);
    EXPECT_EQ(got, nullptr);
    ASSERT_EQ(parcel.readStrongBinder(&got), OK);
    EXPECT_EQ(got, binder);
    EXPECT_EQ(parcel.dataPosition(), parcel.dataSize());
}

TEST(ParcelEncoding, ConvenienceReadersOnNullAndFailure) {
    Parcel parcel;
    parcel.writeNullString16();
    parcel.writeString16(String16("x"));
    // readString16 turns the null string into an empty String16 and still consumes its 4-byte
    // length word. Past the end it gives an empty string, readInt32() gives 0, and the position
    // stays at the end.
    EXPECT_EQ(parcel.readString16(), String16());
    EXPECT_EQ(parcel.dataPosition(), 4u);  // the null string is consumed
    EXPECT_EQ(parcel.readString16(), String16("x"));
    EXPECT_EQ(parcel.readString16(), String16());
    EXPECT_EQ(parcel.readInt32(), 0);
    EXPECT_EQ(parcel.dataPosition(), parcel.dataSize());
}

TEST(ParcelInterface, EnforceInterface) {
    Parcel parcel;
    parcel.writeInterfaceToken(String16("demo.IClock"));
    parcel.writeInt32(5);
    EXPECT_EQ(parcel.enforceInterface(String16("demo.IClock")), OK);
    EXPECT_EQ(parcel.readInt32(), 5);

    // A wrong token is consumed like any item that reads.
    parcel.setDataPosition(0);
    // The wrong token is consumed, so the next readInt32 still lands on 5.
    EXPECT_EQ(parcel.enforceInterface(String16("demo.IClocks")), -EPERM);
    EXPECT_EQ(parcel.readInt32(), 5);
    parcel.setDataPosition(0);
    // An empty expected name does not match "demo.IClock".
    EXPECT_EQ(parcel.enforceInterface(String16()), -EPERM);

    Parcel nullToken;
    nullToken.writeNullString16();
    // A null token matches nothing, not even an empty expected name.
    EXPECT_EQ(nullToken.enforceInterface(String16()), -EPERM);

    // A token that cannot be read leaves the position alone.
    Parcel truncated;
    setBytes(truncated, {5, 0, 0, 0, 'a', 0});
    // The length word says 5 units, but only 2 bytes follow it. That is -EPROTO, since the length
    // word itself could be read, and the position stays at 0; an empty parcel gives -ENODATA
    // instead.
    EXPECT_EQ(truncated.enforceInterface(String16("abcde")), -EPROTO);
    EXPECT_EQ(truncated.dataPosition(), 0u);
    EXPECT_EQ(Parcel().enforceInterface(String16()), -ENODATA);
}

TEST(ParcelPrint, UnalignedTailAndTextColumn) {
    Parcel parcel;
    setBytes(parcel, {'A', 'B', 'C', 'D', 0x01, 0xFE});
    // The first full word prints as 44434241. The 2-byte tail prints in byte order as 01fe,
    // without being padded to a word.
    EXPECT_EQ(printed(parcel), "Parcel(6 bytes: 44434241 01fe 'ABCD..')");
    setBytes(parcel, {' ', '~', 0x7F});
    // Space and '~' are printable; 0x7F prints as '.'.
    EXPECT_EQ(printed(parcel), "Parcel(3 bytes: 207e7f ' ~.')");
    setBytes(parcel, {0x1F, 0x80, 0xFF, 0x00, 'z'});
    // 0x1F, 0x80, 0xFF and 0 all print as '.', matching a printable range of 0x20 to 0x7E in these
    // cases.
    EXPECT_EQ(printed(parcel), "Parcel(5 bytes: 00ff801f 7a '....z')");
}

TEST(ParcelPrint, LargestParcelPrintsWholeInFewCalls) {
    std::vector<uint8_t> bytes(Parcel::MAX_SIZE, 'a');
    Parcel parcel;
    setBytes(parcel, bytes);
    StringOutput out;
    parcel.print(out);
    const size_t words = Parcel::MAX_SIZE / 4;
    const std::string head = "Parcel(1048576 bytes:";
    // The whole megabyte must come out in at most three print calls, not one call per word.
    EXPECT_LE(out.calls_, 3);
    // Worked size: the head, 9 characters (" " and 8 hex digits) per word, " '" before the text
    // column, one character per byte, and the closing "')".
    ASSERT_EQ(out.text_.size(), head.size() + words * 9 + 2 + bytes.size() + 2);
    EXPECT_EQ(out.text_.substr(0, head.size() + 18), head + " 61616161 61616161");
    // The last word is followed directly by the opening of the text column.
    EXPECT_EQ(out.text_.substr(head.size() + words * 9 - 9, 13), " 61616161 'aa");
    EXPECT_EQ(out.text_.substr(out.text_.size() - 4), "aa')");
}

TEST(ParcelRead, PastTheEndFailsAndKeepsPosition) {
    Parcel parcel;
    std::optional<String16> text;
    sp<IBinder> binder;
    int32_t value = 0;
    EXPECT_EQ(parcel.readInt32(&value), -ENODATA);
    EXPECT_EQ(parcel.readNullableString16(&text), -ENODATA);
    EXPECT_EQ(parcel.readStrongBinder(&binder), -ENODATA);

    // Three bytes are too few for a word, so neither an int nor a string length can be read.
    setBytes(parcel, {1, 2, 3});
    EXPECT_EQ(parcel.readInt32(&value), -ENODATA);
    EXPECT_EQ(parcel.readNullableString16(&text), -ENODATA);
    setBytes(parcel, {0, 0, 0, 0, 0, 0});
    // A reference needs 8 bytes and only 6 are present, so the read fails and the position stays
    // at 0. The first int then reads, and the second finds only 2 bytes.
    EXPECT_EQ(parcel.readStrongBinder(&binder), -ENODATA);
    EXPECT_EQ(parcel.dataPosition(), 0u);
    EXPECT_EQ(parcel.readInt32(&value), OK);
    EXPECT_EQ(parcel.readInt32(&value), -ENODATA);
    EXPECT_EQ(parcel.dataPosition(), 4u);
}

TEST(ParcelRead, PositionBeyondTheEnd) {
    Parcel parcel;
    parcel.writeString16(String16("abc"));
    // SIZE_MAX - 3 and SIZE_MAX are included because adding 4 to them would wrap around. Every
    // reader must report -ENODATA and leave the position where it was set.
    for (size_t position :
         {parcel.dataSize() + 1, parcel.dataSize() + 4, size_t{1} << 40, SIZE_MAX - 3, SIZE_MAX}) {
        parcel.setDataPosition(position);
        std::optional<String16> text;
        sp<IBinder> binder;
        int32_t value = 0;
        EXPECT_EQ(parcel.readInt32(&value), -ENODATA) << position;
        EXPECT_EQ(parcel.readNullableString16(&text), -ENODATA) << position;
        EXPECT_EQ(parcel.readStrongBinder(&binder), -ENODATA) << position;
        EXPECT_EQ(parcel.enforceInterface(String16("abc")), -ENODATA) << position;
        EXPECT_EQ(parcel.dataPosition(), position);
    }
    // An unaligned position inside the data reads what is there.
    parcel.setDataPosition(parcel.dataSize() - 3);
    int32_t value = 0;
    // Three bytes remain, so an int cannot be read. The unaligned position is used as set, not
    // rounded.
    EXPECT_EQ(parcel.readInt32(&value), -ENODATA);
}

TEST(ParcelRead, BadStringLengthsFailWithoutConsuming) {
    struct Case {
        const char* what;
        std::vector<uint32_t> words;
        size_t cutBytes = 0;
    };
    // 0xFFFFFFFE is -2, which is negative but not the null marker -1. 0x7FFFFFFE units need (n +
    // 1) * 2 = 0xFFFFFFFE bytes, and adding the 4-byte length overflows 32 bits. {2, "ab"} lacks
    // the terminator. Cutting 2 bytes leaves the exact 10-byte content without its padding. In the
    // last case 'c' sits where the zero terminator belongs.
    const Case cases[] = {
        {"negative", {0xFFFFFFFE, 0, 0}},
        {"most negative", {0x80000000, 0, 0}},
        {"INT32_MAX units", {0x7FFFFFFF, 0, 0}},
        {"units overflowing a 32-bit size", {0x7FFFFFFE, 0, 0}},
        {"one unit too many", {2, 0x00620061}},
        {"padding missing", {2, 0x00620061, 0}, 2},
        {"terminator not 0", {1, 0x00630061}},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes;
        for (uint32_t word : c.words) appendWord(bytes, word);
        bytes.resize(bytes.size() - c.cutBytes);
        Parcel parcel;
        setBytes(parcel, bytes);
        std::optional<String16> text = String16("kept");
        // Each bad string fails with -EPROTO and leaves both the output and the position as they
        // were.
        EXPECT_EQ(parcel.readNullableString16(&text), -EPROTO) << c.what;
        EXPECT_EQ(text, String16("kept")) << c.what;
        EXPECT_EQ(parcel.dataPosition(), 0u) << c.what;
        // readString16 turns the failure into an empty string and still consumes nothing.
        EXPECT_EQ(parcel.readString16(), String16()) << c.what;
        EXPECT_EQ(parcel.dataPosition(), 0u) << c.what;
    }
}

TEST(ParcelRead, AMalformedParcelIsNotTakenForAnUnknownCode) {
    // A service answering with its failed read's status told the caller
    // "unknown transaction code".
    Parcel parcel;
    setBytes(parcel, {0xFE, 0xFF, 0xFF, 0xFF});
    std::optional<String16> text;
    EXPECT_EQ(-EPROTO, parcel.readNullableString16(&text));
    // -EPROTO and -EBADMSG must print as different messages so they can be told apart.
    EXPECT_STRNE(statusToString(-EPROTO), statusToString(-EBADMSG));
}

TEST(ParcelRead, StrongBinderValidation) {
    sp<IBinder> binder = sp<FakeBinder>::make();
    Parcel own;
    own.writeStrongBinder(binder);
    // Raw (tag, index) pairs in a parcel that has one reference attached.
    const std::pair<uint32_t, uint32_t> bad[] = {
        {0, 1}, {1, 1}, {1, 0xFFFFFFFF}, {2, 0}, {0xFFFFFFFF, 0}};
    for (auto [tag, index] : bad) {
        Parcel parcel;
        parcel.writeStrongBinder(binder);
        parcel.writeInt32(static_cast<int32_t>(tag));
        parcel.writeInt32(static_cast<int32_t>(index));
        // Position 8 skips the valid reference written first, so the read lands on the
        // hand-written pair.
        parcel.setDataPosition(8);
        sp<IBinder> got = binder;
        EXPECT_EQ(parcel.readStrongBinder(&got), -EPROTO) << tag << "," << index;
        EXPECT_EQ(parcel.dataPosition(), 8u);
        EXPECT_EQ(got, binder);
    }
    // Copied bytes carry no references: a live reference no longer resolves.
    Parcel copy;
    setBytes(copy, bytesOf(own));
    sp<IBinder> got;
    // setData takes the bytes without references, so (1, 0) has nothing to resolve.
    EXPECT_EQ(copy.readStrongBinder(&got), -EPROTO);
}

TEST(ParcelLimits, WritesPastMaxSizeFailAndStick) {
    Parcel parcel;
    std::vector<uint8_t> almostFull(Parcel::MAX_SIZE - 4, 0);
    setBytes(parcel, almostFull);
    // Filling the parcel to exactly MAX_SIZE is allowed.
    ASSERT_EQ(parcel.writeInt32(1), OK);
    EXPECT_EQ(parcel.dataSize(), Parcel::MAX_SIZE);
    EXPECT_EQ(parcel.errorCheck(), OK);
    // One word more is refused, the size is unchanged, and the error is recorded for errorCheck.
    EXPECT_EQ(parcel.writeInt32(2), -EMSGSIZE);
    EXPECT_EQ(parcel.dataSize(), Parcel::MAX_SIZE);
    EXPECT_EQ(parcel.errorCheck(), -EMSGSIZE);

    // Each writer refuses and leaves data and references untouched.
    setBytes(parcel, std::vector<uint8_t>(Parcel::MAX_SIZE - 4, 0));
    EXPECT_EQ(parcel.errorCheck(), OK);
    // "a" needs 8 bytes but only 4 are free.
    EXPECT_EQ(parcel.writeString16(String16("a")), -EMSGSIZE);
    EXPECT_EQ(parcel.writeStrongBinder(sp<FakeBinder>::make()), -EMSGSIZE);
    EXPECT_TRUE(parcel.references().empty());
    EXPECT_EQ(parcel.dataSize(), Parcel::MAX_SIZE - 4);
    // A later write that fits succeeds, but the parcel stays marked.
    EXPECT_EQ(parcel.writeNullString16(), OK);
    EXPECT_EQ(parcel.errorCheck(), -EMSGSIZE);
    parcel.clear();
    EXPECT_EQ(parcel.errorCheck(), OK);
    EXPECT_EQ(parcel.dataSize(), 0u);

    Parcel big;
    // MAX_SIZE / 2 units need 4 + (MAX_SIZE / 2 + 1) * 2 bytes, too many. With 3 fewer units the
    // size is 4 + (MAX_SIZE / 2 - 2) * 2 = MAX_SIZE exactly, already a multiple of 4.
    EXPECT_EQ(big.writeString16(String16(std::u16string(Parcel::MAX_SIZE / 2, u'x'))), -EMSGSIZE);
    EXPECT_EQ(big.dataSize(), 0u);
    EXPECT_EQ(big.writeString16(String16(std::u16string(Parcel::MAX_SIZE / 2 - 3, u'x'))), OK);
    EXPECT_EQ(big.dataSize(), Parcel::MAX_SIZE);
}

TEST(ParcelLimits, SetData) {
    Parcel parcel;
    parcel.writeStrongBinder(sp<FakeBinder>::make());
    parcel.setDataPosition(4);
    std::vector<uint8_t> tooBig(Parcel::MAX_SIZE + 1, 0);
    // An oversized setData fails and keeps the old 8 bytes and the reference.
    EXPECT_EQ(parcel.setData(tooBig.data(), tooBig.size()), -EMSGSIZE);
    EXPECT_EQ(parcel.dataSize(), 8u);
    EXPECT_EQ(parcel.references().size(), 1u);

    std::vector<uint8_t> bytes = {9, 0, 0, 0};
    ASSERT_EQ(parcel.setData(bytes.data(), bytes.size()), OK);
    bytes[0] = 1;  // the parcel holds its own copy
    // setData rewinds the position to 0 and drops the references.
    EXPECT_EQ(parcel.dataPosition(), 0u);
    EXPECT_TRUE(parcel.references().empty());
    EXPECT_EQ(parcel.readInt32(), 9);

    // From its own bytes, too.
    parcel.writeInt32(3);
    ASSERT_EQ(parcel.setData(parcel.data() + 4, 4), OK);
    EXPECT_EQ(parcel.readInt32(), 3);
    // A null pointer with zero length empties the parcel.
    EXPECT_EQ(parcel.setData(nullptr, 0), OK);
    EXPECT_EQ(parcel.dataSize(), 0u);
}
