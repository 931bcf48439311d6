// The capture file: pcapng with one interface of link type LINKTYPE_USER0
// and two packets per transaction, the call and the reply. Layout byte by
// byte: docs/capture.md.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "TapRecord.h"

namespace ctl {

constexpr uint16_t LINKTYPE_USER0 = 147;
// The packet header's version and length; a reader skips what it does not know.
constexpr uint8_t CAPTURE_VERSION = 1;
constexpr uint16_t CAPTURE_HEADER_SIZE = 72;
// Service names are at most this long (ipcd's limit); a longer one is cut.
constexpr size_t MAX_CAPTURE_NAME_BYTES = 255;

enum class PacketKind : uint8_t { Call = 0, Reply = 1 };

// The section header and interface description blocks that start the file.
std::string pcapngHeader();

// One enhanced packet block holding the packet, stamped with timeNs
// (CLOCK_REALTIME ns; the interface's resolution is nanoseconds).
std::string pcapngPacket(int64_t timeNs, const std::vector<uint8_t>& packet);

// The packet for one side of a transaction. transaction numbers the pair so
// that a reader links the reply to its call.
std::vector<uint8_t> capturePacket(const ipc::TapRecord& record, const std::string& service,
                                   uint32_t transaction, PacketKind kind);

// Both blocks of a transaction: the call at its time, the reply at time plus
// duration.
std::string captureBlocks(const ipc::TapRecord& record, const std::string& service,
                          uint32_t transaction);

}  // namespace ctl
