#include "ServiceHost.h"

#include <sys/socket.h>

#include "AcceptBudget.h"
#include "ConnectionTable.h"
#include "Protocol.h"
#include "UniqueFd.h"
#include "Workers.h"

namespace ipc::transport {

void acceptIncoming(int incoming) {
    UniqueFd fd(incoming);
    acceptBudget().spend();
    // A client that hung up before sending anything needs no thread: a
    // flood of such connections costs a poll and a close each.
    if (wire::isAbandoned(fd.get())) return;
    // The kernel's record of who made the socket pair: the client.
    ucred peer{};
    socklen_t length = sizeof(peer);
    ConnectionTable& table = connectionTable();
    Entry entry;
    if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
        !table.admit(fd.get(), Caller{peer.pid, peer.uid}, &entry)) {
        return;
    }
    // A thread only once a request has begun to arrive.
    if (!hasPendingInput(fd.get())) {
        if (table.park(entry)) {
            (void)fd.release();
        } else {
            table.remove(entry);
        }
        return;
    }
    Job job{std::move(fd), entry, Caller{peer.pid, peer.uid}};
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
    } else {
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
}

}  // namespace ipc::transport
