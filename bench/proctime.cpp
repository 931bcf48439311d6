// Times whole processes: runs each command RUNS times, alternating between
// the commands (forward on even rounds, backward on odd ones, so neither side
// always runs first), and prints per command the median wall time from spawn
// to reaped and the peak RSS the kernel reports for the child.
//
//   proctime RUNS WARMUP [NAME=VALUE...] CMD ARGS... [::: [NAME=VALUE...] CMD ARGS...]...
//
// NAME=VALUE words before a command's program path are added to (or replace
// entries of) that command's environment.
//
// Output, one line per command in the order given:
//   INDEX MEDIAN_US P25_US P75_US MAXRSS_KIB FAILURES
//
// Linked statically and kept small on purpose: a child's ru_maxrss counts the
// memory of the process that spawned it up to exec, so a big timer would
// inflate the RSS of the small programs it measures.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "BenchUtil.h"

extern char** environ;

namespace {

constexpr long MAX_RUNS = 100000;
constexpr const char* SEPARATOR = ":::";

struct Command {
    std::vector<char*> env;
    std::vector<char*> argv;
    std::vector<double> micros;
    long maxRssKib = 0;
    long failures = 0;
};

// Runs the command once with stdin, stdout and stderr on /dev/null.
// Returns the wall time in microseconds.
double runOnce(Command& command, const posix_spawn_file_actions_t& quiet) {
    uint64_t start = bench::nowNs();
    pid_t pid = 0;
    int error = posix_spawn(&pid, command.argv[0], &quiet, nullptr, command.argv.data(),
                            command.env.data());
    if (error != 0) bench::fail(command.argv[0], error);
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) bench::fail("wait4", errno);
    }
    double micros = static_cast<double>(bench::nowNs() - start) / 1000.0;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) command.failures++;
    if (usage.ru_maxrss > command.maxRssKib) command.maxRssKib = usage.ru_maxrss;
    return micros;
}

double quantile(std::vector<double> samples, double q) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    return samples[static_cast<size_t>(q * static_cast<double>(samples.size() - 1) + 0.5)];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: proctime RUNS WARMUP [NAME=VALUE...] CMD ARGS... [::: ...]...\n");
        return 2;
    }
    long runs = bench::parseCount(argv[1], "RUNS", 1, MAX_RUNS);
    long warmup = bench::parseCount(argv[2], "WARMUP", 0, MAX_RUNS);

    std::vector<Command> commands(1);
    for (int i = 3; i < argc; i++) {
        if (strcmp(argv[i], SEPARATOR) == 0) {
            commands.emplace_back();
        } else if (commands.back().argv.empty() && argv[i][0] != '/' && strchr(argv[i], '=')) {
            commands.back().env.push_back(argv[i]);
        } else {
            commands.back().argv.push_back(argv[i]);
        }
    }
    for (Command& command : commands) {
        if (command.argv.empty() || command.argv[0][0] != '/') {
            fprintf(stderr, "proctime: every command needs an absolute program path\n");
            return 2;
        }
        command.argv.push_back(nullptr);
        // The inherited environment, less the entries this command replaces.
        size_t own = command.env.size();
        for (char** entry = environ; *entry; entry++) {
            size_t nameLength = strcspn(*entry, "=");
            bool replaced = false;
            for (size_t k = 0; k < own && !replaced; k++) {
                replaced = strncmp(command.env[k], *entry, nameLength + 1) == 0;
            }
            if (!replaced) command.env.push_back(*entry);
        }
        command.env.push_back(nullptr);
        command.micros.reserve(static_cast<size_t>(runs));
    }

    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    for (int fd = 0; fd <= 2; fd++) {
        posix_spawn_file_actions_addopen(&quiet, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }

    for (long round = 0; round < warmup + runs; round++) {
        for (size_t k = 0; k < commands.size(); k++) {
            Command& command = commands[round % 2 ? commands.size() - 1 - k : k];
            double micros = runOnce(command, quiet);
            if (round >= warmup) command.micros.push_back(micros);
        }
    }
    posix_spawn_file_actions_destroy(&quiet);

    for (size_t i = 0; i < commands.size(); i++) {
        const Command& command = commands[i];
        printf("%zu %.1f %.1f %.1f %ld %ld\n", i, bench::median(command.micros),
               quantile(command.micros, 0.25), quantile(command.micros, 0.75), command.maxRssKib,
               command.failures);
    }
    return 0;
}
