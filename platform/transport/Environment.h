// The client's timeouts and the daemon's socket, as the environment sets
// them (IPCD_TIMEOUT_MS, IPCD_SOCKET, XDG_RUNTIME_DIR).
#pragma once

#include <cstdint>
#include <string>

#include "Errors.h"

namespace ipc::transport {

// A transaction that gets no reply in this time fails with -ETIMEDOUT.
constexpr int DEFAULT_TIMEOUT_MS = 10'000;
// The interface query gives up sooner, so one stuck service cannot stall a listing.
constexpr int QUERY_TIMEOUT_MS = 1'000;
// Largest IPCD_TIMEOUT_MS accepted; larger or malformed values are ignored.
constexpr long MAX_TIMEOUT_MS = 24L * 60 * 60 * 1000;

// The transaction timeout: IPCD_TIMEOUT_MS when set to a valid number of
// milliseconds, else DEFAULT_TIMEOUT_MS. The environment is read once.
int transactionTimeoutMs();
// The timeout for one transaction with this code.
int timeoutMsForCode(uint32_t code);
// Makes the next transactionTimeoutMs() read the environment again.
void forgetTimeout();

// The daemon's socket path as found from the environment; -ENOENT when
// no usable path exists, -ENAMETOOLONG when it is longer than
// wire::MAX_SOCKET_PATH, -EPERM when the per-user directory fails
// wire::judgePrivateDir.
status_t findDaemonSocket(std::string* path);

}  // namespace ipc::transport
