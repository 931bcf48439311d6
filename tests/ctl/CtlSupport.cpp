/*
 * Implements the FakeObserver and the helpers that run one ipcctl routine against it. runCommand
 * forks, and the child points its standard output at a file in a temporary directory, a
 * pseudo-terminal or a pipe with no reader, and its standard error at a file. The child then calls
 * the routine picked by the command word, with "ipcctl" put in front of the arguments, and the
 * parent waits and reads both files back. tap() answers with a socket whose peer already holds the
 * node's encoded records and has been closed, so the routine reads them and then sees the end of
 * the stream. nextEvent() applies each notice to the registry as it hands it out, so a later
 * owners() call sees the change.
 */
#include "CtlSupport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "Taps.h"
#include "TestSupport.h"
#include "TextOutput.h"

namespace ctltest {

namespace {

// No run of a routine takes longer than this, even on a loaded machine.
constexpr unsigned RUN_LIMIT_SECONDS = 20;
using Routine = void (*)(CtlContext&, int, char**, int, CtlState&);

// Returns nullptr for any other word, and runCommand calls the result without a check, so a test's
// first argument must be one of these five.
Routine routineFor(const std::string& word) {
    if (word == "list") return runList;
    if (word == "status") return runStatus;
    if (word == "wait") return runWait;
    if (word == "monitor") return runMonitor;
    if (word == "capture") return runCapture;
    return nullptr;
}

}  // namespace

FakeObserver::FakeObserver() {
    // fd() hands out the read end of this pipe as the observer's pollable descriptor; the
    // destructor closes both ends unless pipe2 failed and left them at -1.
    if (pipe2(wake_, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe2: " << strerror(errno);
}

FakeObserver::~FakeObserver() {
    for (int fd : wake_) {
        if (fd >= 0) close(fd);
    }
}

// On failure *out is left as the caller had it.
ipc::status_t FakeObserver::owners(std::vector<ipc::ServiceOwner>* out) {
    if (ownersStatus == ipc::OK) *out = registry;
    return ownersStatus;
}

ipc::status_t FakeObserver::watch(const std::string& name) {
    // ipcd's limit of single-name watches on one connection.
    constexpr size_t MAX_WATCHES_PER_CONNECTION = 64;
    // Empty names are not counted. The 65th non-empty name gets -ENOSPC, and so does every later
    // one, because the counter keeps growing.
    if (!name.empty() && ++nameWatches_ > MAX_WATCHES_PER_CONNECTION) return -ENOSPC;
    return ipc::OK;
}

// maxBytes is ignored, so oversized records reach the routine exactly as the test encoded them. A
// listed error is returned before any socket exists.
ipc::status_t FakeObserver::tap(uint64_t node, uint32_t /*maxBytes*/, int* fd) {
    const auto status = tapStatus.find(node);
    if (status != tapStatus.end() && status->second != ipc::OK) return status->second;
    int pair[2];
    // SEQPACKET keeps each encoded record a message of its own, so the reader gets them one at a
    // time with their boundaries intact.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return -errno;
    for (const auto& record : tapRecords[node]) {
        if (send(pair[1], record.data(), record.size(), 0) < 0) ADD_FAILURE() << strerror(errno);
    }
    // With the service end closed, a read after the last record returns end of stream, which ends
    // that tap in the routine.
    close(pair[1]);
    *fd = pair[0];
    return ipc::OK;
}

ipc::status_t FakeObserver::nextEvent(ipc::NameEvent* event, int /*timeoutMs*/) {
    // timeoutMs is ignored: with no notices left this returns afterEvents at once instead of
    // waiting.
    if (events.empty()) return afterEvents;
    *event = events.front();
    events.pop_front();
    if (event->kind == ipc::NameEvent::Kind::Added) {
        // at() throws when the test gave no owner for an Added name. A Removed notice erases every
        // owner that has the name.
        registry.push_back(addedOwners.at(event->name));
    } else {
        std::erase_if(registry, [&](const ipc::ServiceOwner& o) { return o.name == event->name; });
    }
    return ipc::OK;
}

bool haveTshark() {
    if (access(TSHARK, X_OK) == 0) return true;
    const char* required = getenv("IPC_REQUIRE_TSHARK");
    if (required != nullptr && std::string(required) == "1") {
        ADD_FAILURE() << "IPC_REQUIRE_TSHARK=1 but there is no " << TSHARK;
    }
    return false;
}

std::vector<uint8_t> encodeRecord(const ipc::TapRecord& record) {
    return ipc::transport::encodeTapRecord(record);
}

Outcome runCommand(FakeObserver& observer, const std::vector<std::string>& argv, bool stop,
                   Stdout stdoutKind) {
    const bool stdoutIsTerminal = stdoutKind == Stdout::Terminal;
    ipctest::TempDir dir;
    const std::string outPath = dir.file("out");
    const std::string errPath = dir.file("err");
    int terminal = -1;
    int terminalPeer = -1;
    // The pseudo-terminal is opened before the fork so that the child inherits the peer. The
    // parent closes the peer after the fork and keeps the master open until the child has exited.
    if (stdoutIsTerminal) {
        // posix_openpt, not openpty: <pty.h> brings termios macros (ECHO)
        // that clash with the support headers' names.
        terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (terminal < 0 || grantpt(terminal) != 0 || unlockpt(terminal) != 0 ||
            (terminalPeer = open(ptsname(terminal), O_RDWR | O_NOCTTY)) < 0) {
            ADD_FAILURE() << "pseudo-terminal: " << strerror(errno);
            return {};
        }
    }
    const pid_t child = fork();
    if (child == 0) {
        // A routine that hangs is killed by SIGALRM after RUN_LIMIT_SECONDS, and its outcome
        // status is then -1.
        alarm(RUN_LIMIT_SECONDS);
        int out = -1;
        if (stdoutIsTerminal) {
            out = terminalPeer;
        } else if (stdoutKind == Stdout::ClosedPipe) {
            // The read end is closed at once, so the routine writes to a pipe that has no reader.
            int ends[2];
            if (pipe(ends) == 0) {
                close(ends[0]);
                out = ends[1];
            }
        } else {
            out = open(outPath.c_str(), O_WRONLY | O_CREAT, 0600);
        }
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT, 0600);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        int stopPipe[2] = {-1, -1};
        // One byte is written before the run, so the read end, passed as the stop fd, is readable
        // from the start. Without stop the stop fd stays -1.
        if (stop && pipe(stopPipe) == 0) (void)!write(stopPipe[1], "", 1);
        std::vector<std::string> words = {"ipcctl"};
        words.insert(words.end(), argv.begin(), argv.end());
        std::vector<char*> args;
        for (std::string& word : words) args.push_back(word.data());
        args.push_back(nullptr);
        CtlContext context{observer, nullptr, stopPipe[0]};
        CtlState state;
        // argv.at(0) throws on an empty argv. The routine sees "ipcctl" as its argv[0], with the
        // command word after it.
        routineFor(argv.at(0))(context, static_cast<int>(words.size()), args.data(), 2, state);
        ipc::status_t writeError = ipc::OK;
        // _exit leaves the forked copy without running gtest's or static destructors a second
        // time.
        _exit(ipc::finishStandardOutput(state.exitStatus, CTL_EXIT_FAILURE, &writeError));
    }
    if (terminalPeer >= 0) close(terminalPeer);
    int status = 0;
    Outcome outcome;
    if (child < 0 || waitpid(child, &status, 0) != child) {
        ADD_FAILURE() << "fork or wait failed";
    } else {
        // A child ended by a signal, such as the alarm, gives status -1.
        outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (terminal >= 0) close(terminal);
    outcome.out = ipctest::readFile(outPath);
    outcome.err = ipctest::readFile(errPath);
    return outcome;
}

// The expected texts depend on these values: pid 4321, uid 1000, comm "ipcq", handle 2 and code 1.
ipc::TapRecord sampleRecord(int64_t timeNs, int64_t durationNs) {
    ipc::TapRecord record;
    record.timeNs = timeNs;
    record.durationNs = durationNs;
    record.pid = 4321;
    record.uid = 1000;
    record.comm = "ipcq";
    record.handle = 2;
    record.code = 1;
    return record;
}

ipc::ServiceOwner owner(const std::string& name, uint64_t node, uint32_t handle, pid_t pid,
                        int64_t registeredNs, bool tappable) {
    ipc::ServiceOwner o;
    o.name = name;
    o.node = node;
    o.handle = handle;
    o.pid = pid;
    o.uid = getuid();
    o.tappable = tappable;
    o.registeredNs = registeredNs;
    // Derived from node, so status shows 10 connections for node 1 and 20 for node 2.
    o.connectionsHanded = node * 10;
    return o;
}

}  // namespace ctltest

// Times print as local time; the expected texts are written in UTC.
[[maybe_unused]] static const bool utcTimes = [] {
    // Runs during static initialisation, before any test, so the parent and every forked child
    // format times in UTC.
    setenv("TZ", "UTC", 1);
    tzset();
    return true;
}();
