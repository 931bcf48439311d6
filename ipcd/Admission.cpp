/*
 * Takes newcomers off ipcd's listening socket along with their SO_PEERCRED identity, and decides,
 * against a total and a per-uid limit, whether each may come in or which uid should give up a
 * connection for it. perUid_ changes only through admitted and left, so these must be paired for
 * every connection. A spare fd on /dev/null is held so that, when accept fails for want of fds,
 * one newcomer can still be taken off the backlog and sent REFUSED. Refusals are logged at most
 * once per interval, with a count of those skipped.
 */
#include "Admission.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Frame.h"
#include "Limits.h"

namespace ipcd {

using namespace ipc::wire;

namespace {

// Tells a newcomer it will not be served, and closes it.
void sendRefused(ipc::UniqueFd fd, ipc::status_t why) {
    // 16 bytes always fit in a new socket's empty buffer, so this does not
    // block; a peer already gone is no matter.
    Header header;
    header.kind = REFUSED;
    header.arg = why;
    uint8_t frame[HEADER_SIZE];
    encodeHeader(header, frame);
    (void)send(fd.get(), frame, sizeof(frame), MSG_NOSIGNAL | MSG_DONTWAIT);
}

}  // namespace

void Admission::reserveFd() {
    reserve_.reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
}

ipc::UniqueFd Admission::acceptNext(int listenFd, PeerCreds* creds, bool* more) {
    *more = true;
    ipc::UniqueFd fd(accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd) {
        // An interrupted or aborted accept leaves *more true, so the caller simply tries again.
        if (errno == EINTR || errno == ECONNABORTED) return fd;
        if ((errno == EMFILE || errno == ENFILE) && reserve_) {
            // Out of fds: take the peer off the backlog and close it, so
            // the listening socket does not stay readable forever.
            reserve_.reset();
            fd.reset(accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC));
            if (fd) sendRefused(std::move(fd), -EMFILE);
            reserveFd();
            if (refuseLogAllowed()) log_("refused connection: out of file descriptors");
            return ipc::UniqueFd();
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) log_("accept: %s", strerror(errno));
        *more = false;
        return fd;
    }
    ucred cred{};
    socklen_t length = sizeof(cred);
    // If the credentials cannot be read, the fd is closed and an empty fd is returned. *more stays
    // true.
    if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &length) < 0) return ipc::UniqueFd();
    *creds = PeerCreds{cred.pid, cred.uid, cred.gid};
    return fd;
}

size_t Admission::ofUid(uid_t uid) const {
    auto found = perUid_.find(uid);
    return found == perUid_.end() ? 0 : found->second;
}

std::optional<uid_t> Admission::displaceFor(uid_t uid, size_t connections) const {
    const size_t own = ofUid(uid);
    if (own >= maxPerUid_ || connections < maxConnections_) return std::nullopt;
    auto heaviestUid =
        std::max_element(perUid_.begin(), perUid_.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; });
    // Displacement needs the heaviest uid to hold at least two more connections than uid. With own
    // at 1, a uid holding 3 is displaced, but one holding 2 is not.
    if (heaviestUid == perUid_.end() || heaviestUid->second <= own + 1) return std::nullopt;
    return heaviestUid->first;
}

bool Admission::mayAdmit(uid_t uid, size_t connections) const {
    return connections < maxConnections_ && ofUid(uid) < maxPerUid_;
}

void Admission::left(uid_t uid) {
    auto count = perUid_.find(uid);
    // An entry reaching zero is erased, so perUid_ holds only uids with open connections. An
    // unknown uid is ignored.
    if (count != perUid_.end() && --count->second == 0) perUid_.erase(count);
}

void Admission::refuse(ipc::UniqueFd fd, ipc::status_t why, uid_t uid) {
    sendRefused(std::move(fd), why);
    if (!refuseLogAllowed()) return;
    log_("refused connection from uid %u: %s (%zu more refused before)", unsigned(uid),
         why == -EMFILE ? "file descriptors kept for connected peers" : "limit reached",
         refusalsSuppressed_);
    refusalsSuppressed_ = 0;
}

bool Admission::refuseLogAllowed() {
    auto now = std::chrono::steady_clock::now();
    if (now - lastRefusalLog_ < std::chrono::milliseconds(REFUSAL_LOG_INTERVAL_MS)) {
        // A refusal inside the interval is counted instead of logged. The next logged refusal
        // reports the count, then resets it.
        ++refusalsSuppressed_;
        return false;
    }
    lastRefusalLog_ = now;
    return true;
}

}  // namespace ipcd
