#include "Options.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace ipcd {

const char* const USAGE =
    "usage: ipcd [--socket PATH] [--allow-uid UID]... [--max-connections N] [--max-per-uid N]\n"
    "\n"
    "The service manager: services register names with it, clients look them up.\n"
    "\n"
    "  --socket PATH          listen on PATH (default: $IPCD_SOCKET, else\n"
    "                         $XDG_RUNTIME_DIR/ipcd.sock, else /tmp/ipcd-UID/ipcd.sock)\n"
    "  --allow-uid UID        let UID register names too (repeatable); the daemon's\n"
    "                         own uid and root always may\n"
    "  --max-connections N    connections open at once (default 4096)\n"
    "  --max-per-uid N        connections open at once from one uid (default 1024)\n"
    "  -h, --help             show this help\n";

namespace {

// A decimal number in [min, max]; false for anything else.
bool parseNumber(const std::string& text, unsigned long long min, unsigned long long max,
                 unsigned long long* value) {
    if (text.empty() || text.size() > 20) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    errno = 0;
    unsigned long long parsed = strtoull(text.c_str(), nullptr, 10);
    if (errno != 0 || parsed < min || parsed > max) return false;
    *value = parsed;
    return true;
}

}  // namespace

std::string parseOptions(int argc, const char* const* argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            options->help = true;
            continue;
        }
        if (arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
            return "unexpected argument '" + arg + "' (see --help)";
        }
        std::string name = arg;
        std::string value;
        bool hasValue = false;
        size_t equals = arg.find('=');
        if (equals != std::string::npos) {
            name = arg.substr(0, equals);
            value = arg.substr(equals + 1);
            hasValue = true;
        }
        bool known = name == "--socket" || name == "--allow-uid" || name == "--max-connections" ||
                     name == "--max-per-uid" || name == "--partial-timeout-ms";
        if (!known) return "unknown option '" + name + "' (see --help)";
        if (!hasValue) {
            if (i + 1 >= argc) return name + " needs a value";
            value = argv[++i];
        }
        unsigned long long number = 0;
        if (name == "--socket") {
            if (value.empty()) return "--socket needs a non-empty path";
            if (value.size() > MAX_SOCKET_PATH) {
                return "socket path longer than " + std::to_string(MAX_SOCKET_PATH) +
                       " bytes: " + value;
            }
            options->socketPath = value;
        } else if (name == "--allow-uid") {
            // uid_t(-1) means "no uid" to the kernel; it is never a peer.
            if (!parseNumber(value, 0, std::numeric_limits<uid_t>::max() - 1, &number)) {
                return "invalid uid for --allow-uid: '" + value + "'";
            }
            options->allowUids.push_back(uid_t(number));
        } else if (name == "--partial-timeout-ms") {
            if (!parseNumber(value, 1, MAX_PARTIAL_TIMEOUT_OPTION_MS, &number)) {
                return "invalid value for --partial-timeout-ms: '" + value + "'";
            }
            options->partialTimeoutMs = int(number);
        } else {
            if (!parseNumber(value, 1, MAX_CONNECTIONS_OPTION, &number)) {
                return "invalid value for " + name + ": '" + value + "' (1 to " +
                       std::to_string(MAX_CONNECTIONS_OPTION) + ")";
            }
            (name == "--max-connections" ? options->maxConnections : options->maxPerUid) =
                size_t(number);
        }
    }
    return "";
}

std::string defaultSocketPath(const std::function<const char*(const char*)>& getenv, uid_t uid,
                              std::string* privateDir) {
    privateDir->clear();
    const char* explicitPath = getenv("IPCD_SOCKET");
    if (explicitPath && *explicitPath) return explicitPath;
    const char* runtimeDir = getenv("XDG_RUNTIME_DIR");
    if (runtimeDir && *runtimeDir) return std::string(runtimeDir) + "/ipcd.sock";
    *privateDir = "/tmp/ipcd-" + std::to_string(uid);
    return *privateDir + "/ipcd.sock";
}

std::string preparePrivateDir(const std::string& dir, uid_t uid) {
    if (mkdir(dir.c_str(), 0700) == 0) {
        // The umask may have taken bits away; the owner needs all three.
        if (chmod(dir.c_str(), 0700) < 0)
            return "cannot set the mode of " + dir + ": " + strerror(errno);
    } else if (errno != EEXIST) {
        return "cannot create " + dir + ": " + strerror(errno);
    }
    struct stat info;
    if (lstat(dir.c_str(), &info) < 0) return "cannot inspect " + dir + ": " + strerror(errno);
    if (!S_ISDIR(info.st_mode)) return "refusing to use " + dir + ": not a directory";
    if (info.st_uid != uid) {
        return "refusing to use " + dir + ": owned by uid " + std::to_string(info.st_uid);
    }
    if (info.st_mode & (S_IWGRP | S_IWOTH)) {
        return "refusing to use " + dir + ": writable by group or others";
    }
    return "";
}

}  // namespace ipcd
