// Pieces shared by both kinds of connection: timeouts and finding the
// daemon's socket.
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "Transport.h"

namespace ipc::transport {

namespace {

// Longest socket path: sun_path less its terminating 0.
constexpr size_t MAX_SOCKET_PATH = sizeof(sockaddr_un::sun_path) - 1;

// -1 until the environment has been read; see resetForTesting.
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
    const char* explicitPath = getenv("IPCD_SOCKET");
    const char* runtimeDir = getenv("XDG_RUNTIME_DIR");
    if (explicitPath && *explicitPath) {
        *path = explicitPath;
    } else if (runtimeDir && *runtimeDir) {
        *path = std::string(runtimeDir) + "/ipcd.sock";
    } else {
        // Only a private directory of ours (or root's) is trusted: anyone
        // else could plant a fake service manager in it.
        uid_t uid = getuid();
        std::string dir = "/tmp/ipcd-" + std::to_string(uid);
        struct stat info;
        if (lstat(dir.c_str(), &info) != 0) return -ENOENT;
        if (!S_ISDIR(info.st_mode) || (info.st_uid != uid && info.st_uid != 0) ||
            (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            return -EPERM;
        }
        *path = dir + "/ipcd.sock";
    }
    if (path->size() > MAX_SOCKET_PATH) return -ENAMETOOLONG;
    return OK;
}

}  // namespace ipc::transport
