#include "Fork.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

#include "ConnectionRegistry.h"
#include "DaemonLink.h"
#include "ObjectTable.h"
#include "ServiceHost.h"

namespace ipc::transport {

namespace {

std::atomic<uint32_t> forks{0};
// 0 until first asked for.
std::atomic<pid_t> cachedPid{0};

void prepareFork() {
    lockDaemonLink(true);
    lockProxyRegistry(true);
    lockObjectTable(true);
    lockServiceHost(true);
}

void releaseAfterFork() {
    lockServiceHost(false);
    lockObjectTable(false);
    lockProxyRegistry(false);
    lockDaemonLink(false);
}

void childAfterFork() {
    serviceHostAfterForkInChild();
    lockObjectTable(false);
    lockProxyRegistry(false);
    lockDaemonLink(false);
    forks.fetch_add(1, std::memory_order_relaxed);
    cachedPid.store(getpid(), std::memory_order_relaxed);
}

}  // namespace

uint32_t forkGeneration() {
    // Registered on first use: a process that never connects pays nothing.
    static const bool counting = pthread_atfork(prepareFork, releaseAfterFork, childAfterFork) == 0;
    (void)counting;
    return forks.load(std::memory_order_relaxed);
}

pid_t processId() {
    forkGeneration();  // the fork handler is in place before the pid is kept
    pid_t pid = cachedPid.load(std::memory_order_relaxed);
    if (pid == 0) {
        pid = getpid();
        cachedPid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

}  // namespace ipc::transport
