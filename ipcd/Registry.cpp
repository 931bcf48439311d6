#include "Registry.h"

#include "Protocol.h"
#include "String16.h"

namespace ipcd {

namespace {

bool validName(std::string_view name) {
    return ipc::wire::isValidServiceName(reinterpret_cast<const uint8_t*>(name.data()),
                                         name.size());
}

}  // namespace

void appendUtf16(std::string_view utf8, std::u16string& out) {
    // Names are validated before they get here, so the platform's own UTF-8
    // decoder gives exactly the code units a client's String16 holds.
    out += ipc::String16(utf8.data(), utf8.size()).units();
}

Registry::Registry(uid_t ownUid, const std::vector<uid_t>& allowedUids, RegistryLimits limits)
    : ownUid_(ownUid), allowed_(allowedUids.begin(), allowedUids.end()), limits_(limits) {}

bool Registry::mayRegister(uid_t uid) const {
    return uid == 0 || uid == ownUid_ || allowed_.count(uid) != 0;
}

status_t Registry::add(ConnId conn, uid_t uid, std::string_view name, uint32_t handle,
                       NodeId* node) {
    if (!mayRegister(uid)) return -EPERM;
    if (!validName(name)) return -EINVAL;
    auto found = byName_.find(name);
    if (found != byName_.end()) {
        Entry& entry = found->second->second;
        if (entry.conn != conn) return -EEXIST;
        entry.handle = handle;
        *node = owners_[conn].node;
        return ipc::OK;
    }
    auto owner = owners_.find(conn);
    size_t held = owner == owners_.end() ? 0 : owner->second.names.size();
    if (held >= limits_.maxNamesPerConnection || byOrder_.size() >= limits_.maxNamesTotal) {
        return -ENOSPC;
    }
    if (owner == owners_.end()) {
        owner = owners_.emplace(conn, Owner{}).first;
        owner->second.node = nextNode_++;
        nodes_.emplace(owner->second.node, conn);
    }
    std::u16string key;
    appendUtf16(name, key);
    auto it = byOrder_.emplace(std::move(key), Entry{}).first;
    Entry& entry = it->second;
    entry.name.assign(name);
    entry.conn = conn;
    entry.handle = handle;
    entry.slot = owner->second.names.size();
    owner->second.names.push_back(it);
    byName_.emplace(std::string_view(entry.name), it);
    *node = owner->second.node;
    return ipc::OK;
}

void Registry::erase(Ordered::iterator it) {
    Entry& entry = it->second;
    auto& names = owners_[entry.conn].names;
    // Swap-remove from the owner's list, keeping the moved entry's slot right.
    names[entry.slot] = names.back();
    names[entry.slot]->second.slot = entry.slot;
    names.pop_back();
    byName_.erase(std::string_view(entry.name));
    byOrder_.erase(it);
}

status_t Registry::remove(ConnId conn, std::string_view name) {
    if (!validName(name)) return -EINVAL;
    auto found = byName_.find(name);
    if (found == byName_.end()) return -ENOENT;
    if (found->second->second.conn != conn) return -EPERM;
    erase(found->second);
    return ipc::OK;
}

status_t Registry::lookup(std::string_view name, NodeId* node, uint32_t* handle) const {
    if (!validName(name)) return -EINVAL;
    auto found = byName_.find(name);
    if (found == byName_.end()) return -ENOENT;
    const Entry& entry = found->second->second;
    *node = owners_.at(entry.conn).node;
    *handle = entry.handle;
    return ipc::OK;
}

status_t Registry::list(std::string_view cursor, std::vector<uint8_t>& out, size_t maxBytes) const {
    if (maxBytes <
        ipc::wire::LIST_HEADER_SIZE + ipc::wire::listEntrySize(ipc::wire::MAX_NAME_BYTES)) {
        return -EINVAL;
    }
    auto it = byOrder_.begin();
    if (!cursor.empty()) {
        if (!validName(cursor)) return -EINVAL;
        scratch_.clear();
        appendUtf16(cursor, scratch_);
        // Strictly after the cursor, whether or not it is still registered.
        it = byOrder_.upper_bound(scratch_);
    }
    ipc::wire::ListPageWriter page(out, maxBytes);
    for (; it != byOrder_.end(); ++it) {
        const Entry& entry = it->second;
        if (!page.add(entry.name, owners_.at(entry.conn).node, entry.handle)) break;
    }
    page.finish(it != byOrder_.end());
    return ipc::OK;
}

size_t Registry::removeConnection(ConnId conn) {
    auto owner = owners_.find(conn);
    if (owner == owners_.end()) return 0;
    size_t count = owner->second.names.size();
    for (auto it : owner->second.names) {
        byName_.erase(std::string_view(it->second.name));
        byOrder_.erase(it);
    }
    nodes_.erase(owner->second.node);
    owners_.erase(owner);
    return count;
}

ConnId Registry::connectionOf(NodeId node) const {
    auto found = nodes_.find(node);
    return found == nodes_.end() ? 0 : found->second;
}

NodeId Registry::nodeOf(ConnId conn) const {
    auto owner = owners_.find(conn);
    return owner == owners_.end() ? 0 : owner->second.node;
}

size_t Registry::namesOf(ConnId conn) const {
    auto owner = owners_.find(conn);
    return owner == owners_.end() ? 0 : owner->second.names.size();
}

}  // namespace ipcd
