#include "Utf8.h"

namespace ipc::utf8 {

namespace {

// For a lead byte: the sequence length (0 when it cannot lead) and the range
// the first continuation byte must fall in. The narrowed ranges are what
// exclude overlong forms (E0, F0), surrogates (ED) and values past U+10FFFF (F4).
struct Lead {
    int length;
    uint8_t low;
    uint8_t high;
};

Lead classify(uint8_t byte) {
    if (byte >= 0xC2 && byte <= 0xDF) return {2, 0x80, 0xBF};
    if (byte == 0xE0) return {3, 0xA0, 0xBF};
    if (byte == 0xED) return {3, 0x80, 0x9F};
    if (byte >= 0xE1 && byte <= 0xEF) return {3, 0x80, 0xBF};
    if (byte == 0xF0) return {4, 0x90, 0xBF};
    if (byte >= 0xF1 && byte <= 0xF3) return {4, 0x80, 0xBF};
    if (byte == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

}  // namespace

size_t decode(const uint8_t* bytes, size_t size, char32_t* point) {
    uint8_t byte = bytes[0];
    if (byte < 0x80) {
        *point = byte;
        return 1;
    }
    Lead lead = classify(byte);
    if (lead.length == 0) {
        *point = INVALID;
        return 1;
    }
    char32_t value = byte & (0xFF >> (lead.length + 1));
    size_t i = 1;
    uint8_t low = lead.low;
    uint8_t high = lead.high;
    for (; i < size_t(lead.length); ++i) {
        if (i >= size || bytes[i] < low || bytes[i] > high) {
            *point = INVALID;
            return i;
        }
        value = (value << 6) | (bytes[i] & 0x3F);
        low = 0x80;
        high = 0xBF;
    }
    *point = value;
    return i;
}

}  // namespace ipc::utf8
