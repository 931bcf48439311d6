// One peer of ipcd as the event loop sees it: its socket, what was read from
// it, what waits to be written to it, and where in its life it is.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "Frame.h"
#include "OutputQueue.h"
#include "Registry.h"
#include "UniqueFd.h"

namespace ipcd {

using Clock = std::chrono::steady_clock;

// The peer's identity, from SO_PEERCRED when it connected.
struct PeerCreds {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

// Where a connection is in its life. Every change goes through
// Server::setState; the legal ones:
//
//   Idle          -> ReadAtTurn    it became readable (or hung up)
//   ReadAtTurn    -> Idle          its turn: one read, all whole frames handled
//   ReadAtTurn    -> FramesAtTurn  its turn: the turn's share ran out first
//   ReadAtTurn    -> Draining      its turn: the read found end of stream
//   FramesAtTurn  -> Idle | FramesAtTurn   its next turn, as above
//   any but Dead  -> Dead          dropped: a fault, a hang-up, or Draining done
//
// ReadAtTurn and FramesAtTurn are exactly the states with an entry in the
// turn queue; one ReadAtTurn that waits past the round has EPOLLIN off
// until its turn. Draining reads nothing more (EPOLLIN is off) and ends
// once every reply is written. Dead is freed after the round.
enum class ConnState : uint8_t { Idle, ReadAtTurn, FramesAtTurn, Draining, Dead };

// The changes drawn above, and no others.
constexpr bool isLegalChange(ConnState from, ConnState to) {
    switch (from) {
        case ConnState::Idle:
            return to == ConnState::ReadAtTurn || to == ConnState::Dead;
        case ConnState::ReadAtTurn:
            return to != ConnState::ReadAtTurn;
        case ConnState::FramesAtTurn:
            return to == ConnState::Idle || to == ConnState::FramesAtTurn || to == ConnState::Dead;
        case ConnState::Draining:
            return to == ConnState::Dead;
        case ConnState::Dead:
            return false;
    }
    return false;
}

struct Connection {
    Connection(ConnId id, int fd, const PeerCreds& creds, size_t* queuedFdsTotal)
        : id(id),
          fd(fd),
          creds(creds),
          reader(ipc::wire::MAX_DAEMON_REQUEST),
          output(queuedFdsTotal) {
        reader.keepBytesWhenFdsRunOut();
    }
    bool dead() const { return state == ConnState::Dead; }
    bool awaitingTurn() const {
        return state == ConnState::ReadAtTurn || state == ConnState::FramesAtTurn;
    }

    const ConnId id;
    ipc::UniqueFd fd;
    const PeerCreds creds;
    ConnState state = ConnState::Idle;

    // Input: the reader also keeps which read brought which fds.
    ipc::wire::FrameReader reader;
    size_t parked = 0;  // fds received, not yet claimed: counted by FdLedger
    // A frame is begun and must complete by partialDeadline. Only in Idle
    // and ReadAtTurn: a turn that stops at its share clears it (whole frames
    // wait), and so does end of stream.
    bool partial = false;
    Clock::time_point partialDeadline{};
    // The fd the frame being handled carries, as claimed by FdLedger; or,
    // when connectFdLost, none because the kernel closed it for want of a
    // free fd in ipcd.
    ipc::UniqueFd connectFd;
    bool connectFdLost = false;

    OutputQueue output;
    size_t held = 0;        // bytes allocated for it, as counted by HeldBytes
    size_t watchBytes = 0;  // what its watches take (Watches::add)

    // Said HELLO with HELLO_TAPS: it takes TAP frames.
    bool takesTaps = false;
    // The owning process's pidfd, taken at its first REGISTER (-1 when the
    // kernel or the fd budget gave none); counted by FdLedger.
    ipc::UniqueFd pidfd;
    bool pidfdAsked = false;

    // Bookkeeping independent of the state above: membership of the
    // server's lists and what epoll is asked for.
    bool timerQueued = false;  // has an entry in the partial-frame timers
    bool dirty = false;        // in the flush list
    uint32_t events = 0;       // what epoll is asked for (EPOLLIN, EPOLLOUT)
};

}  // namespace ipcd
