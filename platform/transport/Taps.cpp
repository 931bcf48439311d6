#include "Taps.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include "ThreadSafety.h"
#include "UniqueFd.h"

namespace ipc::transport {

namespace detail {
std::atomic<uint32_t> attachedTaps{0};
}  // namespace detail

namespace {

struct Tap {
    int fd;
    uint32_t maxBytes;
    // Records not sent since the last one that was; saturates at INT32_MAX.
    uint32_t dropped;
};

// Workers record concurrently: the lock is held for a few non-blocking
// sends at most, never across a wait.
class TapList {
  public:
    Mutex mutex_;
    Tap taps_[MAX_TAPS_PER_PROCESS] GUARDED_BY(mutex_){};
    size_t count_ GUARDED_BY(mutex_) = 0;

    void closeAt(size_t index) REQUIRES(mutex_) {
        close(taps_[index].fd);
        taps_[index] = taps_[--count_];
        detail::attachedTaps.store(uint32_t(count_), std::memory_order_relaxed);
    }
};

// Never destroyed: a worker may record while the process exits.
TapList& tapList() {
    static TapList* list = new TapList;
    return *list;
}

const uint8_t ZERO_PAD[TAP_ALIGNMENT] = {};

size_t padding(size_t size) {
    return (TAP_ALIGNMENT - size % TAP_ALIGNMENT) % TAP_ALIGNMENT;
}

bool isSeqpacketSocket(int fd) {
    int type = 0;
    socklen_t length = sizeof(type);
    return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_SEQPACKET;
}

}  // namespace

void acceptTap(int fd, uint32_t maxBytes) {
    UniqueFd tap(fd);
    if (!tap.valid() || !isSeqpacketSocket(fd)) return;
    // A program this one starts must not keep a monitor's socket open.
    if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return;
    // Best effort: a smaller buffer only drops more.
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &TAP_SEND_BUFFER_BYTES, sizeof(TAP_SEND_BUFFER_BYTES));
    TapList& list = tapList();
    MutexLock lock(list.mutex_);
    if (list.count_ >= MAX_TAPS_PER_PROCESS) return;
    list.taps_[list.count_++] = Tap{tap.release(), std::min(maxBytes, MAX_TAP_BYTES), 0};
    detail::attachedTaps.store(uint32_t(list.count_), std::memory_order_relaxed);
}

void pruneTaps() {
    if (!tapsAttached()) return;
    TapList& list = tapList();
    MutexLock lock(list.mutex_);
    pollfd polled[MAX_TAPS_PER_PROCESS];
    size_t count = list.count_;
    for (size_t i = 0; i < count; ++i) polled[i] = pollfd{list.taps_[i].fd, 0, 0};
    if (poll(polled, count, 0) <= 0) return;
    // From the back, so that closing one (the last moves into its place)
    // leaves the ones still to look at where they were.
    for (size_t i = count; i-- > 0;) {
        if (polled[i].revents & (POLLHUP | POLLERR | POLLNVAL)) list.closeAt(i);
    }
}

size_t tapCount() {
    TapList& list = tapList();
    MutexLock lock(list.mutex_);
    return list.count_;
}

void recordTap(const TapTransaction& transaction) {
    // Encoded once; each tap gets its own counts.
    uint8_t head[TAP_HEAD_SIZE];
    encodeTapHead(transaction, 0, 0, 0, head);
    TapList& list = tapList();
    MutexLock lock(list.mutex_);
    for (size_t i = list.count_; i-- > 0;) {
        Tap& tap = list.taps_[i];
        uint32_t dataKept = uint32_t(std::min<size_t>(transaction.dataAvailable, tap.maxBytes));
        uint32_t replyKept = uint32_t(std::min<size_t>(transaction.replyAvailable, tap.maxBytes));
        setTapHeadCounts(tap.dropped, dataKept, replyKept, head);
        iovec pieces[] = {
            {head, TAP_HEAD_SIZE},
            {const_cast<uint8_t*>(transaction.data), dataKept},
            {const_cast<uint8_t*>(ZERO_PAD), padding(dataKept)},
            {const_cast<uint8_t*>(transaction.reply), replyKept},
            {const_cast<uint8_t*>(ZERO_PAD), padding(replyKept)},
        };
        msghdr message{};
        message.msg_iov = pieces;
        message.msg_iovlen = sizeof(pieces) / sizeof(pieces[0]);
        if (sendmsg(tap.fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) {
            tap.dropped = 0;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS || errno == EINTR) {
            if (tap.dropped < uint32_t(INT32_MAX)) ++tap.dropped;
        } else {
            // Its reader has gone (EPIPE, ECONNRESET) or it cannot carry a
            // record at all: nothing later would fare better.
            list.closeAt(i);
        }
    }
}

void readCommandName(pid_t pid, char out[TAP_COMM_SIZE]) {
    memset(out, 0, TAP_COMM_SIZE);
    char path[32];
    snprintf(path, sizeof(path), "/proc/%d/comm", int(pid));
    UniqueFd file(open(path, O_RDONLY | O_CLOEXEC));
    if (!file.valid()) return;
    char text[TAP_COMM_SIZE + 1];
    ssize_t got = read(file.get(), text, sizeof(text));
    if (got <= 0) return;
    size_t length = size_t(got);
    if (text[length - 1] == '\n') --length;
    // The kernel's names are shorter; anything else is no name of its.
    if (length >= TAP_COMM_SIZE || memchr(text, '\0', length)) return;
    memcpy(out, text, length);
}

void lockTaps(bool take) NO_THREAD_SAFETY_ANALYSIS {
    if (take) {
        tapList().mutex_.lock();
    } else {
        tapList().mutex_.unlock();
    }
}

void dropTapsInChild() {
    TapList& list = tapList();
    MutexLock lock(list.mutex_);
    while (list.count_ != 0) list.closeAt(list.count_ - 1);
}

}  // namespace ipc::transport
