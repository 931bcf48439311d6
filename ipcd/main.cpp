// ipcd: the service manager. Options, policy, limits, log lines and exit
// statuses: docs/ipcd.md. Exit 0 after SIGTERM/SIGINT, 1 when it cannot
// serve, 2 for a bad command line. Socket activation: LISTEN_FDS/LISTEN_PID.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Log.h"
#include "Options.h"
#include "Server.h"
#include "SocketFile.h"
#include "TextOutput.h"
#include "Trim.h"

namespace {

// The exit status, once standard output is written out: a failed write is an
// error, except that a closed pipe ends the run quietly, as SIGPIPE does.
int finishOutput(int exitStatus) {
    ipc::status_t writeError = ipc::OK;
    // A failed write fails as any other failure to run.
    const int status = ipc::finishStandardOutput(exitStatus, 1, &writeError);
    if (writeError != ipc::OK) fprintf(stderr, "ipcd: write error: %s\n", strerror(-writeError));
    return status;
}

// Each connection costs an fd; allow as many as the hard limit permits.
void raiseFileLimit() {
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

int main(int argc, char** argv) {
    using namespace ipcd;
    // Before anything opens an fd: started with stderr closed, ipcd would
    // otherwise write its log into whatever socket took fd 2.
    if (ipc::reserveStandardDescriptors() != ipc::OK) return 1;
    Options options;
    std::string error = parseOptions(argc, argv, &options);
    if (!error.empty()) {
        fprintf(stderr, "ipcd: %s\n", error.c_str());
        return 2;
    }
    if (options.help) {
        ipc::aout << USAGE;
        return finishOutput(0);
    }
    if (options.version) {
        ipc::aout << "ipcd " IPC_VERSION << ipc::endl;
        return finishOutput(0);
    }

    // Blocked from the start so a stop request during start-up is not lost:
    // the signalfd delivers it once the loop runs.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    raiseFileLimit();
    ipc::transport::mapBigBuffersOnTheirOwn();

    // The journal stamps lines itself; a terminal or a file needs the time.
    Log::stampTime(!isJournalStream(getenv("JOURNAL_STREAM"), STDERR_FILENO));
    const Log log(STDERR_FILENO);
    const uid_t uid = geteuid();

    // Under socket activation the supervisor owns the socket file: ipcd
    // neither takes over a path nor removes one.
    int activatedFd = -1;
    std::string path;
    status_t activation = takeActivatedSocket(getenv("LISTEN_PID"), getenv("LISTEN_FDS"), getpid(),
                                              &activatedFd, &path, &error);
    // Not for anything this process might start.
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
    if (activation != ipc::OK) {
        log("%s", error.c_str());
        return 1;
    }

    SocketFile socketFile;
    if (activatedFd < 0) {
        path = options.socketPath;
        if (path.empty()) {
            std::string privateDir;
            path =
                defaultSocketPath([](const char* name) { return getenv(name); }, uid, &privateDir);
            if (!privateDir.empty()) {
                error = preparePrivateDir(privateDir, uid);
                if (!error.empty()) {
                    log("%s", error.c_str());
                    return 1;
                }
            }
        }
        if (socketFile.open(path, &error) < 0) {
            log("%s", error.c_str());
            return 1;
        }
    }

    ServerConfig config;
    config.ownUid = uid;
    config.allowUids = options.allowUids;
    config.monitorUids = options.monitorUids;
    config.maxConnections = options.maxConnections;
    config.maxPerUid = options.maxPerUid;
    config.partialTimeoutMs = options.partialTimeoutMs;
    config.logFd = STDERR_FILENO;
    Server server(config);
    status_t status = server.init();
    if (status == ipc::OK) status = server.watchSignals();
    if (status == ipc::OK) {
        status = server.listenOn(activatedFd >= 0 ? activatedFd : socketFile.release());
    }
    if (status != ipc::OK) {
        log("cannot start: %s", strerror(-status));
        server.closeAll();
        socketFile.removeIfOurs();
        return 1;
    }
    log("listening on %s", path.c_str());

    const char* notifySocket = getenv("NOTIFY_SOCKET");
    if (notifySocket && *notifySocket) {
        status = notifyReady(notifySocket);
        if (status != ipc::OK) log("cannot notify %s: %s", notifySocket, strerror(-status));
    }

    server.run();
    log("stopping");
    server.closeAll();
    socketFile.removeIfOurs();
    return 0;
}
