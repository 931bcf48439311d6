/*
 * Chooses the daemon's socket path from the environment, falling back to a per-user /tmp directory
 * that callers vet with judgePrivateDir, and turns a path into the sockaddr_un used to reach the
 * socket.
 */
#include "SocketPath.h"

#include <cstring>

namespace ipc::wire {

std::string defaultSocketPath(const std::function<const char*(const char*)>& getenv, uid_t uid,
                              std::string* privateDir) {
    // Cleared first, so the two environment cases leave no stale directory behind for the caller
    // to vet.
    privateDir->clear();
    const char* explicitPath = getenv("IPCD_SOCKET");
    if (explicitPath && *explicitPath) return explicitPath;
    const char* runtimeDir = getenv("XDG_RUNTIME_DIR");
    if (runtimeDir && *runtimeDir) return std::string(runtimeDir) + "/ipcd.sock";
    *privateDir = "/tmp/ipcd-" + std::to_string(uid);
    return *privateDir + "/ipcd.sock";
}

DirTrust judgePrivateDir(const struct stat& info, uid_t uid) {
    if (!S_ISDIR(info.st_mode)) return DirTrust::NotADirectory;
    if (info.st_uid != uid && info.st_uid != 0) return DirTrust::ForeignOwner;
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return DirTrust::WritableByOthers;
    return DirTrust::Trusted;
}

bool socketAddress(const std::string& path, sockaddr_un* address, socklen_t* length) {
    *address = sockaddr_un{};
    address->sun_family = AF_UNIX;
    // The zero-fill above plus this bound keep the last sun_path byte as the terminating 0 that
    // *length counts.
    if (path.empty() || path.size() > MAX_SOCKET_PATH) return false;
    memcpy(address->sun_path, path.data(), path.size());
    *length = socklen_t(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return true;
}

}  // namespace ipc::wire
