#include "ServiceHost.h"

#include <sys/socket.h>

#include "AcceptBudget.h"
#include "ConnectionTable.h"
#include "Protocol.h"
#include "Taps.h"
#include "UniqueFd.h"
#include "Workers.h"

// Older C libraries lack it; the kernel has had it since 6.5.
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace ipc::transport {

namespace {

// A pidfd for the client that made the socket pair, or -1 when the kernel
// or the fd budget gives none: a caller is still served without one.
int peerPidfd(int fd) {
    int pidfd = -1;
    socklen_t length = sizeof(pidfd);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) != 0) return -1;
    return pidfd;
}

}  // namespace

void acceptIncoming(int incoming) {
    UniqueFd fd(incoming);
    acceptBudget().spend();
    // A client that hung up before sending anything needs no thread: a
    // flood of such connections costs a poll and a close each.
    if (wire::isAbandoned(fd.get())) return;
    // The kernel's record of who made the socket pair: the client.
    ucred peer{};
    socklen_t length = sizeof(peer);
    if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return;
    ConnectionTable& table = connectionTable();
    // The table closes the pidfd with the connection once admitted.
    UniqueFd pidfd(peerPidfd(fd.get()));
    Caller caller{peer.pid, peer.uid, pidfd.get()};
    Entry entry;
    if (!table.admit(fd.get(), caller, &entry)) return;
    (void)pidfd.release();
    // A thread only once a request has begun to arrive.
    if (!hasPendingInput(fd.get())) {
        if (table.park(entry)) {
            (void)fd.release();
        } else {
            table.remove(entry);
        }
        return;
    }
    Job job{std::move(fd), entry, caller};
    // Unserved, the entry goes before the fd (with job) closes, so that no
    // eviction can shut down a reused descriptor.
    if (!runJob(job)) table.remove(entry);
}

int acceptPauseMs() {
    return acceptBudget().pauseMs();
}

void lockServiceHost(bool take) {
    if (take) {
        lockConnectionTable(true);
        lockWorkers(true);
        lockAcceptBudget(true);
        lockTaps(true);
    } else {
        lockTaps(false);
        lockAcceptBudget(false);
        lockWorkers(false);
        lockConnectionTable(false);
    }
}

void serviceHostAfterForkInChild() {
    // Released before they are left behind, so that no tool takes them for
    // held by the child's thread for ever.
    lockServiceHost(false);
    renewWorkersInChild();
    renewConnectionTableInChild();
    dropTapsInChild();
}

}  // namespace ipc::transport
