// The one UTF-8 decoder of the platform: String16's conversion, the wire
// codec's name check and the programs that show text step through it, so
// none can disagree about what is well-formed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ipc::utf8 {

// What decode() gives for an ill-formed sequence.
constexpr char32_t INVALID = 0xFFFFFFFF;

// Decodes the sequence that starts bytes[0..size), size > 0. Returns how
// many bytes it takes and sets *point to its code point; for an ill-formed
// one, *point is INVALID and the length is that of its maximal subpart (the
// lead byte and the continuation bytes that could still have been valid),
// so a decoder that replaces it with one U+FFFD looks at the bad byte
// afresh. Overlong forms, surrogates and values past U+10FFFF are
// ill-formed.
size_t decode(const uint8_t* bytes, size_t size, char32_t* point);

}  // namespace ipc::utf8
