// Small helpers shared by the benchmark programs: clocks, statistics,
// argument parsing and the readiness line the bench script waits for.
#pragma once

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace bench {

inline uint64_t nowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// The median of the samples (the mean of the middle two for an even count).
inline double median(std::vector<double> samples) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    size_t mid = samples.size() / 2;
    return samples.size() % 2 ? samples[mid] : (samples[mid - 1] + samples[mid]) / 2;
}

// A whole number in [min, max]; anything else ends the program with a
// one-line error naming the argument.
inline long parseCount(const char* text, const char* what, long min, long max) {
    char* end = nullptr;
    errno = 0;
    long value = text ? strtol(text, &end, 10) : 0;
    if (!text || *text == '\0' || *end != '\0' || errno != 0 || value < min || value > max) {
        fprintf(stderr, "bench: %s must be a number from %ld to %ld, got '%s'\n", what, min, max,
                text ? text : "");
        exit(2);
    }
    return value;
}

// Holding a thousand connections needs more descriptors than the usual
// soft limit of 1024.
inline void raiseFdLimit(rlim_t wanted) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= wanted) return;
    limit.rlim_cur = std::min(wanted, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
}

// The bench script starts long-running helpers in the background and waits
// for this line on their standard output before it measures anything.
inline void announceReady() {
    fputs("READY\n", stdout);
    fflush(stdout);
}

[[noreturn]] inline void fail(const char* what, int error) {
    fprintf(stderr, "bench: %s: %s\n", what, strerror(error));
    exit(1);
}

}  // namespace bench
