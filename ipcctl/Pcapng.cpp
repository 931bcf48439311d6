// pcapng blocks and the packet layout of docs/capture.md.
#include "Pcapng.h"

#include <algorithm>
#include <cstring>

namespace ctl {

namespace {

// Block types and option codes of the pcapng format. BYTE_ORDER_MAGIC, written in this file's byte
// order, tells a reader which order the section uses.
constexpr uint32_t SECTION_HEADER_BLOCK = 0x0A0D0D0A;
constexpr uint32_t INTERFACE_DESCRIPTION_BLOCK = 1;
constexpr uint32_t ENHANCED_PACKET_BLOCK = 6;
constexpr uint32_t BYTE_ORDER_MAGIC = 0x1A2B3C4D;
constexpr uint16_t OPTION_END = 0;
constexpr uint16_t SHB_USER_APPLICATION = 4;
constexpr uint16_t IF_NAME = 2;
constexpr uint16_t IF_TSRESOL = 9;
// 10^-9 s: the records' times are nanoseconds.
constexpr uint8_t NANOSECOND_RESOLUTION = 9;
// Offset of the comm field and its size in the packet header.
constexpr size_t COMM_OFFSET = 16;
constexpr size_t COMM_SIZE = 16;

// Little-endian, like every field here: put32 of 0x1A2B3C4D writes 4D 3C 2B 1A, which is the magic
// a reader checks.
void put16(std::string& out, uint16_t value) {
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>(value >> 8);
}

void put32(std::string& out, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((value >> shift) & 0xFF);
}

void pad4(std::string& out) {
    while (out.size() % 4 != 0) out += '\0';
}

// The length field holds the value's unpadded size: "ipcctl" writes length 6, then six bytes and
// two zeros, 12 bytes in all.
void option(std::string& out, uint16_t code, const std::string& value) {
    put16(out, code);
    put16(out, static_cast<uint16_t>(value.size()));
    out += value;
    pad4(out);
}

// A block: type, total length, body (padded to 4), total length again.
std::string block(uint32_t type, std::string body) {
    pad4(body);
    std::string out;
    // The 12 covers the type and the two length words: a 20-byte body gives a total of 32. The
    // body is padded first so that the total includes the padding.
    const uint32_t total = static_cast<uint32_t>(body.size() + 12);
    put32(out, type);
    put32(out, total);
    out += body;
    put32(out, total);
    return out;
}

void store32(std::vector<uint8_t>& out, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

std::string pcapngHeader() {
    std::string section;
    put32(section, BYTE_ORDER_MAGIC);
    put16(section, 1);           // major version
    put16(section, 0);           // minor version
    // A 64-bit length of all ones, written as two words.
    put32(section, 0xFFFFFFFF);  // section length: not given (-1)
    put32(section, 0xFFFFFFFF);
    option(section, SHB_USER_APPLICATION, "ipcctl");
    // The end-of-options option has code 0 and length 0, so one zero word writes both fields.
    put32(section, OPTION_END);

    std::string interface;
    put16(interface, LINKTYPE_USER0);
    put16(interface, 0);  // reserved
    put32(interface, 0);  // snap length: no limit
    option(interface, IF_NAME, "ipcctl");
    // The resolution is a one-byte value; option pads it to four bytes.
    option(interface, IF_TSRESOL, std::string(1, static_cast<char>(NANOSECOND_RESOLUTION)));
    put32(interface, OPTION_END);
    return block(SECTION_HEADER_BLOCK, section) + block(INTERFACE_DESCRIPTION_BLOCK, interface);
}

std::string pcapngPacket(int64_t timeNs, const std::vector<uint8_t>& packet) {
    // Times before the epoch are stamped at zero. The stamp goes high word first, then low word.
    const uint64_t stamp = timeNs < 0 ? 0 : static_cast<uint64_t>(timeNs);
    std::string body;
    // Interface 0 is the only one pcapngHeader describes.
    put32(body, 0);  // interface
    put32(body, static_cast<uint32_t>(stamp >> 32));
    put32(body, static_cast<uint32_t>(stamp));
    // The captured and original lengths are equal because the packet is written whole.
    put32(body, static_cast<uint32_t>(packet.size()));
    put32(body, static_cast<uint32_t>(packet.size()));
    body.append(reinterpret_cast<const char*>(packet.data()), packet.size());
    return block(ENHANCED_PACKET_BLOCK, body);
}

std::vector<uint8_t> capturePacket(const ipc::TapRecord& record, const std::string& service,
                                   uint32_t transaction, PacketKind kind) {
    const bool call = kind == PacketKind::Call;
    const std::vector<uint8_t>& parcel = call ? record.data : record.reply;
    const size_t nameSize = std::min(service.size(), MAX_CAPTURE_NAME_BYTES);
    // Rounded up to a multiple of 4 (a 5-byte name takes 8, an 8-byte name takes 8), so the parcel
    // starts aligned.
    const size_t paddedName = (nameSize + 3) & ~size_t{3};
    // Zero-filled, so unused comm bytes and the name's padding are zeros.
    std::vector<uint8_t> out(CAPTURE_HEADER_SIZE + paddedName + parcel.size(), 0);
    // Header layout, 72 bytes: version, kind and a 2-byte header size, then 32-bit fields for
    // transaction, pid, uid, 16 bytes of comm at offset 16, handle, code, flags, status, duration
    // low and high, the record's size, the bytes kept, dropped and name length. The name and then
    // the parcel follow.
    out[0] = CAPTURE_VERSION;
    out[1] = static_cast<uint8_t>(kind);
    out[2] = CAPTURE_HEADER_SIZE & 0xFF;
    out[3] = CAPTURE_HEADER_SIZE >> 8;
    store32(out, 4, transaction);
    store32(out, 8, static_cast<uint32_t>(record.pid));
    store32(out, 12, static_cast<uint32_t>(record.uid));
    // A comm of 16 bytes or more fills the field with no terminator.
    memcpy(out.data() + COMM_OFFSET, record.comm.data(), std::min(record.comm.size(), COMM_SIZE));
    store32(out, 32, record.handle);
    store32(out, 36, record.code);
    store32(out, 40, record.flags);
    store32(out, 44, static_cast<uint32_t>(record.status));
    const uint64_t duration = record.durationNs < 0 ? 0 : static_cast<uint64_t>(record.durationNs);
    // Duration goes low word then high, the reverse of the pcapng stamp's order; a negative
    // duration becomes zero.
    store32(out, 48, static_cast<uint32_t>(duration));
    store32(out, 52, static_cast<uint32_t>(duration >> 32));
    // The record's dataSize or replySize for this side, then how many of its bytes are actually
    // included here.
    store32(out, 56, call ? record.dataSize : record.replySize);
    store32(out, 60, static_cast<uint32_t>(parcel.size()));
    // Drops are carried only on the call packet, so a reader counts each drop once.
    store32(out, 64, call ? record.dropped : 0);
    store32(out, 68, static_cast<uint32_t>(nameSize));
    memcpy(out.data() + CAPTURE_HEADER_SIZE, service.data(), nameSize);
    // memcpy needs a valid pointer even for zero bytes, and an empty vector's data may be null.
    if (!parcel.empty()) {
        memcpy(out.data() + CAPTURE_HEADER_SIZE + paddedName, parcel.data(), parcel.size());
    }
    return out;
}

std::string captureBlocks(const ipc::TapRecord& record, const std::string& service,
                          uint32_t transaction) {
    // The reply is stamped at the call's time plus its duration; the shared transaction number
    // links the pair.
    return pcapngPacket(record.timeNs,
                        capturePacket(record, service, transaction, PacketKind::Call)) +
           pcapngPacket(record.timeNs + record.durationNs,
                        capturePacket(record, service, transaction, PacketKind::Reply));
}

}  // namespace ctl
