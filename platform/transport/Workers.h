// The threads that serve connections. A thread whose connection ended waits
// a little for the next one before it exits, so a stream of short
// connections does not create a thread each.
#pragma once

#include "Caller.h"
#include "ConnectionTable.h"
#include "UniqueFd.h"

namespace ipc::transport {

// A service thread whose connection ended waits this long for another.
constexpr int IDLE_THREAD_LINGER_MS = 2'000;

// A connection handed to a thread, which owns fd until it parks it again.
struct Job {
    UniqueFd fd;
    Entry entry;
    Caller caller;
};

// Hands the job to a waiting thread, or starts one. False when no thread
// could be started; the job, fd included, is then left with the caller, who
// must drop the table entry before the fd closes.
bool runJob(Job& job);

// For fork's handlers: the pool stays whole across the fork, and the child,
// which has none of its threads, starts a pool of its own.
void lockWorkers(bool take);
void renewWorkersInChild();

}  // namespace ipc::transport
