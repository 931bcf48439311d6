// The daemon link's lock: a timed lock that excludes like a plain one, and
// that the race detector sees taken and released.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "ThreadSafety.h"

namespace {

using ipc::LockHold;
using ipc::TimedMutex;
using namespace std::chrono_literals;

// Under ThreadSanitizer a timed lock the tool could not see made every
// counter it guarded a data race (and every unlock an unlock of an unlocked
// mutex); elsewhere this checks the exclusion itself.
TEST(TimedMutex, ATimedLockOrdersTheThreadsThatTakeIt) {
    constexpr int THREADS = 4;
    constexpr int ROUNDS = 2000;
    TimedMutex mutex;
    int counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < ROUNDS; ++round) {
                if (!mutex.tryLockFor(10s)) {
                    ADD_FAILURE() << "the lock was not free within 10 s";
                    return;
                }
                LockHold hold(mutex, LockHold::Adopt{});
                counter = counter + 1;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(counter, THREADS * ROUNDS);
}

TEST(TimedMutex, ATimedLockGivesUpOnlyAfterItsTimeout) {
    constexpr auto TIMEOUT = 50ms;
    TimedMutex mutex;
    LockHold held(mutex);
    bool taken = false;
    std::chrono::steady_clock::duration waited{};
    std::thread other([&] {
        auto start = std::chrono::steady_clock::now();
        if (mutex.tryLockFor(TIMEOUT)) {
            taken = true;
            mutex.unlock();
        }
        waited = std::chrono::steady_clock::now() - start;
    });
    other.join();
    EXPECT_FALSE(taken);
    EXPECT_GE(waited, TIMEOUT);
    held.unlock();
    if (mutex.tryLockFor(TIMEOUT)) {
        mutex.unlock();
    } else {
        ADD_FAILURE() << "a free lock was not taken";
    }
}

}  // namespace
