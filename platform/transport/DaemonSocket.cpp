#include "DaemonSocket.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <string>
#include <vector>

#include "Environment.h"
#include "Protocol.h"
#include "SocketPath.h"

namespace ipc::transport {

status_t connectDaemonSocket(UniqueFd* out) {
    std::string path;
    // -ENOENT (no path to try), -EPERM (an untrusted directory) or
    // -ENAMETOOLONG tell the caller what to fix; so does connect's errno.
    if (status_t status = findDaemonSocket(&path); status != OK) return status;
    sockaddr_un address;
    socklen_t length;
    if (!wire::socketAddress(path, &address, &length)) return -ENAMETOOLONG;

    UniqueFd socketFd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socketFd) return -errno;
    // Bounds connect() when the daemon's backlog is full; after a signal,
    // by what is left of the timeout, not the whole of it again.
    const Deadline deadline(transactionTimeoutMs());
    setSendTimeout(socketFd.get(), transactionTimeoutMs());
    while (::connect(socketFd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) {
        if (errno == EINTR) {
            const int left = deadline.remainingMs();
            if (left == 0) return -ETIMEDOUT;
            setSendTimeout(socketFd.get(), left);
            continue;
        }
        if (errno == EISCONN) break;
        return -errno;
    }
    *out = std::move(socketFd);
    return OK;
}

status_t greetDaemon(int fd, wire::FrameReader& reader, const ReceiveWait& wait, uint32_t serial,
                     uint32_t features) {
    wire::Header request;
    request.kind = wire::HELLO;
    request.serial = serial;
    std::vector<uint8_t> payload;
    if (features != 0) payload = wire::encodeHello(features);
    iovec piece{payload.data(), payload.size()};
    status_t status = sendWithin(fd, wait.deadline(), request, &piece, payload.empty() ? 0 : 1);
    // A daemon that refuses may have closed before the request went out; its
    // REFUSED is still there to read.
    if (status != OK && status != -EPIPE) return status == -ETIMEDOUT ? -ETIMEDOUT : -EPIPE;
    wire::Header header;
    const uint8_t* ignored;
    status = receiveFrame(fd, reader, wait, &header, &ignored);
    if (status != OK) return status;
    if (header.kind == wire::REFUSED) return header.arg < 0 ? header.arg : -ECONNREFUSED;
    if (header.kind == wire::REPLY && header.serial == serial && header.arg == OK &&
        reader.pendingFds() == 0) {
        return OK;
    }
    return -EPROTO;
}

}  // namespace ipc::transport
