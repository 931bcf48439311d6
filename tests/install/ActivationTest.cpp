// Socket activation: ipcd serving a listening socket handed to it as fd 3
// with LISTEN_FDS and LISTEN_PID, the way systemd starts it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"

namespace {

using ipctest::Child;
using ipctest::TempDir;
using namespace std::chrono_literals;

// Makes a socket of the given type bound to path. The address is zeroed and the copy stops one
// byte short of sun_path, so the path stays null-terminated. A failed bind only records a
// non-fatal failure, and the fd is still returned. SOCK_CLOEXEC keeps the fd out of every spawned
// child except where activate hands it on as fd 3.
int bindUnix(const std::string& path, int type) {
    int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << strerror(errno);
    return fd;
}

// The backlog of 16 lets a client connect while no ipcd is accepting.
// ConnectionMadeBetweenDaemonsIsServedByTheNext depends on this.
int listeningSocket(const std::string& path) {
    int fd = bindUnix(path, SOCK_STREAM);
    EXPECT_EQ(listen(fd, 16), 0);
    return fd;
}

// What the activating parent puts in LISTEN_PID: the child's pid, another
// process's pid, or text that is no number.
enum class PidFor { Child, Other, Garbage };

// Starts ipcd as systemd does: fd becomes fd 3 in the child (or fd 3 stays
// closed when fd is -1), LISTEN_FDS is listenFds and LISTEN_PID the child's
// own pid (or another one). stderr goes to logPath.
Child activate(int fd, const std::string& listenFds, PidFor pidFor, const std::string& logPath,
               const std::vector<std::string>& args = {}, const std::string& notifySocket = "") {
    std::vector<std::string> argv = {ipctest::kIpcdPath};
    argv.insert(argv.end(), args.begin(), args.end());
    ipctest::Spawn how{.env = {{"LISTEN_FDS", listenFds}, {"NOTIFY_SOCKET", notifySocket}},
                       .stderrPath = logPath,
                       .onlyStdio = true,
                       .passFd = fd};
    // The parent cannot know the child's pid before the spawn, so Spawn is given only the
    // variable's name to fill in for the child.
    if (pidFor == PidFor::Child) {
        how.ownPidVariable = "LISTEN_PID";
    } else {
        // Other puts the test process's own pid here, which is never ipcd's. Garbage puts "self",
        // which is no number at all.
        how.env["LISTEN_PID"] = pidFor == PidFor::Other ? std::to_string(getpid()) : "self";
    }
    return Child(argv, how);
}

// Waits for "READY=1" on a datagram socket.
bool waitReady(int notifyFd, std::chrono::milliseconds timeout = 5s) {
    pollfd readable{notifyFd, POLLIN, 0};
    // A zero result means the timeout passed and a negative one means poll failed. Either counts
    // as not ready.
    if (poll(&readable, 1, int(timeout.count())) <= 0) return false;
    // The buffer is zeroed and recv reads at most 63 bytes, so the message stays null-terminated
    // for strstr.
    char message[64] = {};
    return recv(notifyFd, message, sizeof(message) - 1, 0) > 0 && strstr(message, "READY=1");
}

bool isSocket(const std::string& path) {
    struct stat info;
    // lstat does not follow a symlink, so only a socket at the path itself counts.
    return lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

class Activation : public ::testing::Test {
  protected:
    // The fixture plays the supervisor. It makes and owns the listening socket before any ipcd
    // starts, and ipcd only receives it as fd 3. TearDown closes it after every daemon in the test
    // is gone.
    void SetUp() override {
        socket_ = dir_.file("activated.sock");
        listenFd_ = listeningSocket(socket_);
        log_ = dir_.file("ipcd.log");
    }
    void TearDown() override {
        if (listenFd_ >= 0) close(listenFd_);
    }

    std::map<std::string, std::string> clientEnv() const {
        return {{"IPCD_SOCKET", socket_}, {"IPCD_TIMEOUT_MS", "5000"}};
    }

    TempDir dir_;
    std::string socket_;
    std::string log_;
    int listenFd_ = -1;
};

TEST_F(Activation, ServesThePassedSocketAndLeavesItToTheSupervisor) {
    // The notify socket is bound before ipcd starts, so a READY=1 sent early is not lost.
    int notifyFd = bindUnix(dir_.file("notify"), SOCK_DGRAM);
    Child daemon = activate(listenFd_, "1", PidFor::Child, log_, {}, dir_.file("notify"));
    ASSERT_TRUE(waitReady(notifyFd)) << ipctest::readFile(log_);
    close(notifyFd);

    // A service registers through the passed socket and a client finds it.
    Child fixture({ipctest::kFixturePath, "activated.name", "x.IActivated", "echo"}, clientEnv());
    // The fixture registers after it starts, so the check is repeated for up to 10 s.
    bool found = ipctest::eventually(
        [&] {
            auto check = ipctest::run({ipctest::kIpcqPath, "check", "activated.name"}, clientEnv());
            return check.out == "Service activated.name: found\n";
        },
        10s);
    EXPECT_TRUE(found) << ipctest::readFile(log_);
    fixture.stop();

    kill(daemon.pid(), SIGTERM);
    EXPECT_EQ(daemon.exitCode(), 0);
    std::string log = ipctest::withoutLogTimes(ipctest::readFile(log_));
    // The log must begin with the passed socket's path, which shows the fd was served and no
    // socket of ipcd's own was made.
    EXPECT_EQ(log.rfind("ipcd: listening on " + socket_ + "\n", 0), 0u) << log;
    EXPECT_NE(log.find("ipcd: stopping\n"), std::string::npos) << log;
    // The socket file belongs to the supervisor, so it must survive ipcd's stop.
    EXPECT_TRUE(isSocket(socket_)) << "ipcd removed the supervisor's socket";
}

TEST_F(Activation, ConnectionMadeBetweenDaemonsIsServedByTheNext) {
    Child first = activate(listenFd_, "1", PidFor::Child, log_);
    ASSERT_TRUE(ipctest::waitForSocket(socket_));
    auto list = ipctest::run({ipctest::kIpcqPath, "list"}, clientEnv());
    EXPECT_EQ(list.out, "Found 0 services:\n") << ipctest::readFile(log_);
    kill(first.pid(), SIGTERM);
    ASSERT_EQ(first.exitCode(), 0);

    // Nobody serves now: the client's connection waits in the backlog.
    const std::string out = dir_.file("client.out");
    Child client({ipctest::kIpcqPath, "list"}, clientEnv(), out);
    // After 100 ms, a zero-time wait returning -1 means the client is still blocked on its pending
    // connection.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(client.wait(0ms), -1) << "the client did not wait for a daemon";

    // The same listening fd goes to a second ipcd, which accepts the connection left in the
    // backlog.
    Child second = activate(listenFd_, "1", PidFor::Child, dir_.file("second.log"));
    EXPECT_EQ(client.wait(10s), 0);
    EXPECT_EQ(ipctest::readFile(out), "Found 0 services:\n");
    kill(second.pid(), SIGTERM);
    EXPECT_EQ(second.exitCode(), 0);
}

TEST_F(Activation, VariablesForAnotherProcessAreIgnored) {
    const std::string own = dir_.file("own.sock");
    // LISTEN_PID names the test process, so the variables are not for ipcd. It ignores fd 3 and
    // makes its own socket at --socket, and it must remove that socket on exit.
    Child daemon = activate(listenFd_, "1", PidFor::Other, log_, {"--socket", own});
    ASSERT_TRUE(ipctest::waitForSocket(own)) << ipctest::readFile(log_);
    kill(daemon.pid(), SIGTERM);
    EXPECT_EQ(daemon.exitCode(), 0);
    EXPECT_EQ(ipctest::withoutLogTimes(ipctest::readFile(log_))
                  .rfind("ipcd: listening on " + own + "\n", 0),
              0u);
    EXPECT_FALSE(isSocket(own)) << "ipcd did not remove the socket it made";

    // LISTEN_FDS=0: nothing passed, so the path is taken as usual.
    daemon = activate(-1, "0", PidFor::Child, log_, {"--socket", own});
    ASSERT_TRUE(ipctest::waitForSocket(own)) << ipctest::readFile(log_);
    kill(daemon.pid(), SIGTERM);
    EXPECT_EQ(daemon.exitCode(), 0);
}

TEST_F(Activation, UnusablePassedSocketsAreRefused) {
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    int unlistened = bindUnix(dir_.file("unlistened.sock"), SOCK_STREAM);
    int datagram = bindUnix(dir_.file("datagram.sock"), SOCK_DGRAM);
    // The last four cases share this message: a pipe, a bound but unlistening socket, a datagram
    // socket and a closed fd 3.
    const std::string notListening =
        "ipcd: fd 3 passed by socket activation is not a listening Unix stream socket\n";
    const struct {
        const char* what;
        int fd;
        std::string listenFds;
        std::string error;
    } cases[] = {
        {"two sockets", listenFd_, "2",
         "ipcd: socket activation passed 2 sockets; ipcd serves exactly one\n"},
        {"LISTEN_FDS not a number", listenFd_, "1x", "ipcd: LISTEN_FDS is not a number: 1x\n"},
        {"a negative count", listenFd_, "-1", "ipcd: LISTEN_FDS is not a number: -1\n"},
        {"a pipe", pipeFds[0], "1", notListening},
        {"a socket not listening", unlistened, "1", notListening},
        {"a datagram socket", datagram, "1", notListening},
        {"fd 3 closed", -1, "1", notListening},
    };
    // Each case must make ipcd exit with 1, and its whole log must be exactly the one error line.
    for (const auto& c : cases) {
        Child daemon = activate(c.fd, c.listenFds, PidFor::Child, log_);
        EXPECT_EQ(daemon.exitCode(), 1) << c.what;
        EXPECT_EQ(ipctest::withoutLogTimes(ipctest::readFile(log_)), c.error) << c.what;
    }
    // Kept out of the table because every case in it uses PidFor::Child.
    Child daemon = activate(listenFd_, "1", PidFor::Garbage, log_);
    EXPECT_EQ(daemon.exitCode(), 1);
    EXPECT_EQ(ipctest::withoutLogTimes(ipctest::readFile(log_)),
              "ipcd: LISTEN_PID is not a process id: self\n");
    close(pipeFds[0]);
    close(pipeFds[1]);
    close(unlistened);
    close(datagram);
}

}  // namespace
