// How fast new connections are taken from the daemon: at a bounded rate, so
// a CONNECT flood costs a bounded share of a CPU (the daemon queues the
// rest, fairly between uids).
#pragma once

#include <chrono>

#include "ThreadSafety.h"

namespace ipc::transport {

// New service connections a process takes from the daemon per second, and
// how many it takes at once after a quiet spell. Past that it leaves the
// daemon's INCOMING frames unread for a while: the daemon queues them,
// sharing its queue fairly between uids, so a CONNECT flood costs the
// service at most this many accepts a second.
constexpr int ACCEPT_RATE_PER_SECOND = 4'000;
constexpr int ACCEPT_BURST = 256;
// Once the accepts are spent, reading stops until this many are back, so
// a flood wakes the process a few hundred times a second, not per accept.
constexpr int ACCEPT_RESUME = 32;

// Accepts left for new connections: ACCEPT_RATE_PER_SECOND, saved up to
// ACCEPT_BURST. Each INCOMING taken spends one, whatever becomes of it.
class AcceptBudget {
  public:
    void spend() EXCLUDES(mutex_);
    // Milliseconds to wait before taking more: 0 while accepts are left.
    int pauseMs() EXCLUDES(mutex_);

  private:
    friend void lockAcceptBudget(bool take);
    using Clock = std::chrono::steady_clock;
    void refill() REQUIRES(mutex_);

    Mutex mutex_;
    // May go below zero: an INCOMING read along with a reply is taken anyway.
    double left_ GUARDED_BY(mutex_) = ACCEPT_BURST;
    Clock::time_point last_ GUARDED_BY(mutex_) = Clock::now();
};

AcceptBudget& acceptBudget();

// For fork's handlers: a child inherits the budget as it was.
void lockAcceptBudget(bool take);

}  // namespace ipc::transport
