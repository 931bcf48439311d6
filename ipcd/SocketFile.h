// The daemon's socket file: taking it over safely at start, removing it at
// exit only while it is still ours, and telling a supervisor we are ready.
#pragma once

#include <sys/types.h>

#include <string>

#include "Errors.h"
#include "UniqueFd.h"

namespace ipcd {

using ipc::status_t;

class SocketFile {
  public:
    SocketFile() = default;
    ~SocketFile();
    SocketFile(const SocketFile&) = delete;
    SocketFile& operator=(const SocketFile&) = delete;

    // Binds and listens on path (mode 0666). Under an flock on PATH.lock, so
    // two starting daemons cannot both decide the path is free: a socket
    // that accepts a connection is left alone (-EADDRINUSE), one that
    // refuses it is stale and replaced, anything but a socket is refused
    // (-EEXIST). On failure *error holds a one-line message.
    status_t open(const std::string& path, std::string* error);

    // The listening socket (non-blocking, close-on-exec); the caller takes
    // ownership of it.
    int release();

    // Unlinks the socket file if it is still the one this process bound
    // (same device and inode), under the lock.
    void removeIfOurs();

  private:
    std::string path_;
    ipc::UniqueFd fd_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    bool bound_ = false;
};

// The first fd a supervisor passes with socket activation.
constexpr int LISTEN_FDS_START = 3;

// Takes the listening socket passed the systemd way: listenPid (LISTEN_PID)
// names this process (self) and listenFds (LISTEN_FDS) is 1, the socket being
// fd 3. Then *fd is that socket, made non-blocking and close-on-exec, and
// *path its address for the log. *fd stays -1 when nothing was passed to this
// process (a variable unset or empty, another pid, LISTEN_FDS=0). Fails with
// *error set when a variable is not a number, more than one fd is passed
// (ipcd serves one socket), or fd 3 is not a listening Unix stream socket.
status_t takeActivatedSocket(const char* listenPid, const char* listenFds, pid_t self, int* fd,
                             std::string* path, std::string* error);

// Sends "READY=1" to the datagram socket named by notifySocket ('@' first:
// the abstract namespace). 0 or -errno.
status_t notifyReady(const char* notifySocket);

}  // namespace ipcd
