// One service connection: the socket that every proxy of one node (one
// service process) in this process shares, one transaction at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "Errors.h"
#include "Frame.h"
#include "Parcel.h"
#include "ThreadSafety.h"
#include "UniqueFd.h"

namespace ipc::transport {

class Deadline;

// A descriptor query unanswered after half its timeout sends the process a
// liveness check on a new connection. When the query then times out and the
// check was not answered either, further queries to that process fail at
// once (-ETIMEDOUT) for this long, unless it is heard from in the meantime:
// a stopped process costs one query timeout, not one per name. Other
// transactions keep their full timeout.
constexpr int STUCK_QUERY_HOLD_MS = 10'000;
// Queries of one process that may time out within STUCK_QUERY_HOLD_MS while
// it answers the liveness check; one more holds it all the same. Bounds what
// a process that answers nothing but the check costs a listing.
constexpr int MAX_SLOW_QUERIES_PER_PROCESS = 3;

class ServiceConnection {
  public:
    ServiceConnection(uint64_t generation, uint64_t node) : generation_(generation), node_(node) {}
    // The socket closes with the connection.
    ~ServiceConnection() = default;
    ServiceConnection(const ServiceConnection&) = delete;
    ServiceConnection& operator=(const ServiceConnection&) = delete;

    status_t transact(uint32_t handle, uint32_t code, const Parcel& data, Parcel* reply,
                      uint32_t flags) EXCLUDES(mutex_);
    std::pair<uint64_t, uint64_t> key() const { return {generation_, node_}; }

  private:
    // *running: the process answered a liveness check meanwhile; *answered:
    // a reply header came, so the status is the service's own.
    status_t transactLocked(uint32_t handle, uint32_t code, const Parcel& data, Parcel* reply,
                            uint32_t flags, bool* running, bool* answered) REQUIRES(mutex_);
    // Waits for a query's reply header; from pingAt on, also for an answer
    // from the process on a connection of its own.
    status_t readQueryHeader(const Deadline& deadline, const Deadline& pingAt, wire::Header* header,
                             bool* running) REQUIRES(mutex_);
    // Opens a connection to the process and sends it a query for handle 0,
    // which no service has; an invalid fd when that fails.
    UniqueFd sendLivenessCheck() const;
    status_t connectLocked() REQUIRES(mutex_);
    // Closes the socket, so that no late reply can ever be read as the
    // answer to a later request; the next transaction connects afresh.
    void breakLocked() REQUIRES(mutex_) {
        fd_.reset();
        reader_.reset();
    }

    const uint64_t generation_;
    const uint64_t node_;
    // One transaction at a time on the connection.
    TimedMutex mutex_;
    UniqueFd fd_ GUARDED_BY(mutex_);
    std::optional<wire::FrameReader> reader_ GUARDED_BY(mutex_);
    int timeoutSetMs_ GUARDED_BY(mutex_) = 0;  // SO_RCVTIMEO on fd_
    uint32_t forkGeneration_ GUARDED_BY(mutex_) = 0;
    uint32_t lastSerial_ GUARDED_BY(mutex_) = 0;
    // Until then descriptor queries fail at once: the last one timed out,
    // the process did not answer a liveness check either, and it has not
    // been heard from since.
    std::chrono::steady_clock::time_point queriesHeldUntil_ GUARDED_BY(mutex_){};
    // Queries that timed out while the process answered the check, since
    // the window that ends at slowWindowEnd_ began.
    int slowQueries_ GUARDED_BY(mutex_) = 0;
    std::chrono::steady_clock::time_point slowWindowEnd_ GUARDED_BY(mutex_){};
};

}  // namespace ipc::transport
