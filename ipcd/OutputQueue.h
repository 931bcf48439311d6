// What ipcd has yet to write to one peer: replies, notices, and INCOMING
// and TAP frames each with the fd of a CONNECT or MONITOR; and the count of bytes held for every
// peer, against the memory ceilings of Limits.h.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

#include "Errors.h"
#include "Registry.h"
#include "UniqueFd.h"

namespace ipcd {

using ipc::status_t;

class OutputQueue {
  public:
    // queuedFdsTotal counts the INCOMING fds waiting over all peers; this
    // queue keeps it up to date with its own.
    explicit OutputQueue(size_t* queuedFdsTotal) : queuedFdsTotal_(queuedFdsTotal) {}
    ~OutputQueue() { clear(); }
    OutputQueue(const OutputQueue&) = delete;
    OutputQueue& operator=(const OutputQueue&) = delete;

    void appendReply(uint32_t serial, status_t status, const uint8_t* payload, size_t size);
    // A REPLY whose payload build writes in place, behind its header, at the
    // end of the bytes given; its status is build's.
    void appendReplyBuiltInPlace(uint32_t serial,
                                 const std::function<status_t(std::vector<uint8_t>&)>& build);
    // A frame pushed with serial 0 (ADDED, REMOVED).
    void appendNotice(uint16_t kind, const uint8_t* payload, size_t size);
    // Queues a frame of the kind (INCOMING, TAP), empty but for arg, with
    // the fd of a CONNECT or MONITOR from uid `from`, sent by connection
    // sender. Full (maxQueued fds): first displaces another uid's or
    // connection's newest one as Limits.h says; false when it cannot, and
    // the fd is closed.
    bool appendWithFd(uint16_t kind, int32_t arg, ipc::UniqueFd fd, uid_t from, ConnId sender,
                      size_t maxQueued);

    // Writes what the socket takes, each fd with the first byte of its
    // frame. OK: everything is written; -EAGAIN: the rest waits for room;
    // else the error that ends the peer.
    status_t write(int socket);
    // Frees the bytes and closes the fds still queued.
    void clear();

    size_t pending() const { return out_.size() - head_; }
    size_t capacity() const { return out_.capacity(); }
    // INCOMING frames written to the peer so far.
    uint64_t handed() const { return handed_; }

  private:
    struct QueuedFd {
        size_t offset;  // index in out_ of the first byte of the frame it goes with
        ipc::UniqueFd fd;
        uid_t from;     // the uid whose CONNECT sent it
        ConnId sender;  // the connection that sent it
        uint16_t kind;  // of its frame
    };
    // Makes room by closing the newest INCOMING of the uid that holds the
    // most, if that uid holds more than uid.
    bool displaceOtherUid(uid_t uid);
    // The same between the connections of one uid, so a flood cannot crowd
    // out the other processes of its own uid either.
    bool displaceWithinUid(uid_t uid, ConnId sender);
    // Closes the newest queued INCOMING that matches; false when none does.
    bool closeNewest(const std::function<bool(const QueuedFd&)>& matches);
    void closeAt(size_t index);
    // Closes the fd of the first queued INCOMING, sent or given up.
    void dequeueFirst();

    std::vector<uint8_t> out_;  // frames not yet written, from head_
    size_t head_ = 0;
    std::vector<QueuedFd> fds_;                     // in offset order
    std::unordered_map<uid_t, size_t> queuedFrom_;  // fds_ by sending uid
    size_t* const queuedFdsTotal_;
    uint64_t handed_ = 0;
};

// Bytes allocated for the peers (output queues and read buffers), in total
// and by uid, and how much was freed since the allocator last gave memory
// back.
class HeldBytes {
  public:
    // Records that a peer of uid now holds now bytes where it held *held.
    void update(uid_t uid, size_t* held, size_t now);
    size_t total() const { return total_; }
    size_t ofUid(uid_t uid) const;
    size_t freedSinceTrim() const { return freedSinceTrim_; }
    void trimmed() { freedSinceTrim_ = 0; }

  private:
    size_t total_ = 0;
    std::unordered_map<uid_t, size_t> byUid_;
    size_t freedSinceTrim_ = 0;
};

}  // namespace ipcd
