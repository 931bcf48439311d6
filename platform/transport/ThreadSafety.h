// Clang's thread-safety annotations (-Wthread-safety, on in clang builds):
// state marked GUARDED_BY may only be touched with its lock held, and a
// function marked REQUIRES only called so. No-ops for other compilers.
#pragma once

#include <chrono>
#include <mutex>

#if defined(__clang__)
#define IPC_TSA(x) __attribute__((x))
#else
#define IPC_TSA(x)
#endif

#define CAPABILITY(x) IPC_TSA(capability(x))
#define SCOPED_CAPABILITY IPC_TSA(scoped_lockable)
#define GUARDED_BY(x) IPC_TSA(guarded_by(x))
#define REQUIRES(...) IPC_TSA(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) IPC_TSA(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) IPC_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) IPC_TSA(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) IPC_TSA(try_acquire_capability(__VA_ARGS__))
// Only where a lock is taken in one call and released in another (fork).
#define NO_THREAD_SAFETY_ANALYSIS IPC_TSA(no_thread_safety_analysis)

namespace ipc::transport {

// std::timed_mutex, annotated.
class CAPABILITY("mutex") TimedMutex {
  public:
    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }
    bool tryLockFor(std::chrono::milliseconds timeout) TRY_ACQUIRE(true) {
        return mutex_.try_lock_for(timeout);
    }

  private:
    std::timed_mutex mutex_;
};

// Holds a TimedMutex until the end of the scope or unlock(): either taken
// here (the first constructor) or already taken by the caller (the second,
// after a successful tryLockFor).
class SCOPED_CAPABILITY LockHold {
  public:
    struct Adopt {};
    explicit LockHold(TimedMutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    LockHold(TimedMutex& mutex, Adopt) REQUIRES(mutex) : mutex_(mutex) {}
    ~LockHold() RELEASE() {
        if (held_) mutex_.unlock();
    }
    LockHold(const LockHold&) = delete;
    LockHold& operator=(const LockHold&) = delete;
    void unlock() RELEASE() {
        held_ = false;
        mutex_.unlock();
    }

  private:
    TimedMutex& mutex_;
    bool held_ = true;
};

}  // namespace ipc::transport
