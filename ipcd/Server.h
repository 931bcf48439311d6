// ipcd's event loop: one thread, epoll, non-blocking sockets. Ties the parts
// together: Admission lets peers in, each peer is read and its requests
// handled (Dispatch) in turns by uid (Turns), FdLedger keeps the fds in
// check and says which frame an fd belongs to, and each peer's OutputQueue
// is written as its socket allows, within the memory ceilings (HeldBytes).
// Byte layout of every frame: docs/wire-format.md; limits: Limits.h and
// docs/ipcd.md.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <queue>
#include <unordered_map>
#include <vector>

#include "Admission.h"
#include "Connection.h"
#include "Dispatch.h"
#include "FdLedger.h"
#include "Limits.h"
#include "Log.h"
#include "OutputQueue.h"
#include "Registry.h"
#include "Turns.h"
#include "UniqueFd.h"
#include "Watches.h"

namespace ipcd {

struct ServerConfig {
    uid_t ownUid = 0;
    std::vector<uid_t> allowUids;
    // Besides root and ownUid, who may MONITOR.
    std::vector<uid_t> monitorUids;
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

class Server final : private Dispatch::Peers {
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
    size_t heldBytes() const { return held_.total(); }

  private:
    Connection* find(ConnId id);
    void accept();
    void readSignals();
    // The legal changes are listed beside ConnState.
    void setState(Connection& conn, ConnState next);
    void onReadable(Connection& conn);
    // The peer's turn: a read first if it became readable, then the whole
    // frames read, at most one turn's worth (Limits.h).
    void takeTurn(Connection& conn);
    void receive(Connection& conn);
    void handleBuffered(Connection& conn);
    // Up to MAX_TURNS_PER_ROUND turns, by uid in rotation.
    void serveTurns();

    // Dispatch::Peers
    void queued(Connection& conn) override;
    void drop(Connection& conn, const char* reason) override;
    status_t forward(uint64_t node, ipc::UniqueFd fd, const Connection& sender, uint16_t kind,
                     int32_t arg) override;
    void registered(Connection& conn, NodeId node, std::string_view name, uint32_t handle) override;
    void unregistered(NodeId node, std::string_view name, uint32_t handle) override;
    status_t addWatch(Connection& conn, std::string_view name) override;
    void describe(ConnId conn, ipc::wire::OwnerEntry* entry) override;

    // Queues an ADDED or REMOVED to every watcher of the name. A watcher
    // dropped meanwhile (it did not read) may free names of its own: their
    // notices follow, in order, from the same loop rather than by recursion.
    void notify(uint16_t kind, NodeId node, std::string_view name, uint32_t handle);

    // Recounts the bytes held for the peer and enforces the ceilings.
    void account(Connection& conn);
    void enforceCeilings(uid_t uid);
    Connection* heaviest(const uid_t* uid);
    // At the total connection limit: closes a connection holding no names of
    // the uid Admission names, the one holding the most.
    void displaceConnection(uid_t uid);
    // With fds short, a peer holding no names whose reads left it holding
    // fds is dropped: it goes before any registered service could lose a
    // CONNECT's fd to the kernel. True when it was dropped.
    bool shedParkedFds(Connection& conn);
    // Drops a half-closed peer once every reply it asked for is written.
    void finishIfDone(Connection& conn);
    void flush(Connection& conn);
    // What epoll reports for the peer: EPOLLIN when in, EPOLLOUT when out.
    void watch(Connection& conn, bool in, bool out);
    int nextTimeoutMs() const;

    const ServerConfig config_;
    const Log log_;
    Registry registry_;
    FdLedger fds_;
    Admission admission_;
    Dispatch dispatch_;
    HeldBytes held_;
    Turns turns_;
    Watches watches_;
    struct Notice {
        uint16_t kind;
        NodeId node;
        uint32_t handle;
        std::string name;
    };
    std::deque<Notice> notices_;
    bool notifying_ = false;
    // Notice bytes the turn at hand made ipcd queue for others: they count
    // against its share (MAX_REPLY_PER_TURN), so a peer that registers again
    // and again cannot make a round long by the number of watchers.
    size_t noticeBytes_ = 0;
    ipc::UniqueFd epoll_;
    ipc::UniqueFd listen_;
    ipc::UniqueFd signals_;
    bool stop_ = false;
    bool shuttingDown_ = false;
    ConnId nextId_;
    std::unordered_map<ConnId, std::unique_ptr<Connection>> connections_;
    std::vector<ConnId> flushList_;
    std::vector<std::unique_ptr<Connection>> graveyard_;
    // (deadline, connection), earliest on top; at most one entry per live
    // connection. A popped entry whose connection got a later deadline
    // meanwhile is pushed again with it.
    using Timer = std::pair<Clock::time_point, ConnId>;
    std::priority_queue<Timer, std::vector<Timer>, std::greater<Timer>> partialTimers_;
};

}  // namespace ipcd
