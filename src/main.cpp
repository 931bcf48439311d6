// ipcq: lists, checks and calls the services registered with the service manager.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "ServiceManager.h"
#include "StrongPointer.h"
#include "TextOutput.h"
#include "commands.h"

using ipc::aerr;
using ipc::aout;
using ipc::endl;

namespace {

// Ends in a newline of its own, so it is printed without endl.
constexpr const char USAGE_TEXT[] =
    "Usage: ipcq [-h|-?]\n"
    "       ipcq list\n"
    "       ipcq check SERVICE\n"
    "       ipcq call SERVICE CODE [i32 INT | s16 STR] ...\n"
    "Options:\n"
    "   i32: Write the integer INT into the send parcel.\n"
    "   s16: Write the UTF-16 string STR into the send parcel.\n";

// The leading '+' keeps glibc from reordering arguments: options end at the
// first word that is not one, so "ipcq list -h" runs list.
constexpr const char OPTION_STRING[] = "+h?";

// Parses the options, runs the command and prints the usage text when asked.
void dispatch(const ipc::sp<ipc::ServiceManager>& serviceManager, int argc, char** argv,
              CommandState& state) {
    while (getopt(argc, argv, OPTION_STRING) >= 0) {
        // -h, -? and options getopt does not know all ask for the usage text.
        state.showUsage = true;
    }

    if (optind < argc && !state.showUsage) {
        const char* command = argv[optind];
        if (strcmp(command, "check") == 0) {
            runCheckCommand(serviceManager, argc, argv, state);
        } else if (strcmp(command, "list") == 0) {
            runListCommand(serviceManager, argc, argv, state);
        } else if (strcmp(command, "call") == 0) {
            runCallCommand(serviceManager, argc, argv, state);
        } else {
            aerr << "ipcq: Unknown command " << command << endl;
            state.exitStatus = EXIT_STATUS_USAGE_ERROR;
            state.showUsage = true;
        }
    } else {
        // No command word, or an option: the usage text is the result.
        state.showUsage = true;
    }

    if (state.showUsage) aout << USAGE_TEXT;
}

int finishOutput(int exitStatus) {
    ipc::status_t writeError = ipc::OK;
    const int status = ipc::finishStandardOutput(exitStatus, EXIT_STATUS_USAGE_ERROR, &writeError);
    if (writeError != ipc::OK) aerr << "ipcq: write error: " << strerror(-writeError) << endl;
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    CommandState state;
    // Before the daemon's socket could take the number of a closed one.
    ipc::reserveStandardDescriptors();
    ipc::sp<ipc::ServiceManager> serviceManager = ipc::defaultServiceManager();
    fflush(stdout);

    if (serviceManager == nullptr) {
        aerr << "ipcq: Unable to get default service manager!" << endl;
        state.exitStatus = EXIT_STATUS_NO_SERVICE_MANAGER;
    } else {
        dispatch(serviceManager, argc, argv, state);
    }

    serviceManager = nullptr;
    return finishOutput(state.exitStatus);
}
