// Little-endian loads and stores: the byte order of every integer in a
// parcel and on the wire. The parcel library and the wire codec both use
// these; neither depends on the other for them.
#pragma once

#include <cstdint>

namespace ipc {

inline void storeU16(uint8_t* out, uint16_t value) {
    out[0] = uint8_t(value);
    out[1] = uint8_t(value >> 8);
}

inline void storeU32(uint8_t* out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out[i] = uint8_t(value >> (8 * i));
}

inline void storeU64(uint8_t* out, uint64_t value) {
    storeU32(out, uint32_t(value));
    storeU32(out + 4, uint32_t(value >> 32));
}

inline uint16_t loadU16(const uint8_t* in) {
    return uint16_t(in[0] | in[1] << 8);
}

inline uint32_t loadU32(const uint8_t* in) {
    return uint32_t(in[0]) | uint32_t(in[1]) << 8 | uint32_t(in[2]) << 16 | uint32_t(in[3]) << 24;
}

inline uint64_t loadU64(const uint8_t* in) {
    return uint64_t(loadU32(in)) | uint64_t(loadU32(in + 4)) << 32;
}

}  // namespace ipc
