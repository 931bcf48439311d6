// ipcd's command line and the socket path it serves by default.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "Limits.h"
#include "SocketPath.h"

namespace ipcd {

struct Options {
    std::string socketPath;  // empty: the default path
    std::vector<uid_t> allowUids;
    std::vector<uid_t> monitorUids;
    size_t maxConnections = DEFAULT_MAX_CONNECTIONS;
    size_t maxPerUid = DEFAULT_MAX_PER_UID;
    int partialTimeoutMs = PARTIAL_FRAME_TIMEOUT_MS;
    bool help = false;
    bool version = false;
};

extern const char* const USAGE;

using ipc::wire::MAX_SOCKET_PATH;

// Parses argv[1..argc). Returns "" on success, else a one-line message
// (without the "ipcd: " prefix).
std::string parseOptions(int argc, const char* const* argv, Options* options);

using ipc::wire::defaultSocketPath;

// Creates dir with mode 0700 unless it exists, then checks it as clients do
// (ipc::wire::judgePrivateDir). Returns "" when usable, else a one-line
// message.
std::string preparePrivateDir(const std::string& dir, uid_t uid);

}  // namespace ipcd
