// Parcel readers and printing over arbitrary bytes.
//
// Input: byte 0 gives the number of script steps (mod MAX_STEPS + 1), the next
// bytes are the steps, and the rest becomes the parcel's data. Every step
// checks the reader contract: a failed read leaves the position alone, a
// successful one moves forward and stays within the data.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "IBinder.h"
#include "Parcel.h"
#include "String16.h"
#include "TextOutput.h"

using namespace ipc;

namespace {

constexpr size_t MAX_STEPS = 32;
constexpr uint8_t POSITION_AT_INFINITY = 31;

#define FUZZ_CHECK(condition)               \
    do {                                    \
        if (!(condition)) __builtin_trap(); \
    } while (0)

class DiscardOutput : public TextOutput {
  public:
    void print(const char* text, size_t length) override {
        FUZZ_CHECK(text != nullptr || length == 0);
        printed += length;
    }
    size_t printed = 0;
};

class NullBinder : public IBinder {
  public:
    status_t sendTransaction(uint32_t, const Parcel&, Parcel*, uint32_t) override {
        return -EINVAL;
    }
};

size_t decimalDigits(size_t value) {
    size_t digits = 1;
    while (value >= 10) {
        value /= 10;
        ++digits;
    }
    return digits;
}

// The printed length follows from the size alone; checks every byte printed.
void checkPrint(const Parcel& parcel) {
    DiscardOutput out;
    parcel.print(out);
    const size_t size = parcel.dataSize();
    const size_t refs = parcel.references().size();
    size_t expected = strlen("Parcel(") + decimalDigits(size) + strlen(" bytes");
    if (refs > 0) expected += strlen(", ") + decimalDigits(refs) + strlen(" refs");
    if (size == 0) {
        expected += 1;
    } else {
        expected += 1 + size / 4 * 9 + (size % 4 ? 1 + size % 4 * 2 : 0) + 2 + size + 2;
    }
    FUZZ_CHECK(out.printed == expected);
}

// Decoding what toUtf8 made gives the same text again.
void checkUtf8RoundTrip(const String16& text) {
    const std::string utf8 = text.toUtf8();
    FUZZ_CHECK(String16(utf8.data(), utf8.size()).toUtf8() == utf8);
}

void checkRead(const Parcel& parcel, size_t before, status_t status) {
    if (status == OK) {
        FUZZ_CHECK(parcel.dataPosition() > before);
        FUZZ_CHECK(parcel.dataPosition() <= parcel.dataSize());
    } else {
        FUZZ_CHECK(status == -ENODATA || status == -EPROTO || status == -EPERM);
        // A wrong interface token is consumed; nothing else that fails is.
        if (status == -EPERM) {
            FUZZ_CHECK(parcel.dataPosition() > before);
            FUZZ_CHECK(parcel.dataPosition() <= parcel.dataSize());
        } else {
            FUZZ_CHECK(parcel.dataPosition() == before);
        }
    }
}

void runStep(Parcel& parcel, uint8_t step) {
    const size_t before = parcel.dataPosition();
    const uint8_t argument = step >> 3;
    switch (step & 7) {
        case 0: {
            int32_t value = 0;
            checkRead(parcel, before, parcel.readInt32(&value));
            break;
        }
        case 1: {
            std::optional<String16> text;
            status_t status = parcel.readNullableString16(&text);
            checkRead(parcel, before, status);
            if (status == OK && text) {
                // What was read writes back and reads again the same.
                Parcel copy;
                FUZZ_CHECK(copy.writeString16(*text) == OK);
                FUZZ_CHECK(copy.readString16() == *text);
                FUZZ_CHECK(copy.dataPosition() == copy.dataSize());
                checkUtf8RoundTrip(*text);
            }
            break;
        }
        case 2:
            checkUtf8RoundTrip(parcel.readString16());
            FUZZ_CHECK(parcel.dataPosition() >= before);
            break;
        case 3: {
            sp<IBinder> binder;
            status_t status = parcel.readStrongBinder(&binder);
            checkRead(parcel, before, status);
            if (binder) {
                bool attached = false;
                for (const sp<IBinder>& reference : parcel.references()) {
                    attached = attached || reference == binder;
                }
                FUZZ_CHECK(attached);
            }
            break;
        }
        case 4: {
            const String16 descriptor(argument & 1 ? "demo.IEcho" : "");
            status_t status = parcel.enforceInterface(descriptor);
            checkRead(parcel, before, status);
            break;
        }
        case 5:
            parcel.setDataPosition(argument == POSITION_AT_INFINITY ? SIZE_MAX : argument * 4u);
            break;
        case 6:
            checkPrint(parcel);
            break;
        case 7: {
            // Appends an item; written data must fit or leave the parcel as it was.
            const size_t size = parcel.dataSize();
            status_t status = argument & 1 ? parcel.writeStrongBinder(sp<NullBinder>::make())
                                           : parcel.writeInt32(argument);
            FUZZ_CHECK(status == OK ? parcel.dataSize() == size + (argument & 1 ? 8 : 4)
                                    : parcel.dataSize() == size);
            FUZZ_CHECK(parcel.dataPosition() == before);
            break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t steps = std::min<size_t>(data[0] % (MAX_STEPS + 1), size - 1);
    const uint8_t* script = data + 1;
    const uint8_t* bytes = script + steps;
    const size_t byteCount = size - 1 - steps;

    Parcel parcel;
    if (parcel.setData(bytes, byteCount) != OK) return 0;
    checkUtf8RoundTrip(String16(reinterpret_cast<const char*>(bytes), byteCount));
    for (size_t i = 0; i < steps; ++i) runStep(parcel, script[i]);
    checkPrint(parcel);
    return 0;
}
