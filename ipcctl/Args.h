// The words after a command: names and the options the command takes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ctl.h"

namespace ctl {

struct Args {
    std::vector<std::string> words;
    bool json = false;
    bool hasTimeout = false;
    int64_t timeoutMs = -1;
    uint32_t sizeBytes = 0;
};

// Which options a command takes.
enum ArgOption : unsigned { OPTION_JSON = 1, OPTION_TIMEOUT = 2, OPTION_SIZE = 4 };

// Reads argv[first..argc) into args. On a bad word prints one line, sets a
// usage error and returns false. "--" ends the options; -h and --help ask for
// the usage text (false too, status untouched).
bool parseArgs(const char* command, unsigned options, int argc, char** argv, int first, Args* args,
               CtlState& state);

// Reports a failed daemon request as one line and sets the failure status.
void reportFailure(const char* command, const char* what, int status, CtlState& state);

}  // namespace ctl
