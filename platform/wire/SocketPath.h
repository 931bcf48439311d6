// Where the daemon's socket is, and which directory may hold it: one policy
// for the daemon and every client, so the two never disagree on a path.
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>

#include <cstddef>
#include <functional>
#include <string>

namespace ipc::wire {

// Longest socket path: sun_path less its terminating 0.
constexpr size_t MAX_SOCKET_PATH = sizeof(sockaddr_un::sun_path) - 1;

// The socket path: IPCD_SOCKET when set and not empty, else
// $XDG_RUNTIME_DIR/ipcd.sock, else /tmp/ipcd-UID/ipcd.sock. In the last case
// *privateDir receives /tmp/ipcd-UID, which must pass judgePrivateDir before
// the path is used; otherwise it is cleared. getenv is injectable for tests.
std::string defaultSocketPath(const std::function<const char*(const char*)>& getenv, uid_t uid,
                              std::string* privateDir);

enum class DirTrust { Trusted, NotADirectory, ForeignOwner, WritableByOthers };

// Whether a per-user directory, as lstat describes it, is safe to hold uid's
// socket: a real directory (not a link) that nobody but uid and root can
// add entries to. Root may own it: root can replace any file anyway, so
// trusting it opens nothing to another user, and a directory an
// administrator prepared for a user stays usable.
DirTrust judgePrivateDir(const struct stat& info, uid_t uid);

// Fills *address for a filesystem path and *length with its size including
// the terminating 0; false when the path is empty or longer than
// MAX_SOCKET_PATH.
bool socketAddress(const std::string& path, sockaddr_un* address, socklen_t* length);

}  // namespace ipc::wire
