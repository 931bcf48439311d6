// ipcctl: who holds each registered name, waiting for names, and watching
// the transactions service processes receive.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "Errors.h"
#include "Observer.h"
#include "ServiceManager.h"
#include "TextOutput.h"
#include "ctl.h"

using ipc::aerr;
using ipc::aout;
using ipc::endl;

namespace {

// Ends in a newline of its own, so it is printed without endl.
constexpr const char USAGE_TEXT[] =
    "Usage: ipcctl list [--json]\n"
    "       ipcctl status NAME|PID [--json]\n"
    "       ipcctl wait NAME... [--timeout SECONDS]\n"
    "       ipcctl monitor [NAME...] [--json] [--size BYTES]\n"
    "       ipcctl capture [NAME...] [--size BYTES] > FILE\n"
    "       ipcctl -h | --help | --version\n";

using Command = void (*)(CtlContext&, int, char**, int, CtlState&);

struct CommandEntry {
    const char* name;
    Command run;
    // Runs until a signal ends it.
    bool untilStopped;
};

constexpr CommandEntry COMMANDS[] = {
    {"list", runList, false},      {"status", runStatus, false},  {"wait", runWait, false},
    {"monitor", runMonitor, true}, {"capture", runCapture, true},
};

// The handler's end of the pipe that wakes monitor and capture.
int stopWriteFd = -1;

void onStopSignal(int) {
    const int saved = errno;
    const char byte = 0;
    // A full pipe already holds a wake-up: nothing is lost.
    [[maybe_unused]] ssize_t ignored = write(stopWriteFd, &byte, 1);
    errno = saved;
}

// SIGINT and SIGTERM end the run through the pipe, so the capture file and
// the last line are written whole. -1 when no pipe could be made.
int installStopSignals() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
    stopWriteFd = fds[1];
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    return fds[0];
}

int finishOutput(int exitStatus) {
    ipc::status_t writeError = ipc::OK;
    const int status = ipc::finishStandardOutput(exitStatus, CTL_EXIT_FAILURE, &writeError);
    if (writeError != ipc::OK) aerr << "ipcctl: write error: " << strerror(-writeError) << endl;
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    // Before the daemon's socket could take the number of a closed one.
    ipc::reserveStandardDescriptors();
    // A closed standard output shows as EPIPE from the write, which ends the
    // run quietly, not as a signal in the middle of it.
    signal(SIGPIPE, SIG_IGN);

    CtlState state;
    const char* word = argc > 1 ? argv[1] : nullptr;
    if (word == nullptr) {
        aerr << "ipcctl: no command given" << endl << USAGE_TEXT;
        return finishOutput(CTL_EXIT_FAILURE);
    }
    if (strcmp(word, "-h") == 0 || strcmp(word, "--help") == 0) {
        aout << USAGE_TEXT;
        return finishOutput(CTL_EXIT_OK);
    }
    if (strcmp(word, "--version") == 0) {
        aout << "ipcctl " IPC_VERSION << endl;
        return finishOutput(CTL_EXIT_OK);
    }
    const CommandEntry* command = nullptr;
    for (const CommandEntry& entry : COMMANDS) {
        if (strcmp(word, entry.name) == 0) command = &entry;
    }
    if (command == nullptr) {
        aerr << "ipcctl: unknown command " << word << endl << USAGE_TEXT;
        return finishOutput(CTL_EXIT_FAILURE);
    }

    std::unique_ptr<ipc::Observer> observer;
    const ipc::status_t opened = ipc::Observer::open(&observer);
    if (opened != ipc::OK) {
        aerr << "ipcctl: cannot reach ipcd: " << ipc::statusToString(opened) << endl;
        return finishOutput(CTL_EXIT_NO_DAEMON);
    }
    CtlContext context{*observer, nullptr, -1};
    // Only list asks services for their descriptors.
    if (command->run == runList) context.serviceManager = ipc::defaultServiceManager();
    if (command->untilStopped) context.stopFd = installStopSignals();

    command->run(context, argc, argv, 2, state);
    // Asked for, it is the result; after a mistake, part of the error.
    if (state.showUsage) (state.exitStatus == CTL_EXIT_OK ? aout : aerr) << USAGE_TEXT;
    context.serviceManager = nullptr;
    observer.reset();
    return finishOutput(state.exitStatus);
}
