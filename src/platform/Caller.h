// Who is calling: valid inside LocalBinder::onTransaction.
#pragma once

#include <sys/types.h>

namespace ipc {

struct Caller {
    pid_t pid;
    uid_t uid;
    // A pidfd for the caller where the kernel offers one (SO_PEERPIDFD),
    // else -1. Owned by the connection: valid during the transaction only;
    // dup it to keep it.
    int pidfd = -1;
};

// The peer of the transaction running on this thread, as the kernel reported
// it when the connection was made (never taken from message contents).
// Outside a remote transaction: this process's own pid and uid.
Caller currentCaller();

}  // namespace ipc
