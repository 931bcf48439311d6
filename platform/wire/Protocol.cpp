#include "Protocol.h"

#include <cstring>

#include "ByteOrder.h"

namespace ipc::wire {

std::vector<uint8_t> encodeRegister(uint32_t handle, std::string_view name) {
    std::vector<uint8_t> out;
    out.reserve(REGISTER_HEAD_SIZE + name.size());
    putU32(out, handle);
    out.insert(out.end(), name.begin(), name.end());
    return out;
}

bool decodeRegister(const uint8_t* payload, size_t size, uint32_t* handle, std::string_view* name) {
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

void decodeTransactHead(const uint8_t in[TRANSACT_HEAD_SIZE], uint32_t* handle, uint32_t* flags) {
    *handle = loadU32(in);
    *flags = loadU32(in + 4);
}

size_t listEntrySize(size_t nameSize) {
    return LIST_ENTRY_HEAD_SIZE + ((nameSize + LIST_ALIGNMENT - 1) & ~(LIST_ALIGNMENT - 1));
}

ListPageWriter::ListPageWriter(std::vector<uint8_t>& out, size_t maxBytes)
    : out_(out), base_(out.size()), maxBytes_(maxBytes) {
    out_.resize(base_ + LIST_HEADER_SIZE);
}

bool ListPageWriter::add(std::string_view name, uint64_t node, uint32_t handle) {
    size_t item = listEntrySize(name.size());
    if (out_.size() - base_ + item > maxBytes_) return false;
    size_t at = out_.size();
    out_.resize(at + item);
    uint8_t* entry = out_.data() + at;
    storeU64(entry, node);
    storeU32(entry + 8, handle);
    storeU32(entry + 12, uint32_t(name.size()));
    memcpy(entry + LIST_ENTRY_HEAD_SIZE, name.data(), name.size());
    memset(entry + LIST_ENTRY_HEAD_SIZE + name.size(), 0,
           item - LIST_ENTRY_HEAD_SIZE - name.size());
    ++count_;
    return true;
}

void ListPageWriter::finish(bool more) {
    storeU32(out_.data() + base_, count_);
    storeU32(out_.data() + base_ + 4, more ? 1 : 0);
}

bool decodeListPage(const uint8_t* page, size_t size, std::vector<ListEntry>* entries, bool* more) {
    if (size < LIST_HEADER_SIZE) return false;
    uint32_t count = loadU32(page);
    uint32_t moreFlag = loadU32(page + 4);
    if (moreFlag > 1) return false;
    size_t offset = LIST_HEADER_SIZE;
    for (uint32_t i = 0; i < count; ++i) {
        if (size - offset < LIST_ENTRY_HEAD_SIZE) return false;
        const uint8_t* entry = page + offset;
        size_t length = loadU32(entry + 12);
        if (length > MAX_NAME_BYTES || size - offset < listEntrySize(length)) return false;
        entries->push_back(ListEntry{
            std::string_view(reinterpret_cast<const char*>(entry + LIST_ENTRY_HEAD_SIZE), length),
            loadU64(entry), loadU32(entry + 8)});
        offset += listEntrySize(length);
    }
    *more = moreFlag == 1;
    return offset == size;
}

}  // namespace ipc::wire
