#include "Dispatch.h"

#include <sys/socket.h>

#include <string_view>
#include <utility>

#include "Protocol.h"
#include "TapRecord.h"

namespace ipcd {

using namespace ipc::wire;

namespace {

// A service takes SO_PEERCRED of its end of a service connection as its
// caller's identity, and a tap's records go to whoever holds its other end.
// So only a Unix socket of the type made by the sender itself will do: a
// socket connected to another process (root's, say) would lend the sender
// that process's identity, or send another's records to it.
bool isSendersOwnSocket(int fd, const PeerCreds& sender, int type) {
    int value = 0;
    socklen_t length = sizeof(value);
    if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &value, &length) != 0 || value != AF_UNIX) {
        return false;
    }
    length = sizeof(value);
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &value, &length) != 0 || value != type) {
        return false;
    }
    // A listening socket also reports its owner as its peer, but nobody is
    // at the other end: the service would be handed a socket to accept on.
    length = sizeof(value);
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &value, &length) != 0 || value != 0) {
        return false;
    }
    ucred peer{};
    length = sizeof(peer);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return false;
    return peer.pid == sender.pid && peer.uid == sender.uid;
}

}  // namespace

void Dispatch::reply(Connection& conn, uint32_t serial, status_t status, const uint8_t* payload,
                     size_t size) {
    // A notice its own request caused may have dropped it (it did not read).
    if (conn.dead()) return;
    conn.output.appendReply(serial, status, payload, size);
    peers_.queued(conn);
}

void Dispatch::handle(Connection& conn, const Header& header, const uint8_t* payload) {
    std::string_view text(reinterpret_cast<const char*>(payload), header.size);
    switch (header.kind) {
        case LOOKUP: {
            NodeId node = 0;
            uint32_t handle = 0;
            status_t status = registry_.lookup(text, &node, &handle);
            if (status != ipc::OK) {
                reply(conn, header.serial, status);
                return;
            }
            uint8_t body[LOOKUP_REPLY_SIZE];
            encodeLookupReply(body, node, handle);
            reply(conn, header.serial, ipc::OK, body, sizeof(body));
            return;
        }
        case REGISTER: {
            uint32_t handle = 0;
            std::string_view name;
            if (!decodeRegister(payload, header.size, &handle, &name)) {
                peers_.drop(conn, "REGISTER without a handle");
                return;
            }
            NodeId node = 0;
            status_t status = registry_.add(conn.id, conn.creds.uid, name, handle, &node);
            if (status == ipc::OK) {
                log_("registered %.*s (node %llu, pid %d, uid %u)", int(name.size()), name.data(),
                     static_cast<unsigned long long>(node), int(conn.creds.pid),
                     unsigned(conn.creds.uid));
                peers_.registered(conn, node, name, handle);
            }
            reply(conn, header.serial, status);
            return;
        }
        case LIST:
            conn.output.appendReplyBuiltInPlace(header.serial, [&](std::vector<uint8_t>& out) {
                return registry_.list(text, out, MAX_DAEMON_REPLY);
            });
            peers_.queued(conn);
            return;
        case OWNERS:
            conn.output.appendReplyBuiltInPlace(header.serial, [&](std::vector<uint8_t>& out) {
                return registry_.owners(
                    text, out, MAX_DAEMON_REPLY,
                    [&](ConnId owner, OwnerEntry* entry) { peers_.describe(owner, entry); });
            });
            peers_.queued(conn);
            return;
        case CONNECT:
            connect(conn, header, payload);
            return;
        case MONITOR:
            monitor(conn, header, payload);
            return;
        case HELLO:
            // Being answered at all is the point: a refused newcomer got
            // REFUSED instead, before anything it sent was read.
            conn.takesTaps = (decodeHello(payload, header.size) & HELLO_TAPS) != 0;
            reply(conn, header.serial, ipc::OK);
            return;
        case WATCH:
            reply(conn, header.serial, peers_.addWatch(conn, text));
            return;
        case UNREGISTER: {
            uint32_t handle = 0;
            status_t status = registry_.remove(conn.id, text, &handle);
            if (status == ipc::OK) {
                const NodeId node = registry_.nodeOf(conn.id);
                log_("unregistered %.*s (node %llu, pid %d)", int(header.size), text.data(),
                     static_cast<unsigned long long>(node), int(conn.creds.pid));
                peers_.unregistered(node, text, handle);
            }
            reply(conn, header.serial, status);
            return;
        }
        default:
            peers_.drop(conn, "unknown request kind");
            return;
    }
}

void Dispatch::connect(Connection& conn, const Header& header, const uint8_t* payload) {
    // Its client's end sees end of stream, as when ipcd closes an fd
    // itself for want of fds.
    if (std::exchange(conn.connectFdLost, false)) return;
    ipc::UniqueFd fd(std::move(conn.connectFd));
    if (!fd) {
        peers_.drop(conn, "CONNECT without a file descriptor");
        return;
    }
    uint64_t node = 0;
    if (!decodeNode(payload, header.size, &node)) {
        peers_.drop(conn, "CONNECT payload is not a node");
        return;
    }
    if (!isSendersOwnSocket(fd.get(), conn.creds, SOCK_STREAM)) {
        peers_.drop(conn, "CONNECT with a socket that is not the sender's own");
        return;
    }
    peers_.forward(node, std::move(fd), conn, INCOMING, 0);
}

void Dispatch::monitor(Connection& conn, const Header& header, const uint8_t* payload) {
    const bool lost = std::exchange(conn.connectFdLost, false);
    ipc::UniqueFd fd(std::move(conn.connectFd));
    // First, so that whoever may not monitor learns nothing of the nodes.
    if (!monitoring_.admits(conn.creds.uid)) {
        reply(conn, header.serial, -EPERM);
        return;
    }
    uint64_t node = 0;
    uint32_t maxBytes = 0;
    if (!decodeMonitor(payload, header.size, &node, &maxBytes)) {
        peers_.drop(conn, "MONITOR payload is not a node and a size");
        return;
    }
    if (lost) {
        reply(conn, header.serial, -EMFILE);
        return;
    }
    if (!fd) {
        peers_.drop(conn, "MONITOR without a file descriptor");
        return;
    }
    if (!isSendersOwnSocket(fd.get(), conn.creds, SOCK_SEQPACKET)) {
        peers_.drop(conn, "MONITOR with a socket that is not the sender's own");
        return;
    }
    if (maxBytes > ipc::MAX_TAP_BYTES) {
        reply(conn, header.serial, -EINVAL);
        return;
    }
    const status_t status = peers_.forward(node, std::move(fd), conn, TAP, int32_t(maxBytes));
    if (status == ipc::OK) {
        // Who watches whose transactions is worth a line of its own.
        log_("tap on node %llu for pid %d (uid %u)", static_cast<unsigned long long>(node),
             int(conn.creds.pid), unsigned(conn.creds.uid));
    }
    reply(conn, header.serial, status);
}

}  // namespace ipcd
