// The ipcctl command routines and the run state they share with dispatch.
//
// Routines take the daemon connection (an Observer) and the service manager
// as parameters, so that tests drive them in-process with stand-ins; they
// read their arguments from argv[first] on (the words after the command).
#pragma once

#include "Observer.h"
#include "ServiceManager.h"
#include "StrongPointer.h"

// ipcctl's exit statuses, the same values ipcq uses where the meaning is the
// same, so scripts test one set.
constexpr int CTL_EXIT_OK = 0;
// wait: the time ran out; status: the name or pid has no registered name.
constexpr int CTL_EXIT_NOT_FOUND = 1;
// A bad command line, a refused request, a failed write.
constexpr int CTL_EXIT_FAILURE = 10;
constexpr int CTL_EXIT_NO_DAEMON = 20;

struct CtlState {
    int exitStatus = CTL_EXIT_OK;
    bool showUsage = false;
};

// What a command needs from the world besides its arguments.
struct CtlContext {
    ipc::Observer& observer;
    // Null when no daemon answers for descriptor queries: list shows '-'.
    ipc::sp<ipc::ServiceManager> serviceManager;
    // monitor and capture end when this fd turns readable (a signal
    // handler writes to it); -1: only when the daemon goes or output fails.
    int stopFd = -1;
};

void runList(CtlContext& context, int argc, char** argv, int first, CtlState& state);
void runStatus(CtlContext& context, int argc, char** argv, int first, CtlState& state);
void runWait(CtlContext& context, int argc, char** argv, int first, CtlState& state);
void runMonitor(CtlContext& context, int argc, char** argv, int first, CtlState& state);
// Writes to standard output; refuses a terminal.
void runCapture(CtlContext& context, int argc, char** argv, int first, CtlState& state);
