// Who asked (WATCH) to hear of which names, looked up by name when one is
// registered or freed. No I/O, so it can be driven directly.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Errors.h"
#include "Limits.h"
#include "Registry.h"

namespace ipcd {

class Watches {
  public:
    explicit Watches(size_t maxPerConnection = MAX_WATCHES_PER_CONNECTION)
        : maxPerConnection_(maxPerConnection) {}

    // Adds a watch of name, or of every name when it is empty; watching a
    // name twice is one watch. 0, -EINVAL (not a valid name) or -ENOSPC (the
    // connection watches maxPerConnection names). *heldBytes grows by what
    // the watch takes.
    status_t add(ConnId conn, std::string_view name, size_t* heldBytes);
    void removeConnection(ConnId conn);

    // The connections watching name or every name, each once.
    void watchersOf(std::string_view name, std::vector<ConnId>* out) const;

  private:
    const size_t maxPerConnection_;
    std::unordered_set<ConnId> all_;
    std::unordered_map<std::string, std::unordered_set<ConnId>> byName_;
    std::unordered_map<ConnId, std::vector<std::string>> byConn_;
};

}  // namespace ipcd
