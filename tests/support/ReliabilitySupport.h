// Helpers for the reliability tests: how far to scale a run, what a process
// holds (fds, resident memory, close-on-exec flags, from /proc), a client that
// keeps timing look-ups while the daemon is under attack, a service process
// made for these tests, and the figures the tests report.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "PlatformSupport.h"

namespace ipctest {

// The count for a run: fullCount when IPC_RELIABILITY_FULL=1 (make soak), else
// ciCount. An explicit variable, when set to a positive number, wins over both.
size_t scaled(const char* variable, size_t ciCount, size_t fullCount);
bool fullScale();
// Running under AddressSanitizer or ThreadSanitizer: slower, and with memory
// of the tool's own.
bool sanitized();
// The threads ThreadSanitizer's runtime adds to a process (one, or two in a
// forked child), known by sleeping in nanosleep 100 ms at a time: this
// system's threads never make that call (glibc sleeps with clock_nanosleep).
// Empty without the tool. Thread counts leave them out.
std::set<pid_t> sanitizerThreads(pid_t pid);
// How much a process may grow over a baseline when the plain build may grow
// by plainKiB. Under AddressSanitizer freed memory sits in quarantine (256 MiB
// unless ASAN_OPTIONS sets quarantine_size_mb, as make soak does): the bound
// then includes the quarantine, and without a set size there is none (-1).
// Nor is there under ThreadSanitizer, whose shadow memory grows with every
// address a process touches.
long allowedGrowthKiB(long plainKiB);
// EXPECT that after - before stays within allowedGrowthKiB(plainKiB).
void expectBoundedGrowth(long before, long after, long plainKiB, const std::string& what);

// VmRSS of a process in KiB, and its peak (VmHWM); -1 when unreadable.
long rssKiB(pid_t pid);
long peakRssKiB(pid_t pid);
// Threads of a process, the sanitizer's own left out; -1 when unreadable.
int threadCount(pid_t pid);
// CPU time (user and system) a process has used, in ms; -1 when unreadable.
int64_t cpuTimeMs(pid_t pid);
// The fds above 2 of a process that are not close-on-exec (from
// /proc/PID/fdinfo), with what they point at.
std::vector<std::string> inheritableFds(pid_t pid);

// Memory of a process, sampled while it works.
class RssSampler {
  public:
    explicit RssSampler(std::vector<pid_t> pids, std::chrono::milliseconds every = 20ms);
    ~RssSampler();
    RssSampler(const RssSampler&) = delete;
    RssSampler& operator=(const RssSampler&) = delete;
    // Highest VmRSS seen for pids[index], in KiB.
    long peakKiB(size_t index) const;

  private:
    std::vector<pid_t> pids_;
    std::vector<std::atomic<long>> peaks_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A well-behaved client on its own daemon connection, looking up a name
// again and again, timing each answer. Raw, so it shares nothing with the
// code under test in this process.
class Prober {
  public:
    // Looks up name (which must be registered) until stopped. Returns once
    // a first look-up is answered (or 5 s have passed), so that a crowd the
    // test brings right after finds the prober in, rather than refused.
    Prober(const std::string& socketPath, const std::string& name);
    ~Prober();
    Prober(const Prober&) = delete;
    Prober& operator=(const Prober&) = delete;
    // Stops and returns: answers received, wrong or missing answers, the
    // slowest round trip and the 99th percentile.
    struct Result {
        uint64_t answers = 0;
        uint64_t failures = 0;
        std::chrono::microseconds slowest{0};
        std::chrono::microseconds p99{0};
    };
    Result stop();

  private:
    std::atomic<bool> stop_{false};
    Result result_;
    std::vector<std::chrono::microseconds> times_;
    std::thread thread_;
};

// Writes "FIGURE name: value" to standard output; docs/reliability.md quotes them.
void figure(const std::string& name, const std::string& value);
std::string ms(std::chrono::microseconds duration);

// The library's transaction timeout in the tests of hostile service peers.
constexpr int SHORT_TIMEOUT_MS = 300;
// A private ipcd, and the library's transaction timeout at SHORT_TIMEOUT_MS.
class HostilePeerTest : public PlatformTest {
  protected:
    void SetUp() override;
};
// Fills a parcel with bytes no other call sends.
void writeNonce(ipc::Parcel& parcel, std::mt19937_64& random);

}  // namespace ipctest
