// Peers waiting for a turn, served by uid in rotation: one peer of each uid
// with a turn waiting, then the next of each.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <deque>
#include <unordered_map>

#include "Registry.h"

namespace ipcd {

class Turns {
  public:
    // Queues the peer behind the others of its uid.
    void push(uid_t uid, ConnId id);
    // The next peer in rotation; only while not empty().
    ConnId pop();
    bool empty() const { return waiting_ == 0; }
    size_t size() const { return waiting_; }
    void clear();

  private:
    std::unordered_map<uid_t, std::deque<ConnId>> byUid_;
    std::deque<uid_t> rotation_;  // the uids in byUid_
    size_t waiting_ = 0;
};

}  // namespace ipcd
