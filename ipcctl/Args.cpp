// Option words shared by every command.
#include "Args.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "Errors.h"
#include "TapRecord.h"
#include "TextOutput.h"

using ipc::aerr;
using ipc::endl;

namespace ctl {

namespace {

// A day: longer waits are better written as a loop in a script, and the
// milliseconds stay far from overflowing.
constexpr double MAX_TIMEOUT_SECONDS = 86400;

// Prints the message, marks the run failed and asks for usage, then returns false so a caller can
// return its result directly.
bool usageError(const char* command, const std::string& message, CtlState& state) {
    aerr << "ipcctl: " << command << ": " << message.c_str() << endl;
    state.exitStatus = CTL_EXIT_FAILURE;
    state.showUsage = true;
    return false;
}

// Seconds as a decimal number, fractions allowed: "2", "0.5".
bool parseSeconds(const char* text, int64_t* ms) {
    // Rejects empty text and a leading space, tab, newline or sign, which strtod would otherwise
    // skip or accept, so " 2" and "-0" fail.
    if (*text == '\0' || strchr(" \t\n+-", *text) != nullptr) return false;
    // strtod sets errno only on a range error, so it is cleared first.
    errno = 0;
    char* end = nullptr;
    const double seconds = strtod(text, &end);
    // Trailing characters, infinity, NaN, negatives and anything above a day all fail.
    if (errno != 0 || *end != '\0' || !std::isfinite(seconds) || seconds < 0 ||
        seconds > MAX_TIMEOUT_SECONDS) {
        return false;
    }
    *ms = static_cast<int64_t>(std::ceil(seconds * 1000));
    return true;
}

bool parseBytes(const char* text, uint32_t* bytes) {
    // A leading digit is required because strtoul would skip spaces and accept a minus sign,
    // wrapping "-1" to a huge value.
    if (*text < '0' || *text > '9') return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long value = strtoul(text, &end, 10);
    if (errno != 0 || *end != '\0' || value > ipc::MAX_TAP_BYTES) return false;
    *bytes = static_cast<uint32_t>(value);
    return true;
}

}  // namespace

bool parseArgs(const char* command, unsigned options, int argc, char** argv, int first, Args* args,
               CtlState& state) {
    bool optionsEnded = false;
    for (int i = first; i < argc; ++i) {
        const std::string word = argv[i];
        // Empty words, a lone "-", words without a leading '-' and every word after "--" are
        // positional.
        if (optionsEnded || word.empty() || word[0] != '-' || word == "-") {
            args->words.push_back(word);
            continue;
        }
        if (word == "--") {
            optionsEnded = true;
            continue;
        }
        if (word == "-h" || word == "--help") {
            state.showUsage = true;
            return false;
        }
        // --name=value or --name value.
        const size_t equals = word.find('=');
        const std::string name = word.substr(0, equals);
        // An option counts only if the command's option bits allow it. --json takes no value, so
        // "--json=x" falls through to unknown.
        const bool takesValue = (name == "--timeout" && (options & OPTION_TIMEOUT)) ||
                                (name == "--size" && (options & OPTION_SIZE));
        if (name == "--json" && (options & OPTION_JSON) && equals == std::string::npos) {
            args->json = true;
            continue;
        }
        if (!takesValue) return usageError(command, "unknown option " + word, state);
        std::string value;
        if (equals != std::string::npos) {
            value = word.substr(equals + 1);
        } else if (i + 1 < argc) {
            // The next word is taken even if it starts with '-', so "--timeout --json" fails as a
            // bad number.
            value = argv[++i];
        } else {
            return usageError(command, name + " needs a value", state);
        }
        if (name == "--timeout") {
            if (!parseSeconds(value.c_str(), &args->timeoutMs)) {
                return usageError(
                    command, "--timeout takes seconds from 0 to 86400, not '" + value + "'", state);
            }
            args->hasTimeout = true;
        } else if (!parseBytes(value.c_str(), &args->sizeBytes)) {
            return usageError(command,
                              "--size takes bytes from 0 to " + std::to_string(ipc::MAX_TAP_BYTES) +
                                  ", not '" + value + "'",
                              state);
        }
    }
    return true;
}

// Unlike usageError, this leaves showUsage alone.
void reportFailure(const char* command, const char* what, int status, CtlState& state) {
    aerr << "ipcctl: " << command << ": " << what << ": " << ipc::statusToString(status) << endl;
    state.exitStatus = CTL_EXIT_FAILURE;
}

}  // namespace ctl
