/*
 * Gives the reliability tests their measuring tools. Run counts are scaled by environment
 * variables, and sanitizer builds are detected so memory bounds can be loosened or dropped.
 * Readers of /proc give a process's RSS, peak RSS, thread count, CPU time and fds open without
 * close-on-exec. RssSampler polls RSS on its own thread and keeps a peak per pid. Prober runs a
 * raw client that looks a name up about every millisecond and reports its failures and latencies.
 * HostilePeerTest is the fixture with a short daemon timeout, and figure() prints measured numbers
 * on lines of their own.
 */
#include "ReliabilitySupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "Caller.h"
#include "RawClient.h"
#include "Testing.h"

namespace ipctest {

namespace {

// Returns 0 for null, empty or non-numeric text, trailing characters, or a value not above zero,
// so "0", "-3" and "12x" all count as unset.
long positiveNumber(const char* text) {
    if (!text || !*text) return 0;
    char* end = nullptr;
    long value = strtol(text, &end, 10);
    return *end == '\0' && value > 0 ? value : 0;
}

}  // namespace

bool fullScale() {
    const char* full = getenv("IPC_RELIABILITY_FULL");
    return full && strcmp(full, "1") == 0;
}

// A positive count in variable wins over both defaults, so "40" gives 40 at any scale; otherwise
// IPC_RELIABILITY_FULL=1 picks fullCount.
size_t scaled(const char* variable, size_t ciCount, size_t fullCount) {
    if (long explicitCount = positiveNumber(getenv(variable))) return size_t(explicitCount);
    return fullScale() ? fullCount : ciCount;
}

namespace {

bool threadSanitized() {
#if defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
    return __has_feature(thread_sanitizer);
#else
    return false;
#endif
}

}  // namespace

bool sanitized() {
#if defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
    return __has_feature(address_sanitizer) || threadSanitized();
#else
    return false;
#endif
}

// Works only under the thread sanitizer, and collects the tids of threads found blocked in
// nanosleep in any of five looks at /proc/PID/task, 2 ms apart. An unreadable task directory
// returns what was found so far.
std::set<pid_t> sanitizerThreads(pid_t pid) {
    std::set<pid_t> found;
    if (!threadSanitized()) return found;
    // A few looks apart, so a thread caught at its work is still seen asleep.
    constexpr int LOOKS = 5;
    constexpr auto BETWEEN_LOOKS = 2ms;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (int look = 0; look < LOOKS; ++look) {
        if (look > 0) std::this_thread::sleep_for(BETWEEN_LOOKS);
        DIR* dir = opendir(tasks.c_str());
        if (!dir) return found;
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            std::ifstream syscall(tasks + "/" + entry->d_name + "/syscall");
            long number = -1;
            // The first number in a task's syscall file is the system call it is currently blocked
            // in.
            if (syscall >> number && number == SYS_nanosleep) found.insert(atoi(entry->d_name));
        }
        closedir(dir);
    }
    return found;
}

// -1 means no bound applies: under the thread sanitizer, or under the address sanitizer without a
// quarantine_size_mb option. For example, plainKiB 2048 and quarantine_size_mb=64 give 2048 + 2 *
// 64 * 1024 = 133120 KiB.
long allowedGrowthKiB(long plainKiB) {
    if (!sanitized()) return plainKiB;
    if (threadSanitized()) return -1;
    const char* options = getenv("ASAN_OPTIONS");
    const char* quarantine = options ? strstr(options, "quarantine_size_mb=") : nullptr;
    if (!quarantine) return -1;
    // The quarantine, and as much again for the allocator's own caches.
    long mib = atol(quarantine + strlen("quarantine_size_mb="));
    return plainKiB + 2 * mib * 1024;
}

void expectBoundedGrowth(long before, long after, long plainKiB, const std::string& what) {
    long allowed = allowedGrowthKiB(plainKiB);
    // before must be a real reading, so a -1 from an unreadable status file fails here; the growth
    // check itself is skipped when allowed is -1.
    EXPECT_GT(before, 0) << what;
    if (allowed >= 0) {
        EXPECT_LE(after - before, allowed)
            << what << ": RSS " << before << " -> " << after << " KiB";
    }
}

namespace {

// A numeric field of /proc/PID/status ("VmRSS:"); -1 when unreadable.
long statusField(pid_t pid, const char* key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // atol skips the spaces after the key and stops at the " kB" unit.
        if (line.rfind(key, 0) == 0) return atol(line.c_str() + strlen(key));
    }
    return -1;
}

}  // namespace

long rssKiB(pid_t pid) {
    return statusField(pid, "VmRSS:");
}

long peakRssKiB(pid_t pid) {
    return statusField(pid, "VmHWM:");
}

int threadCount(pid_t pid) {
    const long threads = statusField(pid, "Threads:");
    // Threads seen sleeping in nanosleep under the thread sanitizer are subtracted, so counts
    // compare across builds; -1 when the status file is unreadable.
    return threads < 0 ? -1 : int(threads) - int(sanitizerThreads(pid).size());
}

int64_t cpuTimeMs(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields after the command name, which may hold spaces: state is field 3,
    // utime and stime fields 14 and 15.
    size_t end = text.rfind(')');
    if (end == std::string::npos) return -1;
    // end + 2 skips ") " and lands on the state, counted as field 3. The ticks of fields 14 and 15
    // are summed and converted, so 250 ticks at 100 ticks per second give 2500 ms. The result is
    // -1 when there is no ')'.
    std::istringstream fields(text.substr(end + 2));
    std::string field;
    int64_t ticks = 0;
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index >= 14) ticks += atoll(field.c_str());
    }
    return ticks * 1000 / sysconf(_SC_CLK_TCK);
}

std::vector<std::string> inheritableFds(pid_t pid) {
    std::vector<std::string> found;
    const std::string base = "/proc/" + std::to_string(pid);
    DIR* dir = opendir((base + "/fd").c_str());
    // An unreadable directory becomes a single entry, so a test expecting an empty list fails and
    // shows the reason.
    if (!dir) return {"cannot read " + base + "/fd"};
    // When listing our own process, the fd that opendir holds for this very listing is skipped.
    const int own = pid == getpid() ? dirfd(dir) : -1;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        int fd = atoi(entry->d_name);
        if (fd <= 2 || fd == own) continue;
        std::ifstream info(base + "/fdinfo/" + entry->d_name);
        std::string line;
        long flags = -1;
        while (std::getline(info, line)) {
            // The fdinfo flags are written in octal, hence base 8.
            if (line.rfind("flags:", 0) == 0) flags = strtol(line.c_str() + 6, nullptr, 8);
        }
        if (flags < 0) continue;  // closed meanwhile
        if (!(flags & O_CLOEXEC)) {
            char target[256] = {};
            ssize_t length =
                readlink((base + "/fd/" + entry->d_name).c_str(), target, sizeof(target) - 1);
            // Each entry reads "fd -> target", with "?" when the link cannot be read; target is
            // zero-filled, so readlink's output ends in a NUL.
            found.push_back(std::to_string(fd) + " -> " + (length > 0 ? target : "?"));
        }
    }
    closedir(dir);
    return found;
}

RssSampler::RssSampler(std::vector<pid_t> pids, std::chrono::milliseconds every)
    : pids_(std::move(pids)), peaks_(pids_.size()) {
    // Peaks start from a reading taken before the thread runs, so peakKiB gives a value at once.
    for (size_t i = 0; i < pids_.size(); ++i) peaks_[i] = rssKiB(pids_[i]);
    thread_ = std::thread([this, every] {
        while (!stop_) {
            for (size_t i = 0; i < pids_.size(); ++i) {
                long now = rssKiB(pids_[i]);
                if (now > peaks_[i]) peaks_[i] = now;
            }
            std::this_thread::sleep_for(every);
        }
    });
}

RssSampler::~RssSampler() {
    // The thread sees stop_ after its current sleep, so the join can wait up to one interval.
    stop_ = true;
    thread_.join();
}

long RssSampler::peakKiB(size_t index) const {
    // A fresh reading is taken as well, so growth after the last sample still counts.
    long now = rssKiB(pids_[index]);
    return std::max(now, peaks_[index].load());
}

Prober::Prober(const std::string& socketPath, const std::string& name) {
    std::promise<void> admitted;
    std::future<void> first = admitted.get_future();
    // admitted is captured by reference; the constructor waits on first below until the thread has
    // set it.
    thread_ = std::thread([this, socketPath, name, &admitted] {
        // Not in until its first answer: a refusal before it (the crowd a
        // test brings next may come first) is tried again, for a while.
        const auto startBy = Clock::now() + 5s;
        std::optional<RawClient> client;
        while (true) {
            // Each try uses a new connection, since the daemon closes a refused client. After 5 s
            // it goes on even without an OK answer, and the last client is kept.
            client.emplace(socketPath);
            if (client->lookup(name) == OK || Clock::now() >= startBy) break;
            std::this_thread::sleep_for(1ms);
        }
        admitted.set_value();
        while (!stop_) {
            auto started = Clock::now();
            // A client that never connected counts every round as a failure.
            status_t status = client->connected() ? client->lookup(name) : RawClient::NO_REPLY;
            auto took =
                std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started);
            if (status == OK) {
                ++result_.answers;
            } else {
                ++result_.failures;
            }
            times_.push_back(took);
            // A client asking about every millisecond: often enough to see a
            // stall, rarely enough to leave the daemon to the peers under test.
            std::this_thread::sleep_for(1ms);
        }
    });
    // Returns only after the first answer or the 5 s limit, so the load a test brings next starts
    // after the prober is in.
    first.wait();
}

Prober::~Prober() {
    stop();
}

// A second call, such as the destructor's, finds the thread already joined and returns the same
// figures. p99 is taken by index: 250 samples give index 247 of the sorted times. With no samples,
// slowest and p99 keep their defaults.
Prober::Result Prober::stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (!times_.empty()) {
        std::sort(times_.begin(), times_.end());
        result_.slowest = times_.back();
        result_.p99 = times_[times_.size() * 99 / 100];
    }
    return result_;
}

void figure(const std::string& name, const std::string& value) {
    // The flush gets the line out even if the process is killed right after.
    printf("FIGURE %s: %s\n", name.c_str(), value.c_str());
    fflush(stdout);
}

std::string ms(std::chrono::microseconds duration) {
    char text[32];
    // For example, 1234 µs prints "1.2 ms".
    snprintf(text, sizeof(text), "%.1f ms", double(duration.count()) / 1000.0);
    return text;
}

void HostilePeerTest::SetUp() {
    PlatformTest::SetUp();
    // Set before usePath, which picks up a fresh timeout along with the socket, so the short
    // timeout applies to this test's connections.
    setenv("IPCD_TIMEOUT_MS", std::to_string(SHORT_TIMEOUT_MS).c_str(), 1);
    usePath(daemon_->socket());
}

// The 64-bit value is written as its low and then high 32 bits, then as decimal text, so a reply
// can be checked field by field.
void writeNonce(Parcel& parcel, std::mt19937_64& random) {
    uint64_t nonce = random();
    parcel.writeInt32(int32_t(nonce));
    parcel.writeInt32(int32_t(nonce >> 32));
    parcel.writeString16(String16(std::to_string(nonce).c_str()));
}

}  // namespace ipctest
