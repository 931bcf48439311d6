// ipcd's file descriptors: how many it holds (its own, one per connection,
// INCOMING and TAP fds queued for services, the pidfds of nodes, fds read
// but not yet claimed by a frame), whether a newcomer or an INCOMING may take another, and which
// frame of a peer's stream the fds of a read belong to.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "Connection.h"

namespace ipcd {

class FdLedger {
  public:
    // configuredLimit 0: RLIMIT_NOFILE as found by readLimit().
    explicit FdLedger(size_t configuredLimit) : configuredLimit_(configuredLimit) {}

    void readLimit();
    // Counts the fds open now besides connections, plus those still to come.
    void countBase(size_t toCome);
    // Whether a newcomer (or an INCOMING for a connected peer) may add one,
    // with connections open.
    bool toSpare(size_t connections, bool forConnected) const;
    // The count of INCOMING fds waiting, kept by the output queues.
    size_t* queuedTotal() { return &queued_; }
    // Takes the peer's pidfd (SO_PEERPIDFD) when fds can be spared for it,
    // as for an INCOMING, with connections open; closeKept gives it back.
    void takePidfd(Connection& conn, size_t connections);
    void closeKept(Connection& conn);

    // Recounts the fds the peer's reader holds that no frame has claimed yet.
    void countParked(Connection& conn);
    // Closes them: at end of stream or drop, a begun frame never completes.
    void closeParked(Connection& conn);

    // The requests that carry an fd: CONNECT and MONITOR.
    static bool takesFd(uint16_t kind);
    // Gives the frame next() just returned, of the kind, which began at
    // stream offset begin, the fds that came with it, if any
    // (conn.connectFd). Returns the reason to drop the peer, or nullptr.
    const char* claim(Connection& conn, uint64_t begin, uint16_t kind);
    // After the whole frames are taken: the reason to drop a peer holding
    // fds of a read in which no frame can begin any more, or nullptr.
    static const char* strayAfterFrames(const Connection& conn);

  private:
    static bool lastInReadTakesFd(const Connection& conn, uint64_t from,
                                  const ipc::wire::FrameReader::FdBatch& batch);

    const size_t configuredLimit_;
    size_t limit_ = 0;
    size_t base_ = 0;    // fds open besides connections and queued INCOMING fds
    size_t queued_ = 0;  // INCOMING fds waiting, over all peers
    size_t parked_ = 0;  // fds received from peers, not yet claimed by a frame
    size_t kept_ = 0;    // pidfds of nodes
};

}  // namespace ipcd
