// The client's timeouts, read from the environment once, and the daemon's
// socket as the environment names it.
#include "Environment.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "IBinder.h"
#include "SocketPath.h"

namespace ipc::transport {

namespace {

// -1 until the environment has been read; see forgetTimeout.
std::atomic<int> cachedTimeoutMs{-1};

int readTimeoutFromEnvironment() {
    const char* text = getenv("IPCD_TIMEOUT_MS");
    if (!text || !*text) return DEFAULT_TIMEOUT_MS;
    char* end = nullptr;
    errno = 0;
    long value = strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || value <= 0 || value > MAX_TIMEOUT_MS) {
        return DEFAULT_TIMEOUT_MS;
    }
    return int(value);
}

}  // namespace

void forgetTimeout() {
    cachedTimeoutMs.store(-1, std::memory_order_relaxed);
}

int transactionTimeoutMs() {
    int timeout = cachedTimeoutMs.load(std::memory_order_relaxed);
    if (timeout < 0) {
        timeout = readTimeoutFromEnvironment();
        cachedTimeoutMs.store(timeout, std::memory_order_relaxed);
    }
    return timeout;
}

int timeoutMsForCode(uint32_t code) {
    int timeout = transactionTimeoutMs();
    if (code == IBinder::INTERFACE_QUERY_CODE && timeout > QUERY_TIMEOUT_MS) {
        return QUERY_TIMEOUT_MS;
    }
    return timeout;
}

status_t findDaemonSocket(std::string* path) {
    std::string privateDir;
    *path = wire::defaultSocketPath(getenv, getuid(), &privateDir);
    if (!privateDir.empty()) {
        // Anyone who could add entries to it could plant a fake daemon there.
        struct stat info;
        if (lstat(privateDir.c_str(), &info) != 0) return -ENOENT;
        if (wire::judgePrivateDir(info, getuid()) != wire::DirTrust::Trusted) return -EPERM;
    }
    if (path->size() > wire::MAX_SOCKET_PATH) return -ENAMETOOLONG;
    return OK;
}

}  // namespace ipc::transport
