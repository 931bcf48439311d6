// UTF-8 <-> UTF-16 conversion.
//
// Decoding replaces each maximal subpart of an ill-formed sequence with one
// U+FFFD (the practice Unicode recommends, and what most decoders do): a lead
// byte followed by some valid continuation bytes and then a bad one yields one
// U+FFFD for the valid start, and the bad byte is looked at afresh. Overlong
// forms, UTF-16 surrogates encoded in UTF-8 and values above U+10FFFF are
// ill-formed; their lead bytes can never start a valid sequence with those
// continuations, so each byte becomes its own U+FFFD.
#include "String16.h"

#include <cstdint>
#include <cstring>

#include "Utf8.h"

namespace ipc {

namespace {

constexpr char16_t REPLACEMENT = 0xFFFD;
constexpr char32_t MAX_BMP = 0xFFFF;
constexpr char16_t HIGH_SURROGATE_FIRST = 0xD800;
constexpr char16_t LOW_SURROGATE_FIRST = 0xDC00;
constexpr char16_t SURROGATE_LAST = 0xDFFF;
constexpr char32_t SUPPLEMENTARY_BASE = 0x10000;

bool isHighSurrogate(char16_t unit) {
    return unit >= HIGH_SURROGATE_FIRST && unit < LOW_SURROGATE_FIRST;
}
bool isLowSurrogate(char16_t unit) {
    return unit >= LOW_SURROGATE_FIRST && unit <= SURROGATE_LAST;
}

void appendCodePoint(std::u16string& out, char32_t point) {
    if (point <= MAX_BMP) {
        out.push_back(static_cast<char16_t>(point));
        return;
    }
    point -= SUPPLEMENTARY_BASE;
    out.push_back(static_cast<char16_t>(HIGH_SURROGATE_FIRST + (point >> 10)));
    out.push_back(static_cast<char16_t>(LOW_SURROGATE_FIRST + (point & 0x3FF)));
}

std::u16string decodeUtf8(const char* text, size_t length) {
    std::u16string out;
    if (!text) return out;
    // Never more units than bytes.
    out.reserve(length);
    const auto* bytes = reinterpret_cast<const uint8_t*>(text);
    size_t i = 0;
    while (i < length) {
        char32_t point;
        i += utf8::decode(bytes + i, length - i, &point);
        if (point == utf8::INVALID) {
            out.push_back(REPLACEMENT);
        } else {
            appendCodePoint(out, point);
        }
    }
    return out;
}

void appendUtf8(std::string& out, char32_t point) {
    if (point < 0x80) {
        out.push_back(static_cast<char>(point));
    } else if (point < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (point >> 6)));
        out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
    } else if (point < SUPPLEMENTARY_BASE) {
        out.push_back(static_cast<char>(0xE0 | (point >> 12)));
        out.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (point >> 18)));
        out.push_back(static_cast<char>(0x80 | ((point >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
    }
}

}  // namespace

String16::String16(const char* utf8) : units_(decodeUtf8(utf8, utf8 ? strlen(utf8) : 0)) {}

String16::String16(const char* utf8, size_t length) : units_(decodeUtf8(utf8, length)) {}

std::string String16::toUtf8() const {
    std::string out;
    out.reserve(units_.size());
    const size_t count = units_.size();
    for (size_t i = 0; i < count; ++i) {
        char16_t unit = units_[i];
        if (isHighSurrogate(unit) && i + 1 < count && isLowSurrogate(units_[i + 1])) {
            char32_t point = SUPPLEMENTARY_BASE + ((char32_t{unit} - HIGH_SURROGATE_FIRST) << 10) +
                             (units_[i + 1] - LOW_SURROGATE_FIRST);
            appendUtf8(out, point);
            ++i;
        } else if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
            appendUtf8(out, REPLACEMENT);
        } else {
            appendUtf8(out, unit);
        }
    }
    return out;
}

}  // namespace ipc
