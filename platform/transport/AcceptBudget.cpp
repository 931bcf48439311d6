/*
 * Meters accepts as a token bucket: spend and pauseMs each refill from elapsed steady-clock time
 * under the lock before lowering or reading the balance, which is capped at ACCEPT_BURST.
 */
#include "AcceptBudget.h"

#include <algorithm>

namespace ipc::transport {

void AcceptBudget::spend() {
    MutexLock lock(mutex_);
    refill();
    left_ -= 1;
}

int AcceptBudget::pauseMs() {
    MutexLock lock(mutex_);
    refill();
    if (left_ >= 1) return 0;
    // With left_ at -0.5, (32 + 0.5) * 1000 / 4000 is 8.125, truncated to 8, plus 1 gives 9 ms.
    return int((ACCEPT_RESUME - left_) * 1000 / ACCEPT_RATE_PER_SECOND) + 1;
}

void AcceptBudget::refill() {
    Clock::time_point now = Clock::now();
    double seconds = std::chrono::duration<double>(now - last_).count();
    left_ = std::min(double(ACCEPT_BURST), left_ + seconds * ACCEPT_RATE_PER_SECOND);
    last_ = now;
}

AcceptBudget& acceptBudget() {
    static AcceptBudget* budget = new AcceptBudget;
    return *budget;
}

void lockAcceptBudget(bool take) NO_THREAD_SAFETY_ANALYSIS {
    if (take) {
        acceptBudget().mutex_.lock();
    } else {
        acceptBudget().mutex_.unlock();
    }
}

}  // namespace ipc::transport
