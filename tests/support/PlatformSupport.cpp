/*
 * Test helpers that run code in forked children and report results back over pipes. Pipe carries
 * int64 values from a child to the parent, with a poll timeout on receive. Forked owns one child
 * pid and kills and reaps it when destroyed or overwritten, unless wait has already reaped it.
 * serveInChild forks a child that optionally prepares itself, registers one service object under
 * each name, sends OK or the first failing status over a ready pipe, and then serves; the parent
 * throws unless OK arrives. PlatformTest points the library at a fresh daemon by setting
 * IPCD_SOCKET and resetting the transport.
 */
#include "PlatformSupport.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <thread>
#include <utility>

#include "Caller.h"
#include "Protocol.h"
#include "Testing.h"

namespace ipctest {

int64_t elapsedMs(Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

Pipe::Pipe() {
    // O_CLOEXEC keeps both ends out of exec'd programs, while forked children still inherit them.
    if (pipe2(fds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
}

Pipe::~Pipe() {
    close(fds_[0]);
    close(fds_[1]);
}

void Pipe::send(int64_t value) const {
    // A short or failed write aborts the process; an 8-byte write is below PIPE_BUF, so values
    // from concurrent writers never interleave.
    if (write(fds_[1], &value, sizeof(value)) != sizeof(value)) abort();
}

bool Pipe::receive(int64_t* value, std::chrono::milliseconds timeout) const {
    pollfd readable{fds_[0], POLLIN, 0};
    // Returns false on timeout or poll error; poll returns 1 here only when the read end is
    // readable.
    if (poll(&readable, 1, int(timeout.count())) != 1) return false;
    return read(fds_[0], value, sizeof(*value)) == sizeof(*value);
}

Forked::Forked(const std::function<int()>& body) {
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // 99 becomes the exit code when body throws; the empty catch keeps the exception from
        // unwinding through the parent's copied stack.
        int code = 99;
        try {
            code = body();
        } catch (...) {
        }
        // _exit skips atexit handlers and static destructors, so the child does not flush or tear
        // down state copied from the parent, such as test output.
        _exit(code);
    }
}

Forked::Forked(Forked&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

Forked& Forked::operator=(Forked&& other) noexcept {
    if (this != &other) {
        kill();
        pid_ = std::exchange(other.pid_, -1);
    }
    return *this;
}

Forked::~Forked() {
    kill();
}

// Polls with WNOHANG every millisecond until the child exits or the deadline passes. On timeout
// pid_ stays set, so the destructor still kills the child. A signal death gives -1.
int Forked::wait(std::chrono::milliseconds timeout) {
    if (pid_ < 0) return -1;
    auto deadline = Clock::now() + timeout;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (Clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(1ms);
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void Forked::kill() {
    if (pid_ < 0) return;
    ::kill(pid_, SIGKILL);
    // Reaps the killed child so no zombie is left.
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

Forked serveInChild(const std::vector<std::string>& names,
                    const std::function<sp<ipc::IBinder>()>& makeService,
                    const std::function<status_t(int readyFd)>& prepare) {
    // Created before the fork, so the child inherits the write end and the parent reads the status
    // from the other end.
    Pipe ready;
    Forked child([&]() -> int {
        status_t status = prepare ? prepare(ready.writeFd()) : OK;
        if (status != OK) {
            ready.send(status);
            return 1;
        }
        ipc::transport::resetForTesting();
        sp<ipc::ServiceManager> manager = ipc::defaultServiceManager();
        if (!manager) {
            ready.send(-ECONNREFUSED);
            return 1;
        }
        sp<ipc::IBinder> service = makeService();
        for (const std::string& name : names) {
            status = manager->registerService(String16(name.c_str()), service);
            if (status != OK) {
                ready.send(status);
                return 1;
            }
        }
        ready.send(OK);
        // OK was already sent before this, so the parent returns while the child keeps serving.
        ipc::serveForever();
        return 0;
    });
    int64_t status = -1;
    // If this throws, child leaves scope and its destructor kills and reaps the forked process.
    if (!ready.receive(&status) || status != OK) {
        throw std::runtime_error("service did not register: " + std::to_string(status));
    }
    return child;
}

namespace {

void closeFdsExcept(const std::vector<int>& keep) {
    for (int fd : openFds()) {
        // Descriptors 0 to 2 stay so the child's stdio still works; a -1 in keep matches no open
        // fd.
        if (fd > 2 && std::find(keep.begin(), keep.end(), fd) == keep.end()) close(fd);
    }
}

}  // namespace

Forked startService(const std::vector<std::string>& names, const std::string& descriptor,
                    const Pipe* notify, uid_t uid) {
    const int notifyFd = notify ? notify->writeFd() : -1;
    return serveInChild(
        names,
        [&] { return sp<StandInService>::make(descriptor, StandInService::Options{notifyFd}); },
        [&](int readyFd) -> status_t {
            // Gone with the test, even when it crashes: an orphan would hold
            // its output open.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            // Copies of the test's sockets would keep its connections open.
            closeFdsExcept({readyFd, notifyFd});
            // uid_t(-1) keeps the current identity; groups and gid are changed before uid, because
            // after setuid the process may no longer be allowed to change them.
            if (uid != uid_t(-1) &&
                (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)) {
                return -EPERM;
            }
            return OK;
        });
}

status_t statusAsUid(uid_t uid, const std::function<status_t()>& body) {
    Pipe result;
    Forked child([&]() -> int {
        if (uid != uid_t(-1) &&
            (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)) {
            result.send(-EACCES);
            return 1;
        }
        result.send(body());
        return 0;
    });
    int64_t status = -1;
    // If no status arrives before the receive timeout, child leaves scope and is killed.
    if (!result.receive(&status)) return -ETIMEDOUT;
    child.wait();
    return status_t(status);
}

status_t registerInChild(const std::string& name, uid_t uid) {
    return statusAsUid(uid, [&]() -> status_t {
        ipc::transport::resetForTesting();
        sp<ipc::ServiceManager> manager = ipc::defaultServiceManager();
        if (!manager) return -ECONNREFUSED;
        return manager->registerService(
            String16(name.c_str()),
            sp<StandInService>::make(STANDIN_DESCRIPTOR, StandInService::Options{}));
    });
}

void PlatformTest::SetUp() {
    // Each test gets its own daemon, and the library is pointed at its socket.
    daemon_ = std::make_unique<Daemon>();
    usePath(daemon_->socket());
}

void PlatformTest::TearDown() {
    unsetenv("IPCD_TIMEOUT_MS");
    unsetenv("IPCD_SOCKET");
    ipc::transport::resetForTesting();
}

void PlatformTest::usePath(const std::string& socketPath) {
    setenv("IPCD_SOCKET", socketPath.c_str(), 1);
    ipc::transport::resetForTesting();
}

sp<ipc::ServiceManager> PlatformTest::manager() {
    sp<ipc::ServiceManager> manager = ipc::defaultServiceManager();
    // EXPECT rather than ASSERT, so the test is marked failed but the caller still receives null
    // and can handle it.
    EXPECT_TRUE(manager != nullptr) << "no service manager";
    return manager;
}

sp<ipc::IBinder> PlatformTest::lookup(const std::string& name) {
    sp<ipc::ServiceManager> sm = manager();
    return sm ? sm->lookupService(String16(name.c_str())) : nullptr;
}

std::vector<uint8_t> bytesOf(const Parcel& parcel) {
    return std::vector<uint8_t>(parcel.data(), parcel.data() + parcel.dataSize());
}

}  // namespace ipctest
