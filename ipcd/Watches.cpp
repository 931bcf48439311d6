/*
 * Keeps three indexes that add fills and removeConnection empties together: all_ holds connections
 * watching every name, byName_ maps a name to its watchers, and byConn_ lists each connection's
 * names so removal needs no scan of byName_.
 */
#include "Watches.h"

#include <algorithm>

#include "Frame.h"

namespace ipcd {

status_t Watches::add(ConnId conn, std::string_view name, size_t* heldBytes) {
    if (name.empty()) {
        // insert reports false for a repeat, so heldBytes grows only once.
        if (all_.insert(conn).second) *heldBytes += WATCH_HELD_BYTES;
        return ipc::OK;
    }
    if (!ipc::wire::isValidServiceName(reinterpret_cast<const uint8_t*>(name.data()),
                                       name.size())) {
        return -EINVAL;
    }
    std::vector<std::string>& mine = byConn_[conn];
    if (std::find(mine.begin(), mine.end(), name) != mine.end()) return ipc::OK;
    if (mine.size() >= maxPerConnection_) {
        // Only reached when the limit is 0; drops the empty entry that byConn_[conn] just made.
        if (mine.empty()) byConn_.erase(conn);
        return -ENOSPC;
    }
    mine.emplace_back(name);
    byName_[mine.back()].insert(conn);
    *heldBytes += WATCH_HELD_BYTES + name.size();
    return ipc::OK;
}

void Watches::removeConnection(ConnId conn) {
    all_.erase(conn);
    auto mine = byConn_.find(conn);
    if (mine == byConn_.end()) return;
    for (const std::string& name : mine->second) {
        auto watchers = byName_.find(name);
        // add puts every name in byConn_ into byName_ as well, so this find always succeeds.
        watchers->second.erase(conn);
        if (watchers->second.empty()) byName_.erase(watchers);
    }
    byConn_.erase(mine);
}

void Watches::watchersOf(std::string_view name, std::vector<ConnId>* out) const {
    out->assign(all_.begin(), all_.end());
    // Heterogeneous look-up needs C++20's transparent hashing; names are
    // short, so a key is made.
    auto watchers = byName_.find(std::string(name));
    if (watchers == byName_.end()) return;
    for (ConnId conn : watchers->second) {
        // Skips connections already copied from all_, so each appears once.
        if (!all_.count(conn)) out->push_back(conn);
    }
}

}  // namespace ipcd
