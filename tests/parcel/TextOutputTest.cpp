// aout and aerr, observed from outside: each case runs in a forked child whose
// standard output and error go to pipes (or a terminal) read by the test.
// The test process itself never prints to aout, so every child starts with
// empty, undecided streams.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "TextOutput.h"

using namespace ipc;

namespace {

constexpr auto CHILD_TIMEOUT = std::chrono::seconds(20);

struct ChildResult {
    std::string out;
    std::string err;
    int waitStatus = -1;
};

// Reads the pipes (an fd of -1 is skipped) until they reach end of file, then
// reaps the child; kills it when that takes longer than CHILD_TIMEOUT.
ChildResult collect(pid_t pid, int outFd, int errFd) {
    ChildResult result;
    const auto deadline = std::chrono::steady_clock::now() + CHILD_TIMEOUT;
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        if (poll(fds, 2, static_cast<int>(left.count())) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char chunk[65536];
            ssize_t got = read(fds[i].fd, chunk, sizeof chunk);
            if (got > 0) {
                sinks[i]->append(chunk, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
            }
        }
    }
    for (pollfd& fd : fds) {
        if (fd.fd >= 0) {
            close(fd.fd);
            kill(pid, SIGKILL);
            ADD_FAILURE() << "child did not finish in time";
        }
    }
    waitpid(pid, &result.waitStatus, 0);
    return result;
}

// Runs body in a child; its stdout and stderr are two pipes, or one shared
// pipe. The child ends with exit(0) when body returns.
ChildResult runInChild(const std::function<void()>& body, bool shared = false) {
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe failed";
        return {};
    }
    fflush(nullptr);  // or the child would write out gtest's buffered output again
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(shared ? out[1] : err[1], STDERR_FILENO);
        close(out[0]);
        close(err[0]);
        body();
        exit(0);
    }
    close(out[1]);
    close(err[1]);
    return collect(pid, out[0], err[0]);
}

bool exitedWith(int waitStatus, int code) {
    return WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == code;
}

}  // namespace

TEST(TextOutputStreams, ErrorLinesComeAfterEarlierOutput) {
    ChildResult result = runInChild(
        [] {
            aout << "count " << 42u << " ";
            aerr << "ipcq: "
                 << "bad" << endl;
            aout << "next" << endl;
            aerr << "second" << endl;
            aout << 0u << " " << 4294967295u << static_cast<const char*>(nullptr) << endl;
        },
        /*shared=*/true);
    EXPECT_TRUE(exitedWith(result.waitStatus, 0));
    EXPECT_EQ(result.out, "count 42 ipcq: bad\nnext\nsecond\n0 4294967295\n");
}

TEST(TextOutputStreams, OutputIsBufferedUntilFlushOrExit) {
    // Not a terminal: nothing is written before the buffer fills...
    ChildResult held = runInChild([] {
        aout << "held" << endl;
        aerr << "partial";
        _exit(0);
    });
    EXPECT_EQ(held.out, "");
    EXPECT_EQ(held.err, "");

    ChildResult flushed = runInChild([] {
        aout << "flushed" << endl;
        flushStandardOutput();
        _exit(0);
    });
    EXPECT_EQ(flushed.out, "flushed\n");

    // ...and at exit, everything is, in order, also text larger than the buffer.
    std::string expected;
    for (int i = 0; i < 20000; ++i) expected += "line " + std::to_string(i) + "\n";
    expected += std::string(100000, 'x');
    ChildResult atExit = runInChild([&expected] {
        size_t split = expected.size() - 100000;
        for (size_t at = 0; at < split;) {
            size_t end = expected.find('\n', at) + 1;
            aout.print(expected.data() + at, end - at);
            at = end;
        }
        aout.print(expected.data() + split, 100000);
        aerr << "no newline";
    });
    EXPECT_TRUE(exitedWith(atExit.waitStatus, 0));
    EXPECT_TRUE(atExit.out == expected) << atExit.out.size() << " of " << expected.size();
    EXPECT_EQ(atExit.err, "no newline");
}

TEST(TextOutputStreams, UsableFromExitHandlersAfterTheFinalFlush) {
    ChildResult result = runInChild([] {
        // Registered before the streams' own exit handler, so it runs after it.
        atexit([] {
            aout << "late" << endl;
            aerr << "late error";
        });
        aout << "early ";
    });
    EXPECT_TRUE(exitedWith(result.waitStatus, 0));
    EXPECT_EQ(result.out, "early late\n");
    EXPECT_EQ(result.err, "late error");
}

TEST(TextOutputStreams, TerminalOutputIsWrittenAtEachLine) {
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    // Held open here too, so the terminal does not hang up when the child exits.
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave, 0);
    int lifetime[2];
    ASSERT_EQ(pipe2(lifetime, O_CLOEXEC), 0);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(slave, STDOUT_FILENO);
        dup2(lifetime[1], STDERR_FILENO);
        aout << "tty line" << endl;
        aout << "unfinished";
        _exit(0);  // skips the exit flush: only what endl wrote shows
    }
    close(lifetime[1]);
    // End of file on the pipe: the child is gone.
    ChildResult result = collect(pid, lifetime[0], -1);
    EXPECT_TRUE(exitedWith(result.waitStatus, 0));
    std::string seen;
    pollfd ready{master, POLLIN, 0};
    while (seen.find('\n') == std::string::npos && poll(&ready, 1, 5000) > 0) {
        char chunk[256];
        ssize_t got = read(master, chunk, sizeof chunk);
        if (got <= 0) break;
        seen.append(chunk, static_cast<size_t>(got));
    }
    close(slave);
    close(master);
    EXPECT_EQ(seen, "tty line\r\n");
}

TEST(TextOutputStreams, AFailedWriteIsReportedAndNothingFollowsIt) {
    ChildResult result = runInChild([] {
        signal(SIGPIPE, SIG_IGN);
        // Both streams lead to pipes nobody reads any more.
        int dead[2];
        if (pipe(dead) != 0) _exit(10);
        close(dead[0]);
        const int live = dup(STDOUT_FILENO);
        dup2(dead[1], STDOUT_FILENO);
        dup2(dead[1], STDERR_FILENO);
        errno = 0;
        std::string big(100000, 'y');
        aout.print(big.data(), big.size());
        for (int i = 0; i < 2000; ++i) aout << "line" << endl;
        aerr << "error" << endl;
        const status_t failed = flushStandardOutput();
        // A writable output again: what follows a lost piece stays unwritten.
        dup2(live, STDOUT_FILENO);
        aout << "after the hole" << endl;
        const bool stillFailed = flushStandardOutput() == -EPIPE;
        exit(failed == -EPIPE && stillFailed && errno == 0 ? 3 : 4);  // errno as it was
    });
    EXPECT_TRUE(exitedWith(result.waitStatus, 3)) << result.waitStatus;
    EXPECT_EQ(result.out, "");
}

TEST(TextOutputStreams, AClosedStandardOutputKeepsItsNumber) {
    ChildResult result = runInChild([] {
        close(STDOUT_FILENO);
        if (reserveStandardDescriptors() != OK) _exit(10);
        int later[2];
        if (pipe(later) != 0) _exit(11);
        // Nothing opened afterwards takes fd 1, and a write to it still fails.
        if (later[0] == STDOUT_FILENO || later[1] == STDOUT_FILENO) _exit(12);
        aout << "lost" << endl;
        _exit(flushStandardOutput() == -EBADF ? 3 : 4);
    });
    EXPECT_TRUE(exitedWith(result.waitStatus, 3)) << result.waitStatus;
}

TEST(TextOutputStreams, InterruptedAndPartialWritesLoseNothing) {
    std::string expected;
    for (int i = 0; expected.size() < (2u << 20); ++i) expected += std::to_string(i) + ",";
    ChildResult result = runInChild([&expected] {
        struct sigaction action = {};
        action.sa_handler = [](int) {};
        sigaction(SIGALRM, &action, nullptr);  // no SA_RESTART: writes get interrupted
        itimerval every{{0, 200}, {0, 200}};
        setitimer(ITIMER_REAL, &every, nullptr);
        const size_t half = expected.size() / 2;
        for (size_t at = 0; at < half; at += 1000) {
            aout.print(expected.data() + at, std::min<size_t>(1000, half - at));
        }
        aout.print(expected.data() + half, expected.size() - half);
        itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
    });
    EXPECT_TRUE(exitedWith(result.waitStatus, 0));
    EXPECT_TRUE(result.out == expected) << result.out.size() << " of " << expected.size();
}
