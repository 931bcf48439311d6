#include "StandInService.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "Caller.h"
#include "ServiceManager.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace ipctest {

using ipc::OK;
using ipc::Parcel;
using ipc::status_t;

namespace {

// Bytes a well-formed parcel never ends with: a partial word.
constexpr uint8_t PARTIAL_WORD_BYTES[] = {'a', 'b', 0xff, 0x00, 0x01, 'c'};

// head is taken by value so it can be extended in place; the data parcel's raw bytes follow it,
// and the whole becomes the reply (WHO, ECHO_CODE).
status_t replyWith(Parcel* reply, std::vector<uint8_t> head, const Parcel& data) {
    head.insert(head.end(), data.data(), data.data() + data.dataSize());
    return reply->setData(head.data(), head.size());
}

// The word's bytes exactly as they sit in memory, so the reply carries it in host order.
std::vector<uint8_t> wordBytes(uint32_t word) {
    uint8_t bytes[sizeof(word)];
    memcpy(bytes, &word, sizeof(word));
    return {bytes, bytes + sizeof(word)};
}

// False when the list cannot be read.
bool readFds(pid_t pid, std::vector<int>* fds) {
    // pid 0 stands for this process.
    std::string path = pid == 0 ? "/proc/self/fd" : "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(path.c_str());
    if (!dir) return false;
    // The DIR holds an fd of this process while listing; it is left out so the list matches what
    // was open before the call.
    const int own = pid == 0 || pid == getpid() ? dirfd(dir) : -1;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        int fd = atoi(entry->d_name);
        if (fd != own) fds->push_back(fd);
    }
    closedir(dir);
    // Sorted, so FD_CHECK can binary_search the baseline and TestMain can take a set_difference.
    std::sort(fds->begin(), fds->end());
    return true;
}

}  // namespace

// baseline_ is taken here, so fds open at construction never count toward FD_CHECK's second
// number.
StandInService::StandInService(const std::string& descriptor, Options options)
    : LocalBinder(ipc::String16(descriptor.c_str())),
      options_(std::move(options)),
      baseline_(openFds()) {}

status_t StandInService::onTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                                       uint32_t /*flags*/) {
    // ECHO_CODE still replies the code actually sent: with everyCode = ECHO_CODE, a call with code
    // 42 answers 42 followed by the data.
    switch (options_.everyCode ? options_.everyCode : code) {
        case ECHO:
            recordEcho();
            return reply->setData(data.data(), data.dataSize());
        case SLEEP: {
            // The time is reported before sleeping, so a test can set it against when its own call
            // returns.
            int32_t ms = data.readInt32();
            notify(monotonicMs());
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            return reply->writeInt32(ms);
        }
        case WHO: {
            ipc::Caller caller = ipc::currentCaller();
            Parcel head;
            head.writeInt32(int32_t(caller.pid));
            head.writeInt32(int32_t(caller.uid));
            return replyWith(reply, {head.data(), head.data() + head.dataSize()}, data);
        }
        case BIG_REPLY:
            // Writes zeros until writeInt32 fails; that failure is dropped and OK returned, so the
            // reply keeps what fit.
            while (reply->writeInt32(0) == OK) {
            }
            return OK;
        case DIE:
            notify(monotonicMs());
            raise(SIGKILL);
            return OK;
        case FD_CHECK: {
            std::vector<int> now = openFds();
            int32_t inheritable = 0;
            for (int fd : now) {
                // Counted only when new since the baseline and without FD_CLOEXEC.
                bool old = std::binary_search(baseline_.begin(), baseline_.end(), fd);
                if (!old && !(fcntl(fd, F_GETFD) & FD_CLOEXEC)) ++inheritable;
            }
            // The first number counts every open fd, baseline included.
            reply->writeInt32(int32_t(now.size()));
            return reply->writeInt32(inheritable);
        }
        case RELAY: {
            ipc::String16 name = data.readString16();
            Parcel forward;
            // Read after the name, the order RELAY's layout lists.
            forward.writeInt32(data.readInt32());
            ipc::sp<ipc::ServiceManager> manager = ipc::defaultServiceManager();
            ipc::sp<ipc::IBinder> target = manager ? manager->lookupService(name) : nullptr;
            // No manager and an unknown name both give -ENOENT; otherwise the target's ECHO reply
            // is written into this reply.
            return target ? target->sendTransaction(ECHO, forward, reply) : -ENOENT;
        }
        case COUNT:
            return reply->writeInt32(int32_t(echoes_.load()));
        case HOLD:
            notify(monotonicMs());
            for (;;) pause();
        case ECHO_CODE:
            return replyWith(reply, wordBytes(code), data);
        case PARTIAL_WORDS:
            return reply->setData(PARTIAL_WORD_BYTES, sizeof(PARTIAL_WORD_BYTES));
        case FAIL:
            // Nothing is written to reply; the status goes back as set, OK by default.
            return options_.failStatus;
        default:
            return -EBADMSG;
    }
}

void StandInService::notify(int64_t value) const {
    if (options_.notifyFd >= 0 &&
        write(options_.notifyFd, &value, sizeof(value)) != sizeof(value)) {
        abort();
    }
}

void StandInService::recordEcho() {
    // Counted and written under one lock, so the file never goes back.
    std::lock_guard<std::mutex> lock(countFileMutex_);
    // Incremented and written under one lock, so files are written in count order.
    const uint64_t count = ++echoes_;
    if (options_.countPath.empty()) return;
    std::string text = std::to_string(count);
    // O_TRUNC replaces the whole number; open or write failures are ignored and the counter still
    // rises.
    int fd = open(options_.countPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    ssize_t ignored = write(fd, text.data(), text.size());
    (void)ignored;
    close(fd);
}

int64_t monotonicMs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // 12 s and 345678901 ns give 12345 ms.
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

std::vector<int> openFds(pid_t pid) {
    std::vector<int> fds;
    readFds(pid, &fds);
    return fds;
}

int openFdCount(pid_t pid) {
    std::vector<int> fds;
    // -1 tells an unreadable list apart from an empty one.
    return readFds(pid, &fds) ? int(fds.size()) : -1;
}

int fdsPerServiceConnection() {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return -1;
    int pidfd = -1;
    socklen_t length = sizeof(pidfd);
    // Where the kernel supports the option it hands back a pidfd, closed at once; 2 means socket
    // plus pidfd per connection, 1 socket only.
    bool given = getsockopt(ends[0], SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) == 0;
    if (given) close(pidfd);
    close(ends[0]);
    close(ends[1]);
    return given ? 2 : 1;
}

}  // namespace ipctest
