// What the transport does about fork. Its process-wide locks are taken
// before a fork, in this order, and released after it in the parent and the
// child, so a child never inherits a lock held by a thread it does not have:
//   the daemon link, the proxy registry, the object table, the connection
//   table, the worker pool, the accept budget, the taps.
// Each lock is only ever taken alone or in this order. A child may use the
// platform at once: it makes its own daemon connection, and serves with a
// connection table and worker pool of its own (the inherited connections,
// which its parent serves, are closed in it) and no taps. Proxies it
// inherited that another thread was calling at the fork must not be used in
// it: look the name up again.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace ipc::transport {

// Counts the forks this process went through, so that a forked child can
// tell the connections it inherited (which its parent still uses) from its
// own. The first call puts the fork handlers in place.
uint32_t forkGeneration();
// getpid(), kept up to date across fork: glibc makes every getpid a system
// call, and the daemon connection checks its owner on each request.
pid_t processId();

}  // namespace ipc::transport
