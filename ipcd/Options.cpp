/*
 * Turns ipcd's command line into an Options value and prepares the directory that holds its
 * socket. parseOptions walks argv with getopt_long, checks each value's range and returns an error
 * message, or an empty string when every argument was accepted. Numeric values go through
 * parseNumber, which takes only plain decimal digits within given bounds. preparePrivateDir
 * creates the directory if needed and then refuses it unless its owner and mode pass
 * judgePrivateDir, again returning a message or an empty string.
 */
#include "Options.h"

#include <getopt.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace ipcd {

const char* const USAGE =
    "usage: ipcd [--socket PATH] [--allow-uid UID]... [--allow-monitor UID]...\n"
    "            [--max-connections N] [--max-per-uid N]\n"
    "\n"
    "The service manager: services register names with it, clients look them up.\n"
    "\n"
    "  --socket PATH          listen on PATH (default: $IPCD_SOCKET, else\n"
    "                         $XDG_RUNTIME_DIR/ipcd.sock, else /tmp/ipcd-UID/ipcd.sock)\n"
    "  --allow-uid UID        let UID register names too (repeatable); the daemon's\n"
    "                         own uid and root always may\n"
    "  --allow-monitor UID    let UID watch the transactions of services (ipcctl\n"
    "                         monitor, capture; repeatable); the daemon's own uid\n"
    "                         and root always may\n"
    "  --max-connections N    connections open at once (default 4096)\n"
    "  --max-per-uid N        connections open at once from one uid (default 1024)\n"
    "  -h, --help             show this help\n"
    "  --version              show the version\n";

namespace {

// A decimal number in [min, max]; false for anything else.
bool parseNumber(const std::string& text, unsigned long long min, unsigned long long max,
                 unsigned long long* value) {
    // Checking every character is a digit first rejects signs, spaces and an empty string, which
    // strtoull would otherwise accept or negate; more than 20 digits cannot fit 64 bits anyway.
    if (text.empty() || text.size() > 20) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    // Reset so that ERANGE from an overflowing 20-digit value such as 99999999999999999999 can be
    // told apart from a stale errno.
    errno = 0;
    unsigned long long parsed = strtoull(text.c_str(), nullptr, 10);
    if (errno != 0 || parsed < min || parsed > max) return false;
    *value = parsed;
    return true;
}

}  // namespace

std::string parseOptions(int argc, const char* const* argv, Options* options) {
    // Codes from 1000 up cannot clash with 'h' or with the '?' and ':' that getopt_long returns
    // for errors.
    enum {
        SOCKET = 1000,
        ALLOW_UID,
        ALLOW_MONITOR,
        MAX_CONNECTIONS,
        MAX_PER_UID,
        PARTIAL_TIMEOUT_MS,
        VERSION,
    };
    static const option LONG_OPTIONS[] = {
        {"socket", required_argument, nullptr, SOCKET},
        {"allow-uid", required_argument, nullptr, ALLOW_UID},
        {"allow-monitor", required_argument, nullptr, ALLOW_MONITOR},
        {"max-connections", required_argument, nullptr, MAX_CONNECTIONS},
        {"max-per-uid", required_argument, nullptr, MAX_PER_UID},
        {"partial-timeout-ms", required_argument, nullptr, PARTIAL_TIMEOUT_MS},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, VERSION},
        {nullptr, 0, nullptr, 0},
    };
    // getopt keeps its state in globals: start afresh (tests parse often),
    // report nothing itself, and never reorder argv ('+').
    optind = 0;
    opterr = 0;
    char* const* args = const_cast<char* const*>(argv);
    int option;
    // The ':' after '+' makes a missing value return ':' rather than '?', which the ':' case below
    // relies on.
    while ((option = getopt_long(argc, args, "+:h", LONG_OPTIONS, nullptr)) != -1) {
        // optarg is null for options that take no value; those cases never read value.
        const std::string value = optarg ? optarg : "";
        unsigned long long number = 0;
        switch (option) {
            case 'h':
                options->help = true;
                break;
            case VERSION:
                options->version = true;
                break;
            case SOCKET:
                if (value.empty()) return "--socket needs a non-empty path";
                if (value.size() > MAX_SOCKET_PATH) {
                    return "socket path longer than " + std::to_string(MAX_SOCKET_PATH) +
                           " bytes: " + value;
                }
                options->socketPath = value;
                break;
            case ALLOW_UID:
            case ALLOW_MONITOR: {
                const bool monitor = option == ALLOW_MONITOR;
                // uid_t(-1) means "no uid" to the kernel; it is never a peer.
                if (!parseNumber(value, 0, std::numeric_limits<uid_t>::max() - 1, &number)) {
                    return std::string("invalid uid for ") +
                           (monitor ? "--allow-monitor" : "--allow-uid") + ": '" + value + "'";
                }
                (monitor ? options->monitorUids : options->allowUids).push_back(uid_t(number));
                break;
            }
            case PARTIAL_TIMEOUT_MS:
                if (!parseNumber(value, 1, MAX_PARTIAL_TIMEOUT_OPTION_MS, &number)) {
                    return "invalid value for --partial-timeout-ms: '" + value + "'";
                }
                // Fits an int, since the bound is 3600000.
                options->partialTimeoutMs = int(number);
                break;
            case MAX_CONNECTIONS:
            case MAX_PER_UID: {
                const char* name =
                    option == MAX_CONNECTIONS ? "--max-connections" : "--max-per-uid";
                if (!parseNumber(value, 1, MAX_CONNECTIONS_OPTION, &number)) {
                    return std::string("invalid value for ") + name + ": '" + value + "' (1 to " +
                           std::to_string(MAX_CONNECTIONS_OPTION) + ")";
                }
                (option == MAX_CONNECTIONS ? options->maxConnections : options->maxPerUid) =
                    size_t(number);
                break;
            }
            case ':': {
                // argv[optind - 1] is the option left without a value, so a trailing "--socket"
                // yields "--socket needs a value".
                std::string name = argv[optind - 1];
                return name.substr(0, name.find('=')) + " needs a value";
            }
            default: {
                // optopt names an unknown short option; a long one is the
                // argument just passed.
                std::string name =
                    optopt != 0 ? std::string("-") + char(optopt) : std::string(argv[optind - 1]);
                // Cutting at '=' reports "--bogus=1" as '--bogus' without its value.
                return "unknown option '" + name.substr(0, name.find('=')) + "' (see --help)";
            }
        }
    }
    // With '+', getopt_long stops at the first operand, so that operand is what gets reported.
    if (optind < argc)
        return std::string("unexpected argument '") + argv[optind] + "' (see --help)";
    return "";
}

std::string preparePrivateDir(const std::string& dir, uid_t uid) {
    // A fresh directory gets its mode forced; one that already exists keeps its mode and is only
    // judged below.
    if (mkdir(dir.c_str(), 0700) == 0) {
        // The umask may have taken bits away; the owner needs all three.
        if (chmod(dir.c_str(), 0700) < 0)
            return "cannot set the mode of " + dir + ": " + strerror(errno);
    } else if (errno != EEXIST) {
        return "cannot create " + dir + ": " + strerror(errno);
    }
    struct stat info;
    // lstat judges a symbolic link as the link itself rather than following it to a directory
    // elsewhere.
    if (lstat(dir.c_str(), &info) < 0) return "cannot inspect " + dir + ": " + strerror(errno);
    switch (ipc::wire::judgePrivateDir(info, uid)) {
        case ipc::wire::DirTrust::Trusted:
            return "";
        case ipc::wire::DirTrust::NotADirectory:
            return "refusing to use " + dir + ": not a directory";
        case ipc::wire::DirTrust::ForeignOwner:
            return "refusing to use " + dir + ": owned by uid " + std::to_string(info.st_uid);
        case ipc::wire::DirTrust::WritableByOthers:
            return "refusing to use " + dir + ": writable by group or others";
    }
    // Reached only if judgePrivateDir returns a value none of the cases above names.
    return "refusing to use " + dir;
}

}  // namespace ipcd
