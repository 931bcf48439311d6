// The service manager's entry points: the proxy of the daemon, and serving
// this process's services until stopped.
#include "ServiceManager.h"

#include <poll.h>

#include <algorithm>
#include <atomic>

#include "ConnectionRegistry.h"
#include "DaemonLink.h"
#include "Environment.h"
#include "ServiceHost.h"
#include "ServiceManagerProxy.h"
#include "Taps.h"
#include "Testing.h"

namespace ipc {

namespace transport {

namespace {

std::atomic<bool> stopRequested{false};

}  // namespace

void resetForTesting() {
    daemonLink().reset();
    forgetTimeout();
    stopRequested.store(false);
    // Connections made through the old link are of no use to the new one.
    dropIdleConnections();
}

status_t connectForTesting() {
    return daemonLink().connect();
}

}  // namespace transport

sp<ServiceManager> defaultServiceManager() {
    if (transport::daemonLink().connect() != OK) return nullptr;
    return transport::serviceManagerProxy();
}

status_t serveForever() {
    using Clock = transport::DaemonLink::Clock;
    transport::DaemonLink& link = transport::daemonLink();
    Clock::time_point nextAttempt = Clock::now();
    while (!transport::stopRequested.load()) {
        // A monitor that went away leaves nothing behind past this tick.
        transport::pruneTaps();
        int fd = link.serveTurn(&nextAttempt);
        if (fd < 0) {
            poll(nullptr, 0, transport::SERVE_TICK_MS);
            continue;
        }
        if (int pause = transport::acceptPauseMs(); pause > 0) {
            poll(nullptr, 0, std::min(pause, transport::SERVE_TICK_MS));
            continue;
        }
        pollfd readable{fd, POLLIN, 0};
        if (poll(&readable, 1, transport::SERVE_TICK_MS) > 0) link.drainIfCurrent(fd);
    }
    transport::stopRequested.store(false);
    return OK;
}

void stopServing() {
    transport::stopRequested.store(true);
}

}  // namespace ipc
