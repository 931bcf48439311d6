/*
 * Hands out queued connection ids fairly by uid: each uid with waiting ids appears once in
 * rotation_. pop serves the front uid's oldest id, then moves that uid to the back while it still
 * has ids waiting.
 */
#include "Turns.h"

namespace ipcd {

void Turns::push(uid_t uid, ConnId id) {
    std::deque<ConnId>& ofUid = byUid_[uid];
    // Example: push(A,1), push(A,2), push(B,3) gives the rotation A,B, and pops return 1, 3, 2.
    if (ofUid.empty()) rotation_.push_back(uid);
    ofUid.push_back(id);
    ++waiting_;
}

// Requires at least one waiting id.
ConnId Turns::pop() {
    const uid_t uid = rotation_.front();
    rotation_.pop_front();
    auto ofUid = byUid_.find(uid);
    const ConnId id = ofUid->second.front();
    ofUid->second.pop_front();
    if (ofUid->second.empty()) {
        byUid_.erase(ofUid);
    } else {
        rotation_.push_back(uid);
    }
    --waiting_;
    return id;
}

void Turns::clear() {
    byUid_.clear();
    rotation_.clear();
    waiting_ = 0;
}

}  // namespace ipcd
