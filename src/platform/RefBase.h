// Intrusive reference counting for objects held through sp<T>.
#pragma once

#include <atomic>
#include <cstdint>

namespace ipc {

class RefBase {
  public:
    void incStrong() const { strong_.fetch_add(1, std::memory_order_relaxed); }

    // Deletes the object when the last strong reference goes.
    void decStrong() const {
        if (strong_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            delete this;
        }
    }

    int32_t strongCount() const { return strong_.load(std::memory_order_relaxed); }

    RefBase(const RefBase&) = delete;
    RefBase& operator=(const RefBase&) = delete;

  protected:
    RefBase() = default;
    virtual ~RefBase() = default;

  private:
    mutable std::atomic<int32_t> strong_{0};
};

}  // namespace ipc
