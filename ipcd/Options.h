// ipcd's command line and the socket path it serves by default.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "Limits.h"

namespace ipcd {

struct Options {
    std::string socketPath;  // empty: the default path
    std::vector<uid_t> allowUids;
    size_t maxConnections = DEFAULT_MAX_CONNECTIONS;
    size_t maxPerUid = DEFAULT_MAX_PER_UID;
    int partialTimeoutMs = PARTIAL_FRAME_TIMEOUT_MS;
    bool help = false;
    bool version = false;
};

extern const char* const USAGE;

// Longest socket path that fits in sun_path with its terminating 0.
constexpr size_t MAX_SOCKET_PATH = 107;

// Parses argv[1..argc). Returns "" on success, else a one-line message
// (without the "ipcd: " prefix).
std::string parseOptions(int argc, const char* const* argv, Options* options);

// The default socket path: IPCD_SOCKET when set and not empty, else
// $XDG_RUNTIME_DIR/ipcd.sock, else /tmp/ipcd-UID/ipcd.sock. In the last case
// *privateDir receives /tmp/ipcd-UID (the caller creates and checks it),
// otherwise it is cleared. getenv is injectable for tests.
std::string defaultSocketPath(const std::function<const char*(const char*)>& getenv, uid_t uid,
                              std::string* privateDir);

// Creates dir with mode 0700 unless it exists, then checks that it is a real
// directory owned by uid with neither group nor others allowed to write.
// Returns "" when usable, else a one-line message.
std::string preparePrivateDir(const std::string& dir, uid_t uid);

}  // namespace ipcd
