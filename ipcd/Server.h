// ipcd's event loop: one thread, epoll, non-blocking sockets. Reads requests
// from every connection as they come, answers through per-connection output
// queues written as each socket allows, and forwards CONNECT fds. Byte layout
// of every frame: docs/wire-format.md; limits: Limits.h and docs/ipcd.md.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <queue>
#include <unordered_map>
#include <vector>

#include "Frame.h"
#include "Limits.h"
#include "Log.h"
#include "Registry.h"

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

  private:
    struct QueuedFd {
        size_t offset;  // index in out of the first byte of the frame it goes with
        int fd;
    };
    struct Connection {
        explicit Connection(ConnId id, int fd, const PeerCreds& creds)
            : id(id), fd(fd), creds(creds), reader(ipc::wire::MAX_DAEMON_REQUEST) {}
        ConnId id;
        int fd;
        PeerCreds creds;
        ipc::wire::FrameReader reader;
        std::vector<uint8_t> out;  // frames not yet written, from outHead
        size_t outHead = 0;
        std::vector<QueuedFd> outFds;  // in offset order
        Clock::time_point partialDeadline{};
        bool partial = false;      // a frame is begun in reader
        bool timerQueued = false;  // has an entry in partialTimers_
        bool dirty = false;        // in flushList_
        bool backlogged = false;   // in backlog_: whole frames wait for its next turn
        bool wantWrite = false;    // EPOLLOUT is requested
        bool dead = false;         // dropped; freed after this round
    };

    Connection* find(ConnId id);
    void accept();
    void readSignals();
    void onReadable(Connection& conn);
    // Handles the whole frames read from the peer, at most one turn's worth
    // (Limits.h); what is left waits in backlog_ for the next round.
    void handleBuffered(Connection& conn);
    void serveBacklog(const std::vector<ConnId>& turn);
    void handleFrame(Connection& conn, const ipc::wire::Header& header, const uint8_t* payload);
    void forward(uint64_t node, int fd);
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
    int epoll_ = -1;
    int listen_ = -1;
    int signals_ = -1;
    int reserveFd_ = -1;  // given up to accept-and-close when out of fds
    bool stop_ = false;
    bool shuttingDown_ = false;
    ConnId nextId_;
    std::unordered_map<ConnId, std::unique_ptr<Connection>> connections_;
    std::unordered_map<uid_t, size_t> perUid_;
    std::vector<ConnId> flushList_;
    std::vector<ConnId> backlog_;
    std::vector<std::unique_ptr<Connection>> graveyard_;
    // (deadline, connection), earliest on top; at most one entry per live
    // connection. A popped entry whose connection got a later deadline
    // meanwhile is pushed again with it.
    using Timer = std::pair<Clock::time_point, ConnId>;
    std::priority_queue<Timer, std::vector<Timer>, std::greater<Timer>> partialTimers_;
    Clock::time_point lastRefusalLog_{};
    size_t refusalsSuppressed_ = 0;
};

}  // namespace ipcd
