// The payloads of every message kind, as docs/wire-format.md lays them out
// byte by byte: one place that encodes and decodes them for ipcd, the client
// library, the service host, the fuzzers and the tests' raw peers. Every
// decoder checks each length before it reads, and takes nothing from bytes
// it was not given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "Frame.h"

namespace ipc::wire {

// REGISTER: u32 handle, then the name's bytes (the rest of the payload).
constexpr size_t REGISTER_HEAD_SIZE = 4;
std::vector<uint8_t> encodeRegister(uint32_t handle, std::string_view name);
// False when the payload is shorter than the handle.
bool decodeRegister(const uint8_t* payload, size_t size, uint32_t* handle, std::string_view* name);

// CONNECT: u64 node.
constexpr size_t NODE_SIZE = 8;
std::vector<uint8_t> encodeNode(uint64_t node);
bool decodeNode(const uint8_t* payload, size_t size, uint64_t* node);

// REPLY to a LOOKUP: u64 node, u32 handle.
constexpr size_t LOOKUP_REPLY_SIZE = 12;
void encodeLookupReply(uint8_t out[LOOKUP_REPLY_SIZE], uint64_t node, uint32_t handle);
bool decodeLookupReply(const uint8_t* payload, size_t size, uint64_t* node, uint32_t* handle);

// TRANSACT: u32 handle, u32 flags, then the parcel.
constexpr size_t TRANSACT_HEAD_SIZE = 8;
void encodeTransactHead(uint8_t out[TRANSACT_HEAD_SIZE], uint32_t handle, uint32_t flags);
void decodeTransactHead(const uint8_t in[TRANSACT_HEAD_SIZE], uint32_t* handle, uint32_t* flags);

// REPLY to a LIST: u32 count, u32 more, then count entries of u64 node,
// u32 handle, u32 length and the name's bytes, zero-padded to 4.
constexpr size_t LIST_HEADER_SIZE = 8;
constexpr size_t LIST_ENTRY_HEAD_SIZE = 16;
constexpr size_t LIST_ALIGNMENT = 4;
// Bytes one entry takes for a name of nameSize bytes.
size_t listEntrySize(size_t nameSize);

// Builds a page (count, more, entries) at the end of a byte vector; LIST
// and OWNERS pages differ only in their entries.
class PageWriter {
  public:
    void finish(bool more);

  protected:
    PageWriter(std::vector<uint8_t>& out, size_t maxBytes);
    // Room for an entry of item bytes, counted; null, adding nothing, when
    // it would take the page past maxBytes.
    uint8_t* append(size_t item);

  private:
    std::vector<uint8_t>& out_;
    const size_t base_;
    const size_t maxBytes_;
    uint32_t count_ = 0;
};

class ListPageWriter : public PageWriter {
  public:
    ListPageWriter(std::vector<uint8_t>& out, size_t maxBytes) : PageWriter(out, maxBytes) {}
    // False, adding nothing, when the entry would take the page past maxBytes.
    bool add(std::string_view name, uint64_t node, uint32_t handle);
};

struct ListEntry {
    std::string_view name;  // points into the page
    uint64_t node;
    uint32_t handle;
};
// False for a page that is not exactly a header and its entries, with a
// more flag of 0 or 1 and names of at most MAX_NAME_BYTES.
bool decodeListPage(const uint8_t* page, size_t size, std::vector<ListEntry>* entries, bool* more);

// HELLO: empty, or u32 features (HELLO_TAPS, ...). Bytes past the features
// are ignored, so a later page may add fields.
constexpr size_t HELLO_FEATURES_SIZE = 4;
std::vector<uint8_t> encodeHello(uint32_t features);
// An empty or shorter payload says no features.
uint32_t decodeHello(const uint8_t* payload, size_t size);

// REPLY to an OWNERS: u32 count, u32 more, then count entries of u64 node,
// u32 handle, u32 pid, u32 uid, u32 flags, u64 registered, u64 handed,
// u32 length and the name's bytes, zero-padded to 4. Paged as LIST.
constexpr size_t OWNERS_HEADER_SIZE = LIST_HEADER_SIZE;
constexpr size_t OWNERS_ENTRY_HEAD_SIZE = 44;
// Owner flags.
constexpr uint32_t OWNER_TAPS = 1u << 0;
// Bytes one entry takes for a name of nameSize bytes.
size_t ownersEntrySize(size_t nameSize);

struct OwnerEntry {
    std::string_view name;  // points into the page
    uint64_t node = 0;
    uint32_t handle = 0;
    uint32_t pid = 0;  // 0: ipcd cannot vouch for it
    uint32_t uid = 0;
    uint32_t flags = 0;       // OWNER_TAPS
    uint64_t registered = 0;  // CLOCK_REALTIME ns
    uint64_t handed = 0;      // INCOMING frames handed to the node
};

class OwnersPageWriter : public PageWriter {
  public:
    OwnersPageWriter(std::vector<uint8_t>& out, size_t maxBytes) : PageWriter(out, maxBytes) {}
    // False, adding nothing, when the entry would take the page past maxBytes.
    bool add(const OwnerEntry& entry);
};

// False for a page that is not exactly a header and its entries, with a
// more flag of 0 or 1 and names of at most MAX_NAME_BYTES.
bool decodeOwnersPage(const uint8_t* page, size_t size, std::vector<OwnerEntry>* entries,
                      bool* more);

// ADDED and REMOVED: u64 node, u32 handle, then the name (rest of payload).
constexpr size_t NAME_NOTICE_HEAD_SIZE = 12;
std::vector<uint8_t> encodeNameNotice(uint64_t node, uint32_t handle, std::string_view name);
// False when the payload is shorter than node and handle.
bool decodeNameNotice(const uint8_t* payload, size_t size, uint64_t* node, uint32_t* handle,
                      std::string_view* name);

// MONITOR: u64 node, u32 maxBytes (the fd travels with the frame).
constexpr size_t MONITOR_SIZE = 12;
// maxBytes is at most MAX_TAP_BYTES (TapRecord.h).
std::vector<uint8_t> encodeMonitor(uint64_t node, uint32_t maxBytes);
// False unless the payload is exactly MONITOR_SIZE bytes.
bool decodeMonitor(const uint8_t* payload, size_t size, uint64_t* node, uint32_t* maxBytes);

}  // namespace ipc::wire
