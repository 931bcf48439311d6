// Who may connect to ipcd: newcomers taken off the listening socket, the
// total and per-uid connection limits, and REFUSED for those turned away.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <unordered_map>

#include "Connection.h"
#include "Log.h"
#include "UniqueFd.h"

namespace ipcd {

class Admission {
  public:
    Admission(size_t maxConnections, size_t maxPerUid, const Log& log)
        : maxConnections_(maxConnections), maxPerUid_(maxPerUid), log_(log) {}

    // Opens the fd accept-and-close gives up when ipcd is out of fds.
    void reserveFd();
    // The next newcomer on the listening socket and its identity, or an
    // empty fd: *more is false once the backlog is empty (or accept fails).
    ipc::UniqueFd acceptNext(int listenFd, PeerCreds* creds, bool* more);

    // At the total limit, with room for uid: the uid whose connection should
    // make way, the one with the most connections if it has more than uid
    // would have. Nothing when none should.
    std::optional<uid_t> displaceFor(uid_t uid, size_t connections) const;
    bool mayAdmit(uid_t uid, size_t connections) const;
    // Counts a connection of uid in, or out.
    void admitted(uid_t uid) { ++perUid_[uid]; }
    void left(uid_t uid);
    // Tells the newcomer it will not be served (why), closes it, and logs
    // the refusal at most once per REFUSAL_LOG_INTERVAL_MS.
    void refuse(ipc::UniqueFd fd, ipc::status_t why, uid_t uid);

    void close() { reserve_.reset(); }

  private:
    size_t ofUid(uid_t uid) const;
    bool refuseLogAllowed();

    const size_t maxConnections_;
    const size_t maxPerUid_;
    const Log& log_;
    ipc::UniqueFd reserve_;  // given up to accept-and-close when out of fds
    std::unordered_map<uid_t, size_t> perUid_;
    std::chrono::steady_clock::time_point lastRefusalLog_{};
    size_t refusalsSuppressed_ = 0;
};

}  // namespace ipcd
