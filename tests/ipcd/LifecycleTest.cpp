// Starting and stopping ipcd: the socket file it takes over or leaves alone,
// signals, readiness notification, command-line errors and exit statuses.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <thread>

#include "RawClient.h"
#include "TestSupport.h"

namespace ipctest {
namespace {

using Clock = std::chrono::steady_clock;

using Lifecycle = ::testing::Test;

// lstat reports the entry itself without following a final symlink, so any directory entry at path
// counts, a leftover socket file included.
bool exists(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

// Turns a wait status into the exit code, or -1 when there is no status yet (-1) or the process
// ended by a signal; a daemon that called exit(1) gives 1, one killed by SIGKILL gives -1.
int exitCode(int status) {
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A socket file with nobody listening behind it, as a crashed daemon leaves.
void makeStaleSocket(const std::string& path) {
    // bind creates the socket file, and closing the fd without ever calling listen leaves that
    // file behind with nothing accepting on it.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr was zeroed and at most sizeof-1 bytes are copied, so sun_path always keeps a
    // terminating NUL even for an overlong path.
    strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    close(fd);
}

TEST_F(Lifecycle, ASecondDaemonRefusesToTakeOver) {
    Daemon first;
    // The second daemon is run to completion against the first one's live socket, and it must not
    // unlink or rebind that socket.
    auto result = run({kIpcdPath, "--socket", first.socket()});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(withoutLogTimes(result.err),
              "ipcd: another daemon is already answering on " + first.socket() + "\n");
    RawClient client(first.socket());
    // -ENOENT is a real answer from a daemon about an unknown name, so getting it shows the
    // connection was served, not refused.
    EXPECT_EQ(client.lookup("x"), -ENOENT) << "the first one still answers";
}

TEST_F(Lifecycle, OfTwoDaemonsStartingTogetherExactlyOneServes) {
    TempDir dir;
    std::string socket = dir.file("ipcd.sock");
    // Both children are started back to back on one path, each logging to its own file, so neither
    // knows which one binds first.
    Child a({kIpcdPath, "--socket", socket}, {{"NOTIFY_SOCKET", ""}}, "", dir.file("a.log"));
    Child b({kIpcdPath, "--socket", socket}, {{"NOTIFY_SOCKET", ""}}, "", dir.file("b.log"));
    ASSERT_TRUE(waitForSocket(socket));
    // The loser exits at once; the winner keeps running.
    auto deadline = Clock::now() + 5s;
    int statusA = -1, statusB = -1;
    // Polls a, then b, for 10 ms each and stops at the first exit status or after 5 s; statusB is
    // only read while a still runs.
    while (statusA == -1 && statusB == -1 && Clock::now() < deadline) {
        statusA = a.wait(10ms);
        if (statusA == -1) statusB = b.wait(10ms);
    }
    // The inequality of the two booleans works as an exclusive or: it fails if both exited with 1
    // or if neither did.
    EXPECT_TRUE((exitCode(statusA) == 1) != (exitCode(statusB) == 1));
    EXPECT_TRUE(a.running() != b.running());
    RawClient client(socket);
    EXPECT_EQ(client.lookup("x"), -ENOENT);
}

TEST_F(Lifecycle, AStaleSocketFileIsReplaced) {
    TempDir dir;
    std::string socket = dir.file("ipcd.sock");
    // The stale file is in place before the daemon starts, so it has to notice that nobody answers
    // there and bind anew.
    makeStaleSocket(socket);
    Child daemon({kIpcdPath, "--socket", socket}, {{"NOTIFY_SOCKET", ""}}, "", dir.file("log"));
    ASSERT_TRUE(waitForSocket(socket));
    RawClient client(socket);
    EXPECT_EQ(client.registerName("fresh", 1), ipc::OK);
    struct stat info;
    ASSERT_EQ(stat(socket.c_str(), &info), 0);
    // Only the permission bits are compared: 0666 lets any local user connect to the new socket.
    EXPECT_EQ(info.st_mode & 0777, 0666u);
}

TEST_F(Lifecycle, AnythingButASocketIsLeftAlone) {
    TempDir dir;
    std::string path = dir.file("ipcd.sock");
    // A regular file with known contents stands at the socket path; after the refusal its contents
    // must be unchanged.
    FILE* file = fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    fputs("keep me", file);
    fclose(file);
    auto result = run({kIpcdPath, "--socket", path});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(withoutLogTimes(result.err), "ipcd: " + path + " exists and is not a socket\n");
    EXPECT_EQ(readFile(path), "keep me");

    // Logging to the journal (JOURNAL_STREAM names its stderr), the line
    // carries no time of its own: the journal stamps it.
    result = run({"/bin/sh", "-c",
                  "JOURNAL_STREAM=$(stat -L -c %d:%i /dev/stderr) exec \"$0\" --socket "
                  "\"$1\"",
                  kIpcdPath, path});
    // result.err is compared raw, without withoutLogTimes, so any time prefix would make it fail.
    EXPECT_EQ(result.err, "ipcd: " + path + " exists and is not a socket\n");
}

TEST_F(Lifecycle, SigtermAndSigintStopCleanly) {
    // Each signal gets a fresh daemon and a registered service, so the first stop cannot affect
    // the second round.
    for (int signal : {SIGTERM, SIGINT}) {
        Daemon daemon;
        RawClient service(daemon.socket());
        ASSERT_EQ(service.registerName("svc", 1), ipc::OK);
        // stop returns the wait status; exit code 0 means the daemon handled the signal and
        // exited, whereas being killed by it would give -1.
        int status = daemon.process().stop(signal);
        EXPECT_EQ(exitCode(status), 0) << strsignal(signal);
        EXPECT_FALSE(exists(daemon.socket()));
        EXPECT_TRUE(service.closedByPeer());
        std::string log = daemon.log();
        EXPECT_NE(log.find("ipcd: listening on " + daemon.socket() + "\n"), std::string::npos);
        EXPECT_NE(log.find("ipcd: stopping\n"), std::string::npos);
    }
}

TEST_F(Lifecycle, StoppingLeavesAReplacedSocketAlone) {
    Daemon daemon;
    // Somebody moved our socket away and put another in its place.
    ASSERT_EQ(rename(daemon.socket().c_str(), (daemon.socket() + ".old").c_str()), 0);
    // The new file at the old path is not the socket the daemon bound, so on shutdown it must
    // leave it in place.
    makeStaleSocket(daemon.socket());
    EXPECT_EQ(exitCode(daemon.process().stop(SIGTERM)), 0);
    EXPECT_TRUE(exists(daemon.socket()));
}

// Binds a datagram socket at name ('@': abstract) and waits for one message.
std::string awaitNotification(const std::string& name, const std::string& socketPath,
                              const std::string& logPath, bool* listening) {
    // A datagram socket like this one receives the daemon's readiness message, one message per
    // recv.
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, name.data(), name.size());
    // The length covers only the bytes of name with no trailing NUL; for "@x" the '@' becomes a
    // NUL byte below, giving the abstract address NUL,'x'.
    socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + name.size());
    if (name[0] == '@') addr.sun_path[0] = '\0';
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), length), 0);
    // The daemon starts only after bind, so its message cannot arrive before a socket exists to
    // receive it.
    Child daemon({kIpcdPath, "--socket", socketPath}, {{"NOTIFY_SOCKET", name}}, "", logPath);
    std::string message;
    pollfd p{fd, POLLIN, 0};
    // Waits at most 5000 ms; on a timeout the message stays empty and *listening keeps the value
    // the caller set.
    if (poll(&p, 1, 5000) == 1) {
        char buffer[64];
        // A datagram longer than 64 bytes would be cut to 64 here, which is enough for "READY=1".
        ssize_t got = recv(fd, buffer, sizeof(buffer), 0);
        if (got > 0) message.assign(buffer, size_t(got));
        // Ready means ready: a client gets in right away.
        RawClient client(socketPath);
        *listening = client.lookup("x") == -ENOENT;
    }
    close(fd);
    return message;
}

TEST_F(Lifecycle, NotifySocketGetsReady) {
    TempDir dir;
    bool listening = false;
    EXPECT_EQ(
        awaitNotification(dir.file("notify"), dir.file("a.sock"), dir.file("a.log"), &listening),
        "READY=1");
    EXPECT_TRUE(listening);
    // Abstract names are not files, so the temporary directory does not keep them apart; the pid
    // keeps two test runs from clashing.
    std::string abstract = "@ipcd-test-notify-" + std::to_string(getpid());
    EXPECT_EQ(awaitNotification(abstract, dir.file("b.sock"), dir.file("b.log"), &listening),
              "READY=1");
    EXPECT_TRUE(listening);
}

TEST_F(Lifecycle, AClosedStandardErrorDoesNotSendTheLogIntoASocket) {
    TempDir dir;
    const std::string socket = dir.file("ipcd.sock");
    // The child is forked by hand because it must exec with descriptors 1 and 2 already closed.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // With 1 and 2 closed, the next descriptors the daemon opens could get those numbers; the
        // test then checks that both end up on /dev/null.
        close(STDOUT_FILENO);
        close(STDERR_FILENO);
        execl(ipctest::kIpcdPath, "ipcd", "--socket", socket.c_str(), nullptr);
        // Reached only if exec fails; _exit skips the atexit handlers and buffers copied from the
        // test process.
        _exit(127);
    }
    // The unique_ptr's deleter kills and reaps the child on every way out of the test, failed
    // ASSERTs included.
    const std::unique_ptr<const pid_t, void (*)(const pid_t*)> reaped(&pid, [](const pid_t* child) {
        kill(*child, SIGKILL);
        waitpid(*child, nullptr, 0);
    });
    ASSERT_TRUE(ipctest::waitForSocket(socket));
    RawClient service(socket);
    EXPECT_EQ(service.registerName("logged", 1), ipc::OK);  // a log line
    for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        char target[64] = {};
        // Each /proc/<pid>/fd/<n> entry is a link naming what that descriptor of the child is open
        // on.
        const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
        // The buffer starts zeroed and readlink may fill at most 63 bytes, so target is always
        // NUL-terminated for EXPECT_STREQ.
        EXPECT_GT(readlink(link.c_str(), target, sizeof(target) - 1), 0) << fd;
        EXPECT_STREQ(target, "/dev/null") << fd;
    }
}

TEST_F(Lifecycle, BadCommandLinesExitWithStatus2) {
    // Parsing itself is covered in-process; here: the status and the one line.
    const std::vector<std::vector<std::string>> bad = {
        {"--bogus"}, {"--max-connections", "0"}, {"--socket"}};
    for (const auto& args : bad) {
        std::vector<std::string> argv = {kIpcdPath};
        argv.insert(argv.end(), args.begin(), args.end());
        auto result = run(argv);
        EXPECT_EQ(result.exitStatus, 2) << args[0];
        // rfind with position 0 only finds a match at the very start, so 0 means err begins with
        // "ipcd: ".
        EXPECT_EQ(result.err.rfind("ipcd: ", 0), 0u) << result.err;
        // Exactly one newline means the error is a single line.
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        EXPECT_EQ(result.out, "");
    }
    auto help = run({kIpcdPath, "--help"});
    EXPECT_EQ(help.exitStatus, 0);
    EXPECT_EQ(help.out.rfind("usage: ipcd [--socket PATH]", 0), 0u);
    EXPECT_EQ(help.err, "");
}

TEST_F(Lifecycle, WithoutSocketOptionTheEnvironmentDecides) {
    TempDir dir;
    {
        // The socket comes from IPCD_SOCKET alone because no --socket option is given.
        std::string socket = dir.file("from-env.sock");
        Child daemon({kIpcdPath}, {{"IPCD_SOCKET", socket}, {"NOTIFY_SOCKET", ""}}, "",
                     dir.file("1.log"));
        EXPECT_TRUE(waitForSocket(socket));
    }
    {
        // With IPCD_SOCKET set but empty, the expected socket is ipcd.sock inside XDG_RUNTIME_DIR;
        // each Child lives in its own block.
        Child daemon({kIpcdPath},
                     {{"IPCD_SOCKET", ""}, {"XDG_RUNTIME_DIR", dir.path()}, {"NOTIFY_SOCKET", ""}},
                     "", dir.file("2.log"));
        EXPECT_TRUE(waitForSocket(dir.file("ipcd.sock")));
    }
}

}  // namespace
}  // namespace ipctest
