// Clang's thread-safety annotations (-Wthread-safety, on in clang builds):
// state marked GUARDED_BY may only be touched with its lock held, and a
// function marked REQUIRES only called so. No-ops for other compilers.
#pragma once

#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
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

namespace ipc {

// A mutex whose lock may be given up after a while, annotated. A plain
// pthread mutex with pthread_mutex_timedlock rather than std::timed_mutex:
// libstdc++ times the latter with pthread_mutex_clocklock, which
// ThreadSanitizer does not intercept, so to the tool every timed lock looked
// like none and every unlock like an unlock of an unlocked mutex. The
// timed lock counts on the system clock; the steady clock decides when the
// wait is over, so a clock set forward cannot cut it short.
class CAPABILITY("mutex") TimedMutex {
  public:
    TimedMutex() = default;
    ~TimedMutex() { pthread_mutex_destroy(&mutex_); }
    TimedMutex(const TimedMutex&) = delete;
    TimedMutex& operator=(const TimedMutex&) = delete;

    void lock() ACQUIRE() { pthread_mutex_lock(&mutex_); }
    void unlock() RELEASE() { pthread_mutex_unlock(&mutex_); }
    bool tryLockFor(std::chrono::milliseconds timeout) TRY_ACQUIRE(true) {
        using namespace std::chrono;
        const auto deadline = steady_clock::now() + timeout;
        while (true) {
            auto left = duration_cast<nanoseconds>(deadline - steady_clock::now());
            if (left < nanoseconds::zero()) left = nanoseconds::zero();
            timespec until{};
            clock_gettime(CLOCK_REALTIME, &until);
            until.tv_sec += time_t(left.count() / NANOS_PER_SECOND);
            until.tv_nsec += long(left.count() % NANOS_PER_SECOND);
            if (until.tv_nsec >= NANOS_PER_SECOND) {
                until.tv_nsec -= NANOS_PER_SECOND;
                ++until.tv_sec;
            }
            int status = pthread_mutex_timedlock(&mutex_, &until);
            if (status == 0) return true;
            if (status != ETIMEDOUT || steady_clock::now() >= deadline) return false;
        }
    }

  private:
    static constexpr long NANOS_PER_SECOND = 1'000'000'000;
    pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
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

// A plain mutex the analysis knows, for state without timed waits.
class CAPABILITY("mutex") Mutex {
  public:
    constexpr Mutex() = default;
    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }

  private:
    friend class MutexLock;
    std::mutex mutex_;
};

// Holds a Mutex until the end of the scope or unlock(); waits on a condition
// variable through it, so a wait keeps the lock in the analysis' eyes.
class SCOPED_CAPABILITY MutexLock {
  public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
    ~MutexLock() RELEASE() {}
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;
    void unlock() RELEASE() { lock_.unlock(); }
    // False when the time ran out; wakes spuriously like any wait.
    template <typename TimePoint>
    bool waitUntil(std::condition_variable& condition, TimePoint until) {
        return condition.wait_until(lock_, until) == std::cv_status::no_timeout;
    }

  private:
    std::unique_lock<std::mutex> lock_;
};

}  // namespace ipc
