/*
 * Encodes and decodes the little-endian payloads of the ipcd and service messages, writing with
 * the store and put helpers and reading with the load helpers. Fixed-size payloads must match
 * their size exactly, while REGISTER and the name notices take the name as every byte after their
 * fixed head. LIST and OWNERS replies share one page layout. PageWriter reserves the
 * count-and-more header when it is built, each add appends a padded entry while it still fits, and
 * finish fills in the header last. walkPage decodes either kind of page, given each entry's fixed
 * size and where its length field sits. Decoded names are views into the caller's payload, so they
 * are valid only while that payload lives.
 */
#include "Protocol.h"

#include <cstring>

#include "ByteOrder.h"

namespace ipc::wire {

std::vector<uint8_t> encodeRegister(uint32_t handle, std::string_view name) {
    std::vector<uint8_t> out;
    out.reserve(REGISTER_HEAD_SIZE + name.size());
    putU32(out, handle);
    // No length field precedes the name; the decoder takes the rest of the payload as the name, so
    // nothing may follow it.
    out.insert(out.end(), name.begin(), name.end());
    return out;
}

bool decodeRegister(const uint8_t* payload, size_t size, uint32_t* handle, std::string_view* name) {
    // A payload of exactly 4 bytes yields an empty name; the name's content is not checked here.
    if (size < REGISTER_HEAD_SIZE) return false;
    *handle = loadU32(payload);
    *name = std::string_view(reinterpret_cast<const char*>(payload) + REGISTER_HEAD_SIZE,
                             size - REGISTER_HEAD_SIZE);
    return true;
}

std::vector<uint8_t> encodeNode(uint64_t node) {
    std::vector<uint8_t> out;
    putU64(out, node);
    return out;
}

bool decodeNode(const uint8_t* payload, size_t size, uint64_t* node) {
    // Exact size: a CONNECT payload with even one trailing byte is rejected.
    if (size != NODE_SIZE) return false;
    *node = loadU64(payload);
    return true;
}

void encodeLookupReply(uint8_t out[LOOKUP_REPLY_SIZE], uint64_t node, uint32_t handle) {
    storeU64(out, node);
    storeU32(out + 8, handle);
}

bool decodeLookupReply(const uint8_t* payload, size_t size, uint64_t* node, uint32_t* handle) {
    if (size != LOOKUP_REPLY_SIZE) return false;
    *node = loadU64(payload);
    *handle = loadU32(payload + 8);
    return true;
}

void encodeTransactHead(uint8_t out[TRANSACT_HEAD_SIZE], uint32_t handle, uint32_t flags) {
    storeU32(out, handle);
    storeU32(out + 4, flags);
}

// No length check is done here, so the caller must already have at least TRANSACT_HEAD_SIZE bytes
// in hand.
void decodeTransactHead(const uint8_t in[TRANSACT_HEAD_SIZE], uint32_t* handle, uint32_t* flags) {
    *handle = loadU32(in);
    *flags = loadU32(in + 4);
}

namespace {

size_t padded(size_t size) {
    // Rounds up to a multiple of LIST_ALIGNMENT; the mask works only because that value is a power
    // of two. For example 5 becomes 8, 8 stays 8, and 0 stays 0.
    return (size + LIST_ALIGNMENT - 1) & ~(LIST_ALIGNMENT - 1);
}

// Copies the name after an entry's fixed part and zero-pads it.
void putName(uint8_t* entry, size_t head, std::string_view name) {
    memcpy(entry + head, name.data(), name.size());
    // Zeros the gap up to the padded length; a 5-byte name gets 3 zero bytes.
    memset(entry + head + name.size(), 0, padded(name.size()) - name.size());
}

// Walks a page of entries with a fixed part of head bytes whose name length
// is the u32 at lengthAt; each(entry, name) takes one entry.
template <typename Each>
bool walkPage(const uint8_t* page, size_t size, size_t head, size_t lengthAt, bool* more,
              Each each) {
    if (size < LIST_HEADER_SIZE) return false;
    uint32_t count = loadU32(page);
    uint32_t moreFlag = loadU32(page + 4);
    // Any value other than 0 or 1 makes the page invalid.
    if (moreFlag > 1) return false;
    size_t offset = LIST_HEADER_SIZE;
    // count comes from the peer, but each entry consumes at least head bytes, so a huge count
    // fails once the bytes run out.
    for (uint32_t i = 0; i < count; ++i) {
        // offset never exceeds size, because every advance was checked first, so comparing the
        // remaining bytes cannot wrap.
        if (size - offset < head) return false;
        const uint8_t* entry = page + offset;
        size_t length = loadU32(entry + lengthAt);
        // Capping length before padded() keeps the sum small. The whole entry must fit before the
        // callback sees it.
        if (length > MAX_NAME_BYTES || size - offset < head + padded(length)) return false;
        each(entry, std::string_view(reinterpret_cast<const char*>(entry + head), length));
        offset += head + padded(length);
    }
    *more = moreFlag == 1;
    // Bytes left over after count entries make the page invalid.
    return offset == size;
}

}  // namespace

size_t listEntrySize(size_t nameSize) {
    // For example, a 5-byte name takes 16 + 8 = 24 bytes.
    return LIST_ENTRY_HEAD_SIZE + padded(nameSize);
}

PageWriter::PageWriter(std::vector<uint8_t>& out, size_t maxBytes)
    : out_(out), base_(out.size()), maxBytes_(maxBytes) {
    out_.resize(base_ + LIST_HEADER_SIZE);
}

uint8_t* PageWriter::append(size_t item) {
    // maxBytes counts from base_, header included. With maxBytes 64, the header (8) and two
    // 24-byte entries fill 56, so a third entry would reach 80 and is refused. The returned
    // pointer lasts only until the next append, since resize may move the data.
    if (out_.size() - base_ + item > maxBytes_) return nullptr;
    size_t at = out_.size();
    out_.resize(at + item);
    ++count_;
    return out_.data() + at;
}

void PageWriter::finish(bool more) {
    // Until finish runs, the header holds the zeros written by the constructor's resize.
    storeU32(out_.data() + base_, count_);
    storeU32(out_.data() + base_ + 4, more ? 1 : 0);
}

bool ListPageWriter::add(std::string_view name, uint64_t node, uint32_t handle) {
    uint8_t* entry = append(listEntrySize(name.size()));
    if (!entry) return false;
    storeU64(entry, node);
    storeU32(entry + 8, handle);
    // The length goes at offset 12, the lengthAt that decodeListPage passes to walkPage.
    storeU32(entry + 12, uint32_t(name.size()));
    putName(entry, LIST_ENTRY_HEAD_SIZE, name);
    return true;
}

bool decodeListPage(const uint8_t* page, size_t size, std::vector<ListEntry>* entries, bool* more) {
    // Entries are pushed as they are walked, so a page that fails may still leave earlier entries
    // in the vector.
    return walkPage(page, size, LIST_ENTRY_HEAD_SIZE, 12, more,
                    [&](const uint8_t* entry, std::string_view name) {
                        entries->push_back(ListEntry{name, loadU64(entry), loadU32(entry + 8)});
                    });
}

std::vector<uint8_t> encodeHello(uint32_t features) {
    std::vector<uint8_t> out;
    putU32(out, features);
    return out;
}

uint32_t decodeHello(const uint8_t* payload, size_t size) {
    // With fewer than 4 bytes there are no features, and bytes beyond the first 4 are ignored.
    return size < HELLO_FEATURES_SIZE ? 0 : loadU32(payload);
}

size_t ownersEntrySize(size_t nameSize) {
    return OWNERS_ENTRY_HEAD_SIZE + padded(nameSize);
}

bool OwnersPageWriter::add(const OwnerEntry& owner) {
    uint8_t* entry = append(ownersEntrySize(owner.name.size()));
    if (!entry) return false;
    storeU64(entry, owner.node);
    storeU32(entry + 8, owner.handle);
    storeU32(entry + 12, owner.pid);
    storeU32(entry + 16, owner.uid);
    storeU32(entry + 20, owner.flags);
    storeU64(entry + 24, owner.registered);
    storeU64(entry + 32, owner.handed);
    // Offset 40 matches the lengthAt in decodeOwnersPage; the name starts at 44.
    storeU32(entry + 40, uint32_t(owner.name.size()));
    putName(entry, OWNERS_ENTRY_HEAD_SIZE, owner.name);
    return true;
}

bool decodeOwnersPage(const uint8_t* page, size_t size, std::vector<OwnerEntry>* entries,
                      bool* more) {
    return walkPage(page, size, OWNERS_ENTRY_HEAD_SIZE, 40, more,
                    [&](const uint8_t* entry, std::string_view name) {
                        OwnerEntry owner;
                        owner.name = name;
                        owner.node = loadU64(entry);
                        owner.handle = loadU32(entry + 8);
                        owner.pid = loadU32(entry + 12);
                        owner.uid = loadU32(entry + 16);
                        owner.flags = loadU32(entry + 20);
                        owner.registered = loadU64(entry + 24);
                        owner.handed = loadU64(entry + 32);
                        entries->push_back(owner);
                    });
}

std::vector<uint8_t> encodeNameNotice(uint64_t node, uint32_t handle, std::string_view name) {
    std::vector<uint8_t> out;
    out.reserve(NAME_NOTICE_HEAD_SIZE + name.size());
    putU64(out, node);
    putU32(out, handle);
    out.insert(out.end(), name.begin(), name.end());
    return out;
}

bool decodeNameNotice(const uint8_t* payload, size_t size, uint64_t* node, uint32_t* handle,
                      std::string_view* name) {
    if (size < NAME_NOTICE_HEAD_SIZE) return false;
    *node = loadU64(payload);
    *handle = loadU32(payload + 8);
    *name = std::string_view(reinterpret_cast<const char*>(payload) + NAME_NOTICE_HEAD_SIZE,
                             size - NAME_NOTICE_HEAD_SIZE);
    return true;
}

std::vector<uint8_t> encodeMonitor(uint64_t node, uint32_t maxBytes) {
    std::vector<uint8_t> out;
    out.reserve(MONITOR_SIZE);
    putU64(out, node);
    putU32(out, maxBytes);
    return out;
}

bool decodeMonitor(const uint8_t* payload, size_t size, uint64_t* node, uint32_t* maxBytes) {
    // maxBytes is returned without a range check.
    if (size != MONITOR_SIZE) return false;
    *node = loadU64(payload);
    *maxBytes = loadU32(payload + 8);
    return true;
}

}  // namespace ipc::wire
