// The service side's entry points: new connections handed over by the
// daemon link, and the pace at which it may take them.
#pragma once

namespace ipc::transport {

// Takes ownership of the service end of a new service connection and serves
// it: on a thread once a request arrives, until it waits again.
void acceptIncoming(int fd);
// Milliseconds to wait before taking more INCOMING frames from the daemon:
// 0 while accepts are left for this second (ACCEPT_RATE_PER_SECOND).
int acceptPauseMs();

// Fork's handlers for the service side: its locks are taken before the
// fork, in this order: connection table, worker pool, accept budget, taps.
// The parent releases them; the child gets a table and a pool of its own,
// and no taps.
void lockServiceHost(bool take);
void serviceHostAfterForkInChild();

}  // namespace ipc::transport
