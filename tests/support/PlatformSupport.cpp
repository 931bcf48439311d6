#include "PlatformSupport.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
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

namespace platformtest {

using ipc::OK;
using ipc::Parcel;
using ipc::sp;
using ipc::status_t;
using ipc::String16;

int64_t monotonicMs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

int64_t elapsedMs(Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

Pipe::Pipe() {
    if (pipe2(fds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
}

Pipe::~Pipe() {
    close(fds_[0]);
    close(fds_[1]);
}

void Pipe::send(int64_t value) const {
    if (write(fds_[1], &value, sizeof(value)) != sizeof(value)) abort();
}

bool Pipe::receive(int64_t* value, std::chrono::milliseconds timeout) const {
    pollfd readable{fds_[0], POLLIN, 0};
    if (poll(&readable, 1, int(timeout.count())) != 1) return false;
    return read(fds_[0], value, sizeof(*value)) == sizeof(*value);
}

Forked::Forked(const std::function<int()>& body) {
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        int code = 99;
        try {
            code = body();
        } catch (...) {
        }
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
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

namespace {

class TestService : public ipc::LocalBinder {
  public:
    TestService(const std::string& descriptor, int notifyFd)
        : LocalBinder(String16(descriptor.c_str())),
          notifyFd_(notifyFd),
          baseline_(ipctest::openFds()) {}

  protected:
    status_t onTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                           uint32_t /*flags*/) override {
        switch (code) {
            case ECHO:
                return reply->setData(data.data(), data.dataSize());
            case SLEEP: {
                int32_t ms = data.readInt32();
                notify(ms);
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                return reply->writeInt32(ms);
            }
            case WHO: {
                ipc::Caller caller = ipc::currentCaller();
                reply->writeInt32(int32_t(caller.pid));
                return reply->writeInt32(int32_t(caller.uid));
            }
            case BIG_REPLY:
                while (reply->writeInt32(0) == OK) {
                }
                return OK;
            case DIE:
                notify(monotonicMs());
                raise(SIGKILL);
                return OK;
            case FD_CHECK: {
                std::vector<int> now = ipctest::openFds();
                int32_t inheritable = 0;
                for (int fd : now) {
                    bool old = std::binary_search(baseline_.begin(), baseline_.end(), fd);
                    if (!old && !(fcntl(fd, F_GETFD) & FD_CLOEXEC)) ++inheritable;
                }
                reply->writeInt32(int32_t(now.size()));
                return reply->writeInt32(inheritable);
            }
            case RELAY: {
                String16 name = data.readString16();
                Parcel forward;
                forward.writeInt32(data.readInt32());
                sp<ipc::ServiceManager> manager = ipc::defaultServiceManager();
                sp<ipc::IBinder> target = manager ? manager->lookupService(name) : nullptr;
                return target ? target->sendTransaction(ECHO, forward, reply) : -ENOENT;
            }
            default:
                return -EBADMSG;
        }
    }

  private:
    void notify(int64_t value) {
        if (notifyFd_ >= 0 && write(notifyFd_, &value, sizeof(value)) != sizeof(value)) abort();
    }

    const int notifyFd_;
    const std::vector<int> baseline_;
};

int connectTo(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Blocking read of one frame; false at end of stream or on a bad frame.
bool readOneFrame(int fd, ipc::wire::FrameReader& reader, ipc::wire::Header* header,
                  std::vector<uint8_t>* body = nullptr) {
    const uint8_t* payload;
    while (true) {
        auto result = reader.next(header, &payload);
        if (result == ipc::wire::FrameReader::Result::Frame) {
            if (body) body->assign(payload, payload + header->size);
            return true;
        }
        if (result == ipc::wire::FrameReader::Result::Invalid || reader.fill(fd) <= 0) return false;
    }
}

bool writeAll(int fd, const uint8_t* bytes, size_t size) {
    while (size > 0) {
        ssize_t written = write(fd, bytes, size);
        if (written <= 0) return false;
        bytes += written;
        size -= size_t(written);
    }
    return true;
}

// Writes the bytes with an fd attached, as the start of a new piece of the stream.
void writeWithFd(int fd, const uint8_t* bytes, size_t size) {
    iovec piece{const_cast<uint8_t*>(bytes), size};
    ssize_t sent = ipc::wire::sendPieces(fd, &piece, 1, &fd, 1, MSG_NOSIGNAL);
    if (sent > 0) writeAll(fd, bytes + sent, size - size_t(sent));
}

void rawAnswer(int connection, RawMode mode) {
    using namespace ipc::wire;
    constexpr size_t TRANSACT_HEAD = 8;  // u32 handle, u32 flags
    FrameReader reader(MAX_TRANSACT_PAYLOAD);
    Header request;
    std::vector<uint8_t> body;
    if (!readOneFrame(connection, reader, &request, &body)) return;
    Header answer;
    answer.kind = TRANSACT_REPLY;
    answer.serial = request.serial;
    if (mode == RawMode::WRONG_SERIAL) {
        answer.serial = request.serial + 1;
        sendFrame(connection, answer, nullptr, 0);
        return;
    }
    if (mode == RawMode::OVERSIZED) {
        // A header announcing more than any reply may hold, and a little of it.
        answer.size = uint32_t(Parcel::MAX_SIZE + 1);
        uint8_t raw[HEADER_SIZE + 64] = {};
        encodeHeader(answer, raw);
        writeAll(connection, raw, sizeof(raw));
        return;
    }
    std::vector<uint8_t> frame(HEADER_SIZE);
    if (mode == RawMode::TRICKLE) {
        frame.insert(frame.end(), body.begin() + std::min(body.size(), TRANSACT_HEAD), body.end());
    } else {
        frame.resize(HEADER_SIZE + RAW_REPLY_SIZE, 0x5A);
    }
    answer.size = uint32_t(frame.size() - HEADER_SIZE);
    encodeHeader(answer, frame.data());
    const size_t half = HEADER_SIZE + RAW_REPLY_SIZE / 2;
    switch (mode) {
        case RawMode::FD_IN_REPLY:
            writeAll(connection, frame.data(), half);
            writeWithFd(connection, frame.data() + half, frame.size() - half);
            break;
        case RawMode::STALLED:
            writeAll(connection, frame.data(), half);
            break;
        default: {
            // Cut inside the header, at its end and twice inside the payload.
            size_t cuts[] = {0,
                             5,
                             HEADER_SIZE,
                             HEADER_SIZE + answer.size / 3,
                             HEADER_SIZE + answer.size / 2,
                             frame.size()};
            for (size_t i = 0; i + 1 < std::size(cuts); ++i) {
                if (!writeAll(connection, frame.data() + cuts[i], cuts[i + 1] - cuts[i])) return;
                std::this_thread::sleep_for(20ms);
            }
        }
    }
}

}  // namespace

Forked serveInChild(const std::vector<std::string>& names,
                    const std::function<sp<ipc::IBinder>()>& makeService,
                    const std::function<status_t(int readyFd)>& prepare) {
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
        ipc::serveForever();
        return 0;
    });
    int64_t status = -1;
    if (!ready.receive(&status) || status != OK) {
        throw std::runtime_error("service did not register: " + std::to_string(status));
    }
    return child;
}

Forked startService(const std::vector<std::string>& names, const std::string& descriptor,
                    const Pipe* notify) {
    int notifyFd = notify ? notify->writeFd() : -1;
    return serveInChild(names, [&] { return sp<TestService>::make(descriptor, notifyFd); });
}

Forked startRawService(const std::string& socketPath, const std::string& name, RawMode mode) {
    using namespace ipc::wire;
    Pipe ready;
    Forked child([&]() -> int {
        int daemon = connectTo(socketPath);
        if (daemon < 0) return 1;
        std::vector<uint8_t> payload = encodeRegister(1, name);
        iovec piece{payload.data(), payload.size()};
        Header request;
        request.kind = REGISTER;
        request.serial = 1;
        FrameReader reader(MAX_DAEMON_REPLY);
        Header reply;
        if (sendFrame(daemon, request, &piece, 1) != OK || !readOneFrame(daemon, reader, &reply)) {
            ready.send(-EPIPE);
            return 1;
        }
        ready.send(reply.arg);
        std::vector<int> held;  // never closed: the clients must not see an end
        Header pushed;
        while (readOneFrame(daemon, reader, &pushed)) {
            int connection = reader.takeFd();
            if (connection < 0) continue;
            held.push_back(connection);
            if (mode != RawMode::MUTE) rawAnswer(connection, mode);
        }
        return 0;
    });
    int64_t status = -1;
    if (!ready.receive(&status) || status != OK) {
        throw std::runtime_error("raw service did not register: " + std::to_string(status));
    }
    return child;
}

status_t registerInChild(const std::string& name, uid_t uid) {
    Pipe result;
    Forked child([&]() -> int {
        if (uid != uid_t(-1) &&
            (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)) {
            result.send(-EACCES);
            return 1;
        }
        ipc::transport::resetForTesting();
        sp<ipc::ServiceManager> manager = ipc::defaultServiceManager();
        if (!manager) {
            result.send(-ECONNREFUSED);
            return 1;
        }
        result.send(manager->registerService(String16(name.c_str()),
                                             sp<TestService>::make(TEST_DESCRIPTOR, -1)));
        return 0;
    });
    int64_t status = -1;
    if (!result.receive(&status)) return -ETIMEDOUT;
    child.wait();
    return status_t(status);
}

void PlatformTest::SetUp() {
    daemon_ = std::make_unique<ipctest::Daemon>();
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

}  // namespace platformtest
