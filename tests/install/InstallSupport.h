// Helpers for the install tests: where the programs under test are, and how
// to look for processes that must be gone.
#pragma once

#include <dirent.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "TestSupport.h"

namespace installtest {

inline const char* const kIpcdRunPath = IPCD_RUN_PATH;
inline const char* const kBinaryDir = BINARY_DIR;

inline std::string dirName(const std::string& path) {
    return path.substr(0, path.rfind('/'));
}

// PATH with the build tree's ipcd, ipcd-demo and ipcq first, as ipcd-run and
// the completions look them up there.
inline std::string programPath() {
    return dirName(ipctest::kIpcdPath) + ":" + dirName(ipctest::kDemoPath) + ":" +
           dirName(ipctest::kIpcqPath) + ":/usr/bin:/bin";
}

// True while some process has an argument or an environment entry that
// contains needle.
inline bool processMentioning(const std::string& needle) {
    DIR* proc = opendir("/proc");
    if (!proc) return false;
    bool found = false;
    while (dirent* entry = readdir(proc)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        std::string dir = std::string("/proc/") + entry->d_name;
        if (ipctest::readFile(dir + "/cmdline").find(needle) != std::string::npos ||
            ipctest::readFile(dir + "/environ").find(needle) != std::string::npos) {
            found = true;
            break;
        }
    }
    closedir(proc);
    return found;
}

// Polls until no process mentions needle; false on timeout. A zombie keeps
// no command line or environment, so one not reaped yet counts as gone.
inline bool waitUntilNoProcessWith(const std::string& needle,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    return ipctest::eventually([&] { return !processMentioning(needle); }, timeout);
}

}  // namespace installtest
