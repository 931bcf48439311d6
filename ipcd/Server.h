// ipcd's event loop: one thread, epoll, non-blocking sockets. Reads requests
// from every connection as they come, answers through per-connection output
// queues written as each socket allows, and forwards CONNECT fds. Byte layout
// of every frame: docs/wire-format.md; limits: Limits.h and docs/ipcd.md.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <queue>
#include <unordered_map>
#include <vector>

#include "Limits.h"
#include "Log.h"
#include "Protocol.h"
#include "Registry.h"
#include "UniqueFd.h"

namespace ipcd {

using Clock = std::chrono::steady_clock;

struct ServerConfig {
    uid_t ownUid = 0;
    std::vector<uid_t> allowUids;
    size_t maxConnections = DEFAULT_MAX_CONNECTIONS;
    size_t maxPerUid = DEFAULT_MAX_PER_UID;
    int partialTimeoutMs = PARTIAL_FRAME_TIMEOUT_MS;
    size_t maxOutputQueue = MAX_OUTPUT_QUEUE;
    size_t maxQueuedFds = MAX_QUEUED_FDS;
    size_t maxHeldBytes = MAX_HELD_BYTES;
    size_t maxHeldBytesPerUid = MAX_HELD_BYTES_PER_UID;
    // 0: RLIMIT_NOFILE as found by init().
    size_t fdLimit = 0;
    RegistryLimits registry;
    int logFd = 2;  // -1: silent
};

// The peer's identity, from SO_PEERCRED when it connected.
struct PeerCreds {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

class Server {
  public:
    explicit Server(const ServerConfig& config);
    ~Server();  // closes every fd it holds
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Creates the epoll instance. Call first.
    status_t init();
    // Accepts clients on a listening socket (non-blocking); takes ownership.
    status_t listenOn(int listenFd);
    // Stops on SIGTERM and SIGINT, read through a signalfd. The caller
    // blocks both signals first, before anything could deliver them.
    status_t watchSignals();

    // Serves a connected socket (non-blocking, close-on-exec) as a client,
    // as accept does. Takes ownership; closes it and returns false when a
    // connection limit is reached.
    bool adopt(int fd, const PeerCreds& creds);

    // One epoll_wait of at most timeoutMs (-1: no limit), then everything it
    // reported; then due timeouts, queued output and deferred frees.
    void pollOnce(int timeoutMs);
    // Runs until a watched signal arrives.
    void run();
    bool stopRequested() const { return stop_; }

    // Drops every peer whose frame has been incomplete since before
    // now - timeout. pollOnce calls it; tests may pass a later time.
    void expirePartialFrames(Clock::time_point now);

    // Closes the listening socket and every connection.
    void closeAll();

    const Registry& registry() const { return registry_; }
    size_t connectionCount() const { return connections_.size(); }
    // Bytes held for all peers (MAX_HELD_BYTES counts these).
    size_t heldBytes() const { return heldTotal_; }

  private:
    struct QueuedFd {
        size_t offset;  // index in out of the first byte of the frame it goes with
        ipc::UniqueFd fd;
        uid_t from;     // the uid whose CONNECT sent it
        ConnId sender;  // the connection that sent it
    };
    // The fds one read brought, and the stream bytes [start, end) it read.
    struct FdBatch {
        uint64_t start;
        uint64_t end;
        size_t count;
        bool lost;  // the kernel closed some for want of a free fd in ipcd
    };
    struct Connection {
        explicit Connection(ConnId id, int fd, const PeerCreds& creds)
            : id(id), fd(fd), creds(creds), reader(ipc::wire::MAX_DAEMON_REQUEST) {
            reader.keepBytesWhenFdsRunOut();
        }
        ConnId id;
        ipc::UniqueFd fd;
        PeerCreds creds;
        ipc::wire::FrameReader reader;
        std::vector<uint8_t> out;  // frames not yet written, from outHead
        size_t outHead = 0;
        std::vector<QueuedFd> outFds;                  // in offset order
        std::unordered_map<uid_t, size_t> queuedFrom;  // outFds by sending uid
        // Not yet claimed by a frame, oldest first; rarely more than one, and
        // a vector allocates nothing for the thousands of peers without.
        std::vector<FdBatch> fdBatches;
        uint64_t received = 0;  // stream bytes read
        uint64_t consumed = 0;  // stream bytes taken as whole frames
        size_t held = 0;        // bytes allocated for it, as counted in heldTotal_
        size_t parked = 0;      // fds received, not yet claimed: counted in parkedFds_
        Clock::time_point partialDeadline{};
        bool partial = false;        // a frame is begun in reader
        bool timerQueued = false;    // has an entry in partialTimers_
        bool dirty = false;          // in flushList_
        bool backlogged = false;     // in waiting_: frames wait for its next turn
        bool readAtTurn = false;     // backlogged since it became readable
        bool wantWrite = false;      // EPOLLOUT is requested
        bool dead = false;           // dropped; freed after this round
        bool readClosed = false;     // the peer shut down its writing side
        bool reading = true;         // EPOLLIN is requested
        bool connectFdLost = false;  // the frame being handled lost its fd to the kernel
    };

    Connection* find(ConnId id);
    void accept();
    void readSignals();
    void onReadable(Connection& conn);
    // The peer's turn after it became readable: one read, then its frames.
    void readAndHandle(Connection& conn);
    // Handles the whole frames read from the peer, at most one turn's worth
    // (Limits.h); what is left waits for its next turn.
    void handleBuffered(Connection& conn);
    // Queues the peer for a turn behind the others of its uid.
    void awaitTurn(Connection& conn);
    // Up to MAX_TURNS_PER_ROUND turns, by uid in rotation.
    void serveTurns();
    void handleFrame(Connection& conn, const ipc::wire::Header& header, const uint8_t* payload);
    // Gives the frame [begin, end) of the peer's stream the fds that came
    // with it, if any. Returns the reason to drop the peer, or nullptr.
    const char* claimFds(Connection& conn, uint64_t begin, uint64_t end, bool isConnect);
    static bool lastInReadIsConnect(const Connection& conn, uint64_t from, const FdBatch& batch);
    void forward(uint64_t node, ipc::UniqueFd fd, uid_t from, ConnId sender);
    // Makes room in a full INCOMING queue for a CONNECT from uid by closing
    // the newest INCOMING of the uid that holds the most, if that uid holds
    // more than uid. False when there is no such uid.
    bool displaceIncoming(Connection& target, uid_t uid);
    // The same between the connections of one uid: closes the newest
    // INCOMING of the connection of uid that holds the most, if it holds
    // more than sender. So a flood cannot crowd out the other processes of
    // its own uid either.
    bool displaceIncomingOfUid(Connection& target, uid_t uid, ConnId sender);
    // Closes the newest queued INCOMING that matches; false when none does.
    bool closeNewestQueued(Connection& target, const std::function<bool(const QueuedFd&)>& matches);
    void closeQueuedFd(Connection& conn, size_t index);
    // Closes the fd of the first queued INCOMING, sent or given up.
    void dequeueSentFd(Connection& conn);
    // Recounts the bytes held for the peer and enforces the ceilings.
    void account(Connection& conn);
    void enforceCeilings(uid_t uid);
    Connection* heaviest(const uid_t* uid);
    // At the total connection limit: closes a connection holding no names of
    // the uid with the most connections, if it has more than uid has. False
    // when there is no such uid.
    bool displaceConnection(uid_t uid);
    // Drops a half-closed peer once every reply it asked for is written.
    void finishIfDone(Connection& conn);
    void setEvents(Connection& conn, bool wantWrite, bool reading);
    // Fds the process holds open, by count, and whether a newcomer (or an
    // INCOMING for a connected peer) may add one.
    size_t fdsInUse() const;
    // Recounts the fds the peer's reader holds that no frame has claimed yet.
    void countParked(Connection& conn);
    // With fds short, a peer holding no names whose reads left it holding
    // fds is dropped: it goes before any registered service could lose a
    // CONNECT's fd to the kernel. True when it was dropped.
    bool shedParkedFds(Connection& conn);
    // At end of stream a begun frame can never complete: its fds are closed.
    void closeParkedFds(Connection& conn);
    void readFdLimit();
    bool fdsToSpare(bool forConnected) const;
    void reply(Connection& conn, uint32_t serial, status_t status, const uint8_t* payload,
               size_t size);
    void queued(Connection& conn);
    void flush(Connection& conn);
    void setWantWrite(Connection& conn, bool want);
    // Drops the peer: names go at once, the fd is closed, the object is freed
    // after the current round. reason nullptr: the peer closed normally.
    void drop(Connection& conn, const char* reason);
    bool refuseLogAllowed();
    int nextTimeoutMs() const;

    const ServerConfig config_;
    const Log log_;
    Registry registry_;
    ipc::UniqueFd epoll_;
    ipc::UniqueFd listen_;
    ipc::UniqueFd signals_;
    ipc::UniqueFd reserveFd_;  // given up to accept-and-close when out of fds
    bool stop_ = false;
    bool shuttingDown_ = false;
    ConnId nextId_;
    std::unordered_map<ConnId, std::unique_ptr<Connection>> connections_;
    std::unordered_map<uid_t, size_t> perUid_;
    std::vector<ConnId> flushList_;
    std::unordered_map<uid_t, std::deque<ConnId>> waiting_;  // peers awaiting a turn, by uid
    std::deque<uid_t> uidTurns_;                             // the uids in waiting_, in rotation
    std::vector<std::unique_ptr<Connection>> graveyard_;
    // (deadline, connection), earliest on top; at most one entry per live
    // connection. A popped entry whose connection got a later deadline
    // meanwhile is pushed again with it.
    using Timer = std::pair<Clock::time_point, ConnId>;
    std::priority_queue<Timer, std::vector<Timer>, std::greater<Timer>> partialTimers_;
    size_t heldTotal_ = 0;
    std::unordered_map<uid_t, size_t> heldByUid_;
    size_t freedSinceTrim_ = 0;
    size_t fdLimit_ = 0;
    size_t baseFds_ = 0;    // fds open besides connections and queued INCOMING fds
    size_t queuedFds_ = 0;  // INCOMING fds waiting, over all peers
    size_t parkedFds_ = 0;  // fds received from peers, not yet claimed by a frame
    Clock::time_point lastRefusalLog_{};
    size_t refusalsSuppressed_ = 0;
};

}  // namespace ipcd
