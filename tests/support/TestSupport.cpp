/*
 * Starts, watches and reaps the processes the tests use. spawn builds argv and environment before
 * fork so the child only makes async-signal-safe calls before execve. Child owns one pid and kills
 * and reaps it unless it was waited for, while run captures stdout and stderr within a deadline.
 * Daemon runs ipcd on a socket in its own TempDir and waits until it accepts connections, and
 * startFixture and startDemo wait until their names are registered. eventually, polling every 2
 * ms, underlies waitForSocket, waitForName and servedClient.
 */
#include "TestSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "RawClient.h"

namespace ipctest {

const char* const kIpcdPath = IPCD_PATH;
const char* const kIpcqPath = IPCQ_PATH;
const char* const kDemoPath = IPCD_DEMO_PATH;
const char* const kFixturePath = FIXTURE_PATH;
const char* const kSourceDir = SOURCE_DIR;

using Clock = std::chrono::steady_clock;

TempDir::TempDir() {
    // mkdtemp rewrites the X's in place, so the pattern must be a writable array; throwing keeps
    // path_ from being set to a failed pattern.
    char pattern[] = "/tmp/ipctest-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // Errors are swallowed: a destructor must not throw.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

namespace {

// Where Spawn::passFd goes.
constexpr int kPassedFd = 3;

// Pointers into the strings stay valid while text is neither freed nor resized; the trailing
// nullptr ends the list for execve.
std::vector<char*> pointersTo(std::vector<std::string>& text) {
    std::vector<char*> pointers;
    for (std::string& entry : text) pointers.push_back(entry.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Writes the decimal digits of value and a NUL into buffer; async-signal-safe.
void formatPid(pid_t value, char* buffer) {
    char digits[16];
    int count = 0;
    // do-while writes "0" for zero; 4213 is gathered as 3,1,2,4 and copied back reversed.
    do {
        digits[count++] = char('0' + value % 10);
        value /= 10;
    } while (value > 0);
    while (count > 0) *buffer++ = digits[--count];
    *buffer = '\0';
}

// Everything the child needs is made before fork: between fork and exec a
// process with threads may only make async-signal-safe calls.
pid_t spawn(std::vector<std::string> argv, const Spawn& how, int outFd, int errFd) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        std::string text = *entry;
        std::string key = text.substr(0, text.find('='));
        // Keys that how.env sets, and the own-pid variable, are dropped here and added back below.
        if (!how.env.count(key) && key != how.ownPidVariable) environment.push_back(text);
    }
    for (const auto& [key, value] : how.env) {
        // An empty value leaves the key out altogether, as Daemon does with NOTIFY_SOCKET.
        if (!value.empty()) environment.push_back(key + "=" + value);
    }
    // Room for the digits, written in the child.
    const size_t pidAt = how.ownPidVariable.size() + 1;
    if (!how.ownPidVariable.empty()) {
        environment.push_back(how.ownPidVariable + "=" + std::string(16, '\0'));
    }
    std::vector<char*> args = pointersTo(argv);
    std::vector<char*> envp = pointersTo(environment);
    // That entry is last before the nullptr; the child writes its pid into its copy of this
    // buffer.
    char* ownPid = how.ownPidVariable.empty() ? nullptr : envp[envp.size() - 2] + pidAt;
    int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_t pid = fork();
    if (pid == 0) {
        if (devNull >= 0) dup2(devNull, 0);
        if (outFd >= 0) dup2(outFd, 1);
        if (errFd >= 0) dup2(errFd, 2);
        if (how.passFd >= 0) {
            // dup2 onto itself would leave close-on-exec set.
            if (how.passFd == kPassedFd) {
                // Only clearing the flag removes close-on-exec when passFd already is 3.
                fcntl(kPassedFd, F_SETFD, 0);
            } else {
                dup2(how.passFd, kPassedFd);
            }
        }
        // Closes everything above stderr, or above 3 when an fd is passed.
        if (how.onlyStdio) close_range(how.passFd >= 0 ? kPassedFd + 1 : 3, ~0U, 0);
        if (ownPid) formatPid(getpid(), ownPid);
        execve(args[0], args.data(), envp.data());
        // 127 when execve fails; _exit skips the parent's copied exit handlers.
        _exit(127);
    }
    if (devNull >= 0) close(devNull);
    if (pid < 0) throw std::runtime_error("fork failed");
    return pid;
}

int openOutput(const std::string& path) {
    if (path.empty()) return -1;
    return open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}

// waitpid with a deadline; -1 on timeout.
int waitWithTimeout(pid_t pid, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    int status = 0;
    while (true) {
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) return status;
        // A pid that is no child, or already reaped, reads as -1 like a timeout.
        if (done < 0) return -1;
        if (Clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const std::string& stdoutPath, const std::string& stderrPath)
    : Child(argv, Spawn{.env = env, .stdoutPath = stdoutPath, .stderrPath = stderrPath}) {}

Child::Child(const std::vector<std::string>& argv, const Spawn& how) {
    int outFd = openOutput(how.stdoutPath);
    int errFd = openOutput(how.stderrPath);
    pid_ = spawn(argv, how, outFd, errFd);
    // The child holds its own dup2 copies; an empty path leaves the stream inherited.
    if (outFd >= 0) close(outFd);
    if (errFd >= 0) close(errFd);
}

Child::Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        // The child held now is killed and reaped before the other's pid is taken.
        if (running()) stop(SIGKILL);
        pid_ = std::exchange(other.pid_, -1);
    }
    return *this;
}

Child::~Child() {
    if (running()) stop(SIGKILL);
}

int Child::stop(int signal) {
    if (!running()) return -1;
    kill(pid_, signal);
    int status = 0;
    // Blocks until reaped; clearing pid_ keeps the destructor from signalling again.
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
}

int Child::exitCode(std::chrono::milliseconds timeout) {
    int status = wait(timeout);
    // -1 on timeout, when not running, or when ended by a signal.
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int Child::wait(std::chrono::milliseconds timeout) {
    if (!running()) return -1;
    int status = waitWithTimeout(pid_, timeout);
    // After a timeout pid_ stays, so the destructor still kills the child.
    if (status != -1) pid_ = -1;
    return status;
}

RunResult run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
              std::chrono::milliseconds timeout) {
    int outPipe[2], errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) || pipe2(errPipe, O_CLOEXEC)) throw std::runtime_error("pipe");
    pid_t pid = spawn(argv, Spawn{.env = env}, outPipe[1], errPipe[1]);
    // Closing the parent's write ends lets read return 0 once the child and its heirs close
    // theirs.
    close(outPipe[1]);
    close(errPipe[1]);

    RunResult result;
    auto deadline = Clock::now() + timeout;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    int open = 2;
    while (open > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            break;
        }
        // poll waits only the ms left; EINTR just loops again.
        if (poll(fds, 2, int(left.count())) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            // POLLHUP is read too, so a closed pipe yields 0 and is counted closed.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buffer[4096];
            ssize_t got = read(fds[i].fd, buffer, sizeof(buffer));
            if (got > 0) {
                (i == 0 ? result.out : result.err).append(buffer, size_t(got));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (auto& p : fds) {
        if (p.fd >= 0) close(p.fd);
    }
    if (result.timedOut) kill(pid, SIGKILL);
    // After a timeout the killed child gets 5 s to be reaped; otherwise the whole timeout applies
    // again.
    int status = waitWithTimeout(pid, result.timedOut ? std::chrono::seconds(5) : timeout);
    if (status == -1) {
        kill(pid, SIGKILL);
        // A blocking waitpid, so no zombie is left.
        waitpid(pid, &status, 0);
        result.timedOut = true;
    }
    // exitStatus keeps its default when timed out or killed by a signal.
    if (!result.timedOut && WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
    return result;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    // The condition is checked at least once, even with a zero timeout.
    while (!condition()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

bool waitForSocket(const std::string& path, std::chrono::milliseconds timeout) {
    // A fresh connection each try; it succeeds once ipcd accepts.
    return eventually([&] { return RawClient(path).connected(); }, timeout);
}

Daemon::Daemon(const std::vector<std::string>& extraArgs)
    : socket_(dir_.file("ipcd.sock")), extraArgs_(extraArgs) {
    start();
}

void Daemon::kill() {
    child_.stop(SIGKILL);
}

void Daemon::start() {
    std::vector<std::string> argv = {kIpcdPath, "--socket", socket_};
    argv.insert(argv.end(), extraArgs_.begin(), extraArgs_.end());
    child_ = Child(argv, {{"NOTIFY_SOCKET", ""}}, "", logPath());
    // The log is put in the error so a failed start explains itself.
    if (!waitForSocket(socket_)) throw std::runtime_error("ipcd did not start: " + log());
}

std::string Daemon::log() const {
    return readFile(logPath());
}

namespace {

Child startRegistering(const Daemon& daemon, const std::vector<std::string>& argv,
                       const std::vector<std::string>& expectNames, const std::string& stderrPath) {
    Child child(argv, daemon.env(), "", stderrPath);
    for (const auto& name : expectNames) {
        // On a throw the local Child's destructor kills the process.
        if (!waitForName(daemon, name, true)) {
            throw std::runtime_error(argv[0] + " did not register " + name);
        }
    }
    return child;
}

}  // namespace

Child startFixture(const Daemon& daemon, const std::vector<std::string>& args,
                   const std::vector<std::string>& expectNames) {
    std::vector<std::string> argv = {kFixturePath};
    argv.insert(argv.end(), args.begin(), args.end());
    return startRegistering(daemon, argv, expectNames, "");
}

std::unique_ptr<RawClient> servedClient(const Daemon& daemon) {
    std::unique_ptr<RawClient> client;
    bool served = eventually([&] {
        client = std::make_unique<RawClient>(daemon.socket());
        // -ENOENT for a name never registered shows the daemon answers look-ups; nullptr if it
        // never does within the timeout.
        return client->lookup("x") == -ENOENT;
    });
    return served ? std::move(client) : nullptr;
}

Child startDemo(const Daemon& daemon, const std::string& stderrPath) {
    return startRegistering(daemon, {kDemoPath}, kDemoNames, stderrPath);
}

bool waitForName(const Daemon& daemon, const std::string& name, bool present,
                 std::chrono::milliseconds timeout) {
    return eventually(
        [&] {
            RawClient client(daemon.socket());
            // A failed connection counts as absent, so waiting for absence also ends once the
            // daemon is gone.
            return (client.connected() && client.lookup(name) == ipc::OK) == present;
        },
        timeout);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

std::string withoutLogTimes(const std::string& log) {
    // match_continuous anchors the stamp at the line's start: a millisecond UTC time and a space.
    static const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z )");
    std::string text;
    size_t start = 0;
    while (start < log.size()) {
        size_t end = log.find('\n', start);
        // A last line without a newline is kept whole.
        end = end == std::string::npos ? log.size() : end + 1;
        std::string line = log.substr(start, end - start);
        std::smatch found;
        text += std::regex_search(line, found, stamp, std::regex_constants::match_continuous)
                    ? line.substr(found.length())
                    : "(no time) " + line;
        start = end;
    }
    return text;
}

}  // namespace ipctest
