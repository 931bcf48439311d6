// Internals shared by the transport's parts: the daemon connection
// (ServiceManager.cpp), service connections (RemoteBinder.cpp) and the
// service host (ServiceHost.cpp). Not part of the platform interface.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "Errors.h"
#include "IBinder.h"
#include "Protocol.h"
#include "StrongPointer.h"
// The service side's and the reads' own headers, for the files that still
// include this one.
#include "AcceptBudget.h"
#include "ConnectionTable.h"
#include "Fork.h"
#include "ObjectTable.h"
#include "Receive.h"
#include "ServiceHost.h"
#include "Session.h"

namespace ipc::transport {

// A transaction that gets no reply in this time fails with -ETIMEDOUT.
constexpr int DEFAULT_TIMEOUT_MS = 10'000;
// The interface query gives up sooner, so one stuck service cannot stall a listing.
constexpr int QUERY_TIMEOUT_MS = 1'000;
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
// Idle service connections a client keeps open, one per service process,
// least recently used closed first.
constexpr size_t MAX_IDLE_SERVICE_CONNECTIONS = 64;
// Largest IPCD_TIMEOUT_MS accepted; larger or malformed values are ignored.
constexpr long MAX_TIMEOUT_MS = 24L * 60 * 60 * 1000;
// How often serveForever looks at its stop flag and retries a lost daemon.
constexpr int SERVE_TICK_MS = 100;

// The transaction timeout: IPCD_TIMEOUT_MS when set to a valid number of
// milliseconds, else DEFAULT_TIMEOUT_MS. The environment is read once.
int transactionTimeoutMs();
// The timeout for one transaction with this code.
int timeoutMsForCode(uint32_t code);
// Makes the next transactionTimeoutMs() read the environment again.
void forgetTimeout();

// The daemon's socket path as found from the environment; -ENOENT when
// no usable path exists, -ENAMETOOLONG when it does not fit in sun_path,
// -EPERM when the per-user directory fails its ownership check.
status_t findDaemonSocket(std::string* path);

// Opens a service connection to a node: sends CONNECT with one end of a
// new socket pair over the daemon connection and returns the other end.
// Fails with -EPIPE unless the daemon connection that reported the node
// (identified by its generation) is still the current one.
status_t openServiceConnection(uint64_t generation, uint64_t node, int* fd);

// A proxy for a service hosted by another process.
sp<IBinder> makeRemoteBinder(uint64_t generation, uint64_t node, uint32_t handle);
// Closes the service connections no proxy uses (see resetForTesting).
void dropIdleConnections();

}  // namespace ipc::transport
