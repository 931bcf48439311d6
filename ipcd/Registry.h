// The name registry of ipcd: names bound to connections, nodes, the uid
// policy and the LIST order. No I/O, so it can be driven directly.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Errors.h"
#include "Limits.h"
#include "Protocol.h"

namespace ipcd {

using ipc::status_t;

// The daemon's id for one client connection; never 0.
using ConnId = uint64_t;
// The protocol's id for one connection that registered names; from 1.
using NodeId = uint64_t;

// Root, ipcd's own uid and the uids an option names: who may register, and
// who may monitor.
class UidPolicy {
  public:
    UidPolicy(uid_t ownUid, const std::vector<uid_t>& allowedUids)
        : ownUid_(ownUid), allowed_(allowedUids.begin(), allowedUids.end()) {}
    bool admits(uid_t uid) const { return uid == 0 || uid == ownUid_ || allowed_.count(uid) != 0; }

  private:
    uid_t ownUid_;
    std::unordered_set<uid_t> allowed_;
};

struct RegistryLimits {
    size_t maxNamesPerConnection = MAX_NAMES_PER_CONNECTION;
    size_t maxNamesTotal = MAX_NAMES_TOTAL;
};

class Registry {
  public:
    // ownUid and root may always register; allowedUids are admitted too.
    Registry(uid_t ownUid, const std::vector<uid_t>& allowedUids, RegistryLimits limits = {});
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    bool mayRegister(uid_t uid) const;

    // Binds name to (conn, handle). 0, or in this order of checks: -EPERM
    // (uid not admitted), -EINVAL (bad name), -EEXIST (held by another
    // connection), -ENOSPC (a name limit). The same connection registering a
    // name again replaces the handle. *node receives the connection's node.
    status_t add(ConnId conn, uid_t uid, std::string_view name, uint32_t handle, NodeId* node);

    // 0, -EINVAL (bad name), -ENOENT (not registered) or -EPERM (held by
    // another connection). *handle, when given, receives the freed handle.
    status_t remove(ConnId conn, std::string_view name, uint32_t* handle = nullptr);

    // 0 with the binding, -EINVAL or -ENOENT.
    status_t lookup(std::string_view name, NodeId* node, uint32_t* handle) const;

    // Appends a LIST reply payload to out: u32 count, u32 more, then the
    // entries of the names sorted by UTF-16 code unit that follow cursor (all
    // names when it is empty), as many as fit in maxBytes of payload. Each
    // entry: u64 node, u32 handle, u32 length, the name, zero padding to 4.
    // -EINVAL for a cursor that is not a valid name; out is then unchanged.
    status_t list(std::string_view cursor, std::vector<uint8_t>& out, size_t maxBytes) const;

    // The same for an OWNERS reply: name, node, handle and registration
    // time come from here; describe(conn, &entry) fills in what the server
    // knows of the owning connection (pid, uid, flags, handed).
    using Describe = std::function<void(ConnId, ipc::wire::OwnerEntry*)>;
    status_t owners(std::string_view cursor, std::vector<uint8_t>& out, size_t maxBytes,
                    const Describe& describe) const;

    struct Binding {
        std::string name;
        NodeId node = 0;
        uint32_t handle = 0;
    };
    // Forgets the connection's names and node. Returns how many names it
    // held; *removed, when given, receives them.
    size_t removeConnection(ConnId conn, std::vector<Binding>* removed = nullptr);

    // The connection behind a node; 0 when the node is gone.
    ConnId connectionOf(NodeId node) const;
    // The node of a connection; 0 when it never registered.
    NodeId nodeOf(ConnId conn) const;

    size_t size() const { return byOrder_.size(); }
    size_t namesOf(ConnId conn) const;

  private:
    struct Entry {
        std::string name;  // UTF-8, as registered
        ConnId conn = 0;
        uint32_t handle = 0;
        size_t slot = 0;         // index in the owner's list
        int64_t registered = 0;  // CLOCK_REALTIME ns of the latest REGISTER
    };
    using Ordered = std::map<std::u16string, Entry>;
    struct Owner {
        NodeId node = 0;
        std::vector<Ordered::iterator> names;
    };

    void erase(Ordered::iterator it);
    // Whether a page of maxBytes can be made after cursor: -EINVAL for a
    // page too small for the longest name or a cursor that is not a name.
    static status_t checkPage(std::string_view cursor, size_t maxBytes, size_t minBytes);
    // Adds the names after a checked cursor in LIST order to writer, as many
    // as add takes (false: the page is full), and finishes the page.
    template <typename Page, typename Add>
    void page(std::string_view cursor, Page& writer, const Add& add) const;

    const UidPolicy registering_;
    const RegistryLimits limits_;
    // Sorted by UTF-16 code unit for LIST; the hash index serves look-ups
    // without converting the name. Its keys view Entry::name.
    Ordered byOrder_;
    std::unordered_map<std::string_view, Ordered::iterator> byName_;
    std::unordered_map<ConnId, Owner> owners_;
    std::unordered_map<NodeId, ConnId> nodes_;
    NodeId nextNode_ = 1;
    mutable std::u16string scratch_;  // the converted LIST cursor, reused
};

// Appends valid UTF-8 (as isValidServiceName accepts) to out as UTF-16.
void appendUtf16(std::string_view utf8, std::u16string& out);

}  // namespace ipcd
