/*
 * Keeps the name registry. Each name lives once in byOrder_, a map keyed by its UTF-16 form, while
 * byName_ indexes the same entries by a view of their UTF-8 text and each connection's Owner lists
 * iterators to its own entries. A connection's first name creates its Owner and node number.
 * remove never deletes the Owner, so the node lasts until removeConnection. list and owners share
 * checkPage and the page template, which walks byOrder_ after a cursor until the writer reports
 * the page full.
 */
#include "Registry.h"

#include <time.h>

#include "String16.h"

namespace ipcd {

namespace {

bool validName(std::string_view name) {
    return ipc::wire::isValidServiceName(reinterpret_cast<const uint8_t*>(name.data()),
                                         name.size());
}

int64_t realtimeNs() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace

void appendUtf16(std::string_view utf8, std::u16string& out) {
    // Names are validated before they get here, so the platform's own UTF-8
    // decoder gives exactly the code units a client's String16 holds.
    out += ipc::String16(utf8.data(), utf8.size()).units();
}

Registry::Registry(uid_t ownUid, const std::vector<uid_t>& allowedUids, RegistryLimits limits)
    : registering_(ownUid, allowedUids), limits_(limits) {}

bool Registry::mayRegister(uid_t uid) const {
    return registering_.admits(uid);
}

status_t Registry::add(ConnId conn, uid_t uid, std::string_view name, uint32_t handle,
                       NodeId* node) {
    if (!mayRegister(uid)) return -EPERM;
    if (!validName(name)) return -EINVAL;
    auto found = byName_.find(name);
    if (found != byName_.end()) {
        // Re-registering by the holding connection only refreshes handle and timestamp; the entry
        // keeps its slot and LIST position, and its Owner must already exist here.
        Entry& entry = found->second->second;
        if (entry.conn != conn) return -EEXIST;
        entry.handle = handle;
        entry.registered = realtimeNs();
        *node = owners_[conn].node;
        return ipc::OK;
    }
    auto owner = owners_.find(conn);
    size_t held = owner == owners_.end() ? 0 : owner->second.names.size();
    // The limits apply only to new names, so a connection at its limit can still replace the
    // handle of a name it holds.
    if (held >= limits_.maxNamesPerConnection || byOrder_.size() >= limits_.maxNamesTotal) {
        return -ENOSPC;
    }
    if (owner == owners_.end()) {
        owner = owners_.emplace(conn, Owner{}).first;
        // Node numbers grow from 1 and this code never hands one out again, so a stale node from a
        // closed connection finds nothing in nodes_.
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
    entry.registered = realtimeNs();
    // The slot is the index the iterator is about to take in the owner's list; erase relies on it.
    entry.slot = owner->second.names.size();
    owner->second.names.push_back(it);
    // The key views entry.name inside the map node, which stays in place until that node is
    // erased, so byName_ must lose the key first.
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

status_t Registry::remove(ConnId conn, std::string_view name, uint32_t* handle) {
    if (!validName(name)) return -EINVAL;
    auto found = byName_.find(name);
    if (found == byName_.end()) return -ENOENT;
    if (found->second->second.conn != conn) return -EPERM;
    if (handle) *handle = found->second->second.handle;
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

status_t Registry::checkPage(std::string_view cursor, size_t maxBytes, size_t minBytes) {
    // minBytes is a header plus an entry for the longest name, so any page that passes holds at
    // least one entry; an empty cursor means start from the first name.
    return maxBytes < minBytes || (!cursor.empty() && !validName(cursor)) ? -EINVAL : ipc::OK;
}

template <typename Page, typename Add>
void Registry::page(std::string_view cursor, Page& writer, const Add& add) const {
    auto it = byOrder_.begin();
    if (!cursor.empty()) {
        scratch_.clear();
        appendUtf16(cursor, scratch_);
        // Strictly after the cursor, whether or not it is still registered.
        it = byOrder_.upper_bound(scratch_);
    }
    for (; it != byOrder_.end(); ++it) {
        if (!add(writer, it->second)) break;
    }
    // more is reported when the writer stopped before the end of the names.
    writer.finish(it != byOrder_.end());
}

status_t Registry::list(std::string_view cursor, std::vector<uint8_t>& out, size_t maxBytes) const {
    using namespace ipc::wire;
    status_t status = checkPage(cursor, maxBytes, LIST_HEADER_SIZE + listEntrySize(MAX_NAME_BYTES));
    if (status != ipc::OK) return status;
    ListPageWriter writer(out, maxBytes);
    page(cursor, writer, [&](ListPageWriter& page, const Entry& entry) {
        return page.add(entry.name, owners_.at(entry.conn).node, entry.handle);
    });
    return ipc::OK;
}

status_t Registry::owners(std::string_view cursor, std::vector<uint8_t>& out, size_t maxBytes,
                          const Describe& describe) const {
    using namespace ipc::wire;
    status_t status =
        checkPage(cursor, maxBytes, OWNERS_HEADER_SIZE + ownersEntrySize(MAX_NAME_BYTES));
    if (status != ipc::OK) return status;
    OwnersPageWriter writer(out, maxBytes);
    page(cursor, writer, [&](OwnersPageWriter& page, const Entry& entry) {
        OwnerEntry owner;
        owner.name = entry.name;
        owner.node = owners_.at(entry.conn).node;
        owner.handle = entry.handle;
        owner.registered = uint64_t(entry.registered);
        describe(entry.conn, &owner);
        return page.add(owner);
    });
    return ipc::OK;
}

size_t Registry::removeConnection(ConnId conn, std::vector<Binding>* removed) {
    auto owner = owners_.find(conn);
    if (owner == owners_.end()) return 0;
    size_t count = owner->second.names.size();
    // No slot bookkeeping here: the whole list is dropped with the Owner below.
    for (auto it : owner->second.names) {
        if (removed) removed->push_back({it->second.name, owner->second.node, it->second.handle});
        byName_.erase(std::string_view(it->second.name));
        byOrder_.erase(it);
    }
    nodes_.erase(owner->second.node);
    owners_.erase(owner);
    return count;
}

ConnId Registry::connectionOf(NodeId node) const {
    auto found = nodes_.find(node);
    // 0 never names a connection, so callers can treat it as absent.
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
