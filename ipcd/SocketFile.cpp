/*
 * Takes over the daemon's listening socket path and gives it back at exit. open holds an flock on
 * PATH.lock while it probes any existing file, unlinks only a socket that refuses connections,
 * then binds, opens the mode to 0666 and listens, recording the file's device and inode.
 * removeIfOurs takes the same lock again and unlinks only while that device and inode still match.
 * takeActivatedSocket checks the environment values for a supervisor-passed socket, and
 * notifyReady sends the readiness datagram.
 */
#include "SocketFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "Limits.h"
#include "SocketPath.h"

namespace ipcd {

namespace {

// Pause between non-blocking flock attempts; LOCK_TIMEOUT_MS caps the whole wait.
constexpr int LOCK_RETRY_MS = 10;

// Holds an exclusive flock on PATH.lock while alive. The lock file stays:
// removing it would let two daemons lock two different files.
class PathLock {
  public:
    explicit PathLock(const std::string& path) {
        std::string lockPath = path + ".lock";
        // O_CREAT lets whichever daemon starts first create the lock file; O_NOFOLLOW makes the
        // open fail if the final component is a symlink.
        fd_.reset(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!fd_) {
            error_ = errno;
            return;
        }
        // Bounded wait: the other holder only checks and binds, or unlinks.
        auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(LOCK_TIMEOUT_MS);
        // LOCK_NB with polling instead of a blocking flock, so the wait can end at the deadline.
        while (flock(fd_.get(), LOCK_EX | LOCK_NB) < 0) {
            if ((errno != EWOULDBLOCK && errno != EINTR) ||
                std::chrono::steady_clock::now() >= deadline) {
                // An EINTR still pending at the deadline is reported as ETIMEDOUT; closing fd_
                // leaves error() nonzero and no lock held.
                error_ = errno == EINTR ? ETIMEDOUT : errno;
                fd_.reset();
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(LOCK_RETRY_MS));
        }
    }
    PathLock(const PathLock&) = delete;
    PathLock& operator=(const PathLock&) = delete;
    // 0 when held, else the errno of the failure.
    int error() const { return error_; }

  private:
    // The flock belongs to this fd, so it is released when the object is destroyed.
    ipc::UniqueFd fd_;
    int error_ = 0;
};

// Sets *message to "what: reason" and returns -error.
status_t fail(std::string* message, const std::string& what, int error) {
    *message = what + ": " + strerror(error);
    return -error;
}

// A decimal number without sign or blanks, at most max; false otherwise.
bool parseCount(const char* text, long max, long* value) {
    // strtol would accept leading blanks and a sign, so " 5", "-1" and "+5" are rejected here; an
    // empty string fails too, since '\0' is not a digit.
    if (text[0] < '0' || text[0] > '9') return false;
    errno = 0;
    char* end = nullptr;
    long parsed = strtol(text, &end, 10);
    // ERANGE on overflow, trailing text ("12x") or a value above max (e.g. "12" with max 10) all
    // give false.
    if (errno != 0 || *end != '\0' || parsed > max) return false;
    *value = parsed;
    return true;
}

// True for a listening AF_UNIX SOCK_STREAM socket; fills in its address.
bool isListeningUnixStream(int fd, sockaddr_un* addr, socklen_t* addrLength) {
    int type = 0;
    socklen_t length = sizeof(type);
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) < 0 || type != SOCK_STREAM) {
        return false;
    }
    int listening = 0;
    length = sizeof(listening);
    // SO_ACCEPTCONN is 1 only once listen() has been called on the socket.
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) < 0 || listening != 1) {
        return false;
    }
    return getsockname(fd, reinterpret_cast<sockaddr*>(addr), addrLength) == 0 &&
           addr->sun_family == AF_UNIX;
}

// The socket's address as the log shows it: the path, '@' and the name for
// the abstract namespace.
std::string describeAddress(const sockaddr_un& addr, socklen_t length) {
    // The address length counts sun_family, so the name bytes are length minus the sun_path
    // offset, clamped to sun_path. For "@x" that gives size 2 and the result "@x"; an unnamed
    // socket gives size 0.
    size_t size =
        length > offsetof(sockaddr_un, sun_path)
            ? std::min<size_t>(length - offsetof(sockaddr_un, sun_path), sizeof(addr.sun_path))
            : 0;
    if (size == 0) return "an unnamed socket";
    if (addr.sun_path[0] == '\0') return "@" + std::string(addr.sun_path + 1, size - 1);
    // strnlen because the reported bytes may or may not end with a NUL.
    return std::string(addr.sun_path, strnlen(addr.sun_path, size));
}

}  // namespace

SocketFile::~SocketFile() = default;

status_t SocketFile::open(const std::string& path, std::string* error) {
    sockaddr_un addr;
    socklen_t addrLength;
    if (!ipc::wire::socketAddress(path, &addr, &addrLength)) {
        *error = "socket path too long (at most " + std::to_string(ipc::wire::MAX_SOCKET_PATH) +
                 " bytes): " + path;
        return -ENAMETOOLONG;
    }
    // Held until open returns, so the probe, the unlink and the bind form one step against another
    // starting daemon.
    PathLock lock(path);
    if (lock.error()) {
        return fail(error, "cannot lock " + path + ".lock", lock.error());
    }

    struct stat info;
    // lstat, not stat: a symlink at the path counts as "not a socket" and is never followed.
    if (lstat(path.c_str(), &info) == 0) {
        if (!S_ISSOCK(info.st_mode)) {
            *error = path + " exists and is not a socket";
            return -EEXIST;
        }
        ipc::UniqueFd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!probe) return fail(error, "socket", errno);
        // The probe is non-blocking, so a live daemon with a full backlog answers at once (EAGAIN
        // or EINPROGRESS) instead of stalling start-up.
        int rc = connect(probe.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        int connectError = rc == 0 ? 0 : errno;
        probe.reset();
        // EAGAIN: a full backlog, so somebody is listening.
        if (rc == 0 || connectError == EAGAIN || connectError == EINPROGRESS) {
            *error = "another daemon is already answering on " + path;
            return -EADDRINUSE;
        }
        // Only ECONNREFUSED (nobody listening) or ENOENT (the file vanished) mark the socket as
        // stale; any other error stops here without touching the file.
        if (connectError != ECONNREFUSED && connectError != ENOENT) {
            return fail(error, "cannot probe " + path, connectError);
        }
        // ENOENT is tolerated: the file may be gone by now.
        if (unlink(path.c_str()) < 0 && errno != ENOENT) {
            return fail(error, "cannot remove the stale socket " + path, errno);
        }
    } else if (errno != ENOENT) {
        return fail(error, "cannot inspect " + path, errno);
    }

    fd_.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd_) return fail(error, "socket", errno);
    if (bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) < 0) {
        int bindError = errno;
        fd_.reset();
        return fail(error, "cannot bind " + path, bindError);
    }
    path_ = path;
    bound_ = true;
    // Anyone may connect; the directory guards a per-user socket, and
    // registration is checked by uid.
    if (chmod(path.c_str(), 0666) < 0 || lstat(path.c_str(), &info) < 0 ||
        listen(fd_.get(), SOMAXCONN) < 0) {
        // errno is saved first, because unlink may overwrite it.
        int failure = errno;
        unlink(path.c_str());
        bound_ = false;
        fd_.reset();
        return fail(error, "cannot set up " + path, failure);
    }
    // Taken from the lstat after chmod, so removeIfOurs can recognise this exact file later.
    dev_ = info.st_dev;
    ino_ = info.st_ino;
    return ipc::OK;
}

int SocketFile::release() {
    // fd_ is left empty, so the destructor does not close the socket; bound_ is unchanged, so
    // removeIfOurs still works afterwards.
    return fd_.release();
}

void SocketFile::removeIfOurs() {
    if (!bound_) return;
    // Cleared before locking, so a second call does nothing even when the lock cannot be taken.
    bound_ = false;
    // Without the lock a starting daemon could replace the file between our
    // check and our unlink, and we would remove its socket.
    PathLock lock(path_);
    // Without the lock the file is left in place.
    if (lock.error()) return;
    struct stat info;
    // A different device or inode means another daemon has since bound its own socket here.
    if (lstat(path_.c_str(), &info) == 0 && info.st_dev == dev_ && info.st_ino == ino_) {
        unlink(path_.c_str());
    }
}

status_t takeActivatedSocket(const char* listenPid, const char* listenFds, pid_t self, int* fd,
                             std::string* path, std::string* error) {
    *fd = -1;
    if (listenPid == nullptr || *listenPid == '\0' || listenFds == nullptr || *listenFds == '\0') {
        return ipc::OK;
    }
    long pid = 0;
    if (!parseCount(listenPid, INT_MAX, &pid)) {
        *error = std::string("LISTEN_PID is not a process id: ") + listenPid;
        return -EINVAL;
    }
    // Meant for another process, e.g. a parent that did not clear it.
    if (pid != self) return ipc::OK;
    long count = 0;
    // The cap keeps LISTEN_FDS_START + count within int.
    if (!parseCount(listenFds, INT_MAX - LISTEN_FDS_START, &count)) {
        *error = std::string("LISTEN_FDS is not a number: ") + listenFds;
        return -EINVAL;
    }
    if (count == 0) return ipc::OK;
    if (count != 1) {
        *error = "socket activation passed " + std::to_string(count) +
                 " sockets; ipcd serves exactly one";
        return -EINVAL;
    }

    const int passed = LISTEN_FDS_START;
    sockaddr_un addr{};
    socklen_t addrLength = sizeof(addr);
    if (!isListeningUnixStream(passed, &addr, &addrLength)) {
        *error = "fd 3 passed by socket activation is not a listening Unix stream socket";
        return -ENOTSOCK;
    }
    // F_SETFL adds O_NONBLOCK and keeps the other status flags; F_SETFD sets close-on-exec.
    int flags = fcntl(passed, F_GETFL);
    if (flags < 0 || fcntl(passed, F_SETFL, flags | O_NONBLOCK) < 0 ||
        fcntl(passed, F_SETFD, FD_CLOEXEC) < 0) {
        return fail(error, "cannot set up the activated socket", errno);
    }
    *fd = passed;
    *path = describeAddress(addr, addrLength);
    return ipc::OK;
}

status_t notifyReady(const char* notifySocket) {
    std::string name = notifySocket;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (name.empty() || name.size() > ipc::wire::MAX_SOCKET_PATH) return -EINVAL;
    memcpy(addr.sun_path, name.data(), name.size());
    // A filesystem name's length includes its terminating NUL, which is already zero because addr
    // was zero-initialised: "/run/x" gives offset + 7.
    socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + name.size() + 1);
    // An abstract name counts every byte and has no terminator, so '@' becomes NUL and "@foo"
    // gives offset + 4.
    if (name[0] == '@') {
        addr.sun_path[0] = '\0';
        length = socklen_t(offsetof(sockaddr_un, sun_path) + name.size());
    }
    ipc::UniqueFd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) return -errno;
    static const char kReady[] = "READY=1";
    // The NUL of kReady is not sent; MSG_NOSIGNAL keeps a failed send from raising SIGPIPE.
    ssize_t sent = sendto(fd.get(), kReady, sizeof(kReady) - 1, MSG_NOSIGNAL,
                          reinterpret_cast<sockaddr*>(&addr), length);
    return sent < 0 ? -errno : ipc::OK;
}

}  // namespace ipcd
