// ipcd-run: runs one command against a private ipcd (and, with --demo, the
// demo services) on a socket in a new temp dir, then stops them, removes the
// dir and exits with the command's status. Manual: docs/ipcd-run.1.
#include <fcntl.h>
#include <ftw.h>
#include <getopt.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "DemoServices.h"
#include "ServiceManager.h"
#include "SocketPath.h"
#include "String16.h"
#include "TextOutput.h"
#include "UniqueFd.h"

extern char** environ;

namespace {

constexpr char USAGE[] =
    "Usage: ipcd-run [--demo] [--log FILE] [--] COMMAND [ARG]...\n"
    "Runs COMMAND with IPCD_SOCKET set to a private ipcd on a socket in a new temp\n"
    "dir (and the demo services too with --demo), then stops them, removes the dir\n"
    "and exits with COMMAND's status.\n"
    "  --demo      also start ipcd-demo and wait until its services are registered\n"
    "  --log FILE  append the daemons' log lines to FILE (by default they are\n"
    "              shown only when a daemon fails)\n"
    "  -h, --help  print this text and exit\n"
    "  --version   print the version and exit\n";

// The runner's own failures, numbered as env(1) and timeout(1) do.
constexpr int EXIT_RUNNER_FAILED = 125;
constexpr int EXIT_CANNOT_EXECUTE = 126;
constexpr int EXIT_NOT_FOUND = 127;
// A command killed by signal N ends the runner with 128 + N, as in a shell.
constexpr int EXIT_SIGNAL_BASE = 128;

// How long the daemons may take to come up, and to stop before they are killed.
constexpr int START_TIMEOUT_MS = 10'000;
constexpr int STOP_TIMEOUT_MS = 5'000;
// Pause between look-ups while the demo services register.
constexpr int DEMO_POLL_MS = 20;
using ipc::wire::MAX_SOCKET_PATH;
// At most this much of a daemon's log is copied to stderr when it fails.
constexpr size_t MAX_LOG_SHOWN = 64 * 1024;

using Clock = std::chrono::steady_clock;

void fail(const std::string& message) {
    fprintf(stderr, "ipcd-run: %s\n", message.c_str());
}

struct Options {
    bool demo = false;
    std::string logPath;  // empty: a log file in the temp dir
    char** command = nullptr;
    bool help = false;
    bool version = false;
};

// Returns "" or a one-line message. Options end at "--" or at the first word
// that is not one ('+': no reordering), so the command's own options stay
// its own.
std::string parseOptions(int argc, char** argv, Options* options) {
    enum { DEMO = 1000, LOG, VERSION };
    static const option LONG_OPTIONS[] = {
        {"demo", no_argument, nullptr, DEMO},
        {"log", required_argument, nullptr, LOG},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, VERSION},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    int option;
    while ((option = getopt_long(argc, argv, "+:h", LONG_OPTIONS, nullptr)) != -1) {
        switch (option) {
            case DEMO:
                options->demo = true;
                break;
            case 'h':
                options->help = true;
                return "";
            case VERSION:
                options->version = true;
                return "";
            case LOG:
                options->logPath = optarg;
                if (options->logPath.empty()) return "--log needs a file name";
                break;
            case ':':
                return "--log needs a file name";
            default: {
                std::string name =
                    optopt != 0 ? std::string("-") + char(optopt) : std::string(argv[optind - 1]);
                return "unknown option " + name + " (ipcd-run --help shows the usage)";
            }
        }
    }
    if (optind >= argc) return "no command given (ipcd-run --help shows the usage)";
    options->command = argv + optind;
    return "";
}

bool isExecutableFile(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           access(path.c_str(), X_OK) == 0;
}

// A daemon program: beside this one (as installed); in this build tree when
// this is the ipcd-run that the build made (so `build/tools/ipcd-run` runs
// its own build's daemons, never another build's); else on PATH. Empty when
// not found.
std::string findProgram(const char* name, const char* builtPath) {
    char self[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (length > 0) {
        std::string selfPath(self, size_t(length));
        std::string dir = selfPath.substr(0, selfPath.rfind('/') + 1);
        if (isExecutableFile(dir + name)) return dir + name;
        if (selfPath == IPCD_RUN_BUILT_PATH && isExecutableFile(builtPath)) return builtPath;
    }
    const char* path = getenv("PATH");
    std::string dirs = path && *path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        if (dir.empty()) dir = ".";
        if (isExecutableFile(dir + "/" + name)) return dir + "/" + name;
        start = end + 1;
    }
    return "";
}

// A child process the runner started and must reap.
struct Process {
    const char* name = "";
    pid_t pid = -1;
    int status = 0;
    bool exited = false;
};

struct SpawnSetup {
    bool daemon = false;  // own process group, log as output, dies with us
    int logFd = -1;
    pid_t parent = 0;
    const sigset_t* mask = nullptr;  // restored in the child
    char* const* envp = nullptr;     // with a path; the command uses environ and PATH
};

// Starts file with argv. Returns the pid, or -1 with *error the errno of the
// failed fork or exec (reported through a close-on-exec pipe, so a command
// that is not found is told apart from one that ran and failed).
pid_t spawn(const char* file, char* const argv[], const SpawnSetup& setup, int* error) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) < 0) {
        *error = errno;
        return -1;
    }
    ipc::UniqueFd reportIn(ends[0]);
    ipc::UniqueFd reportOut(ends[1]);
    pid_t pid = fork();
    if (pid < 0) {
        *error = errno;
        return -1;
    }
    if (pid == 0) {
        // Nothing that allocates between fork and exec.
        reportIn.reset();
        if (setup.daemon) {
            // Out of the terminal's reach: only the runner stops the daemons,
            // after the command, even if the runner is killed.
            setpgid(0, 0);
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != setup.parent) _exit(EXIT_RUNNER_FAILED);
            int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (devNull >= 0) dup2(devNull, STDIN_FILENO);
            dup2(setup.logFd, STDOUT_FILENO);
            dup2(setup.logFd, STDERR_FILENO);
        }
        sigprocmask(SIG_SETMASK, setup.mask, nullptr);
        if (setup.envp) {
            execve(file, argv, setup.envp);
        } else {
            execvp(file, argv);
        }
        int failure = errno;
        ssize_t ignored = write(reportOut.get(), &failure, sizeof(failure));
        (void)ignored;
        _exit(failure == ENOENT ? EXIT_NOT_FOUND : EXIT_CANNOT_EXECUTE);
    }
    // Our copy of the write end closed, the read sees end of file at exec.
    reportOut.reset();
    int failure = 0;
    ssize_t got;
    do {
        got = read(reportIn.get(), &failure, sizeof(failure));
    } while (got < 0 && errno == EINTR);
    reportIn.reset();
    if (got == sizeof(failure)) {
        waitpid(pid, nullptr, 0);
        *error = failure;
        return -1;
    }
    return pid;
}

// "exit status N" or "killed by signal N".
std::string describeStatus(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

int removeEntry(const char* path, const struct stat*, int, FTW*) {
    remove(path);
    return 0;
}

class Session {
  public:
    Session(const Options& options, sigset_t originalMask)
        : options_(options), originalMask_(originalMask) {
        daemon_.name = "ipcd";
        demo_.name = "ipcd-demo";
        command_.name = options.command[0];
    }
    ~Session() {
        if (!dir_.empty()) nftw(dir_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Everything up to the running command; the exit status otherwise.
    int run(ipc::UniqueFd signalFd, const std::string& ipcd, const std::string& demo) {
        signalFd_ = std::move(signalFd);
        int status = setUp();
        if (status == 0) status = startDaemon(ipcd);
        if (status == 0 && options_.demo) status = startDemo(demo);
        if (status == 0) status = runCommand();
        stop(demo_);
        stop(daemon_);
        return status;
    }

  private:
    int setUp() {
        const char* tmp = getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/ipcd-run.XXXXXX";
        if (!mkdtemp(pattern.data())) {
            fail("cannot create a temp dir in " + pattern.substr(0, pattern.rfind('/')) + ": " +
                 strerror(errno));
            return EXIT_RUNNER_FAILED;
        }
        dir_ = pattern;
        socketPath_ = dir_ + "/ipcd.sock";
        if (socketPath_.size() > MAX_SOCKET_PATH) {
            fail("socket path too long (at most " + std::to_string(MAX_SOCKET_PATH) +
                 " bytes): " + socketPath_ + "; set TMPDIR to a shorter dir");
            return EXIT_RUNNER_FAILED;
        }

        logPath_ = options_.logPath.empty() ? dir_ + "/daemons.log" : options_.logPath;
        logFd_.reset(open(logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
        if (!logFd_) {
            fail("cannot open " + logPath_ + ": " + strerror(errno));
            return EXIT_RUNNER_FAILED;
        }

        notifyPath_ = dir_ + "/notify";
        notifyFd_.reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (!notifyFd_ || notifyPath_.size() > MAX_SOCKET_PATH) {
            fail("cannot create the readiness socket");
            return EXIT_RUNNER_FAILED;
        }
        memcpy(addr.sun_path, notifyPath_.data(), notifyPath_.size());
        if (bind(notifyFd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) < 0) {
            fail("cannot bind " + notifyPath_ + ": " + strerror(errno));
            return EXIT_RUNNER_FAILED;
        }
        // Everything started from here on finds the private daemon.
        setenv("IPCD_SOCKET", socketPath_.c_str(), 1);
        return 0;
    }

    // Starts ipcd and waits for its READY=1, as a service manager would.
    int startDaemon(const std::string& program) {
        std::vector<std::string> env;
        for (char** entry = environ; *entry; ++entry) {
            if (strncmp(*entry, "NOTIFY_SOCKET=", 14) != 0) env.emplace_back(*entry);
        }
        env.push_back("NOTIFY_SOCKET=" + notifyPath_);
        std::vector<char*> envp;
        envp.reserve(env.size() + 1);
        for (auto& entry : env) envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::string socketOption = "--socket";
        std::vector<char*> argv = {const_cast<char*>(program.c_str()), socketOption.data(),
                                   socketPath_.data(), nullptr};
        if (int status = startProcess(daemon_, program, argv.data(), envp.data()); status != 0) {
            return status;
        }

        const auto deadline = Clock::now() + std::chrono::milliseconds(START_TIMEOUT_MS);
        while (true) {
            int left = remainingMs(deadline);
            if (left == 0) {
                fail("ipcd was not ready within " + std::to_string(START_TIMEOUT_MS / 1000) + " s");
                showLog();
                return EXIT_RUNNER_FAILED;
            }
            pollfd fds[2] = {{notifyFd_.get(), POLLIN, 0}, {signalFd_.get(), POLLIN, 0}};
            if (poll(fds, 2, left) < 0 && errno != EINTR) {
                fail(std::string("poll: ") + strerror(errno));
                return EXIT_RUNNER_FAILED;
            }
            if (fds[1].revents & POLLIN) {
                if (int status = handleSignalsBeforeCommand(); status != 0) return status;
            }
            if (fds[0].revents & POLLIN) {
                char message[256];
                ssize_t got = recv(notifyFd_.get(), message, sizeof(message) - 1, 0);
                if (got > 0) {
                    message[got] = '\0';
                    if (strstr(message, "READY=1")) break;
                }
            }
        }
        notifyFd_.reset();
        unlink(notifyPath_.c_str());
        return 0;
    }

    int startDemo(const std::string& program) {
        std::vector<char*> argv = {const_cast<char*>(program.c_str()), nullptr};
        if (int status = startProcess(demo_, program, argv.data(), environ); status != 0) {
            return status;
        }
        ipc::sp<ipc::ServiceManager> serviceManager = ipc::defaultServiceManager();
        const auto deadline = Clock::now() + std::chrono::milliseconds(START_TIMEOUT_MS);
        size_t found = 0;
        // ipcd-demo is up once every one of its names is registered.
        while (found < std::size(demo::SERVICES)) {
            if (serviceManager != nullptr && serviceManager->lookupService(ipc::String16(
                                                 demo::SERVICES[found].name)) != nullptr) {
                ++found;
                continue;
            }
            int left = remainingMs(deadline);
            if (left == 0) {
                fail("the demo services were not registered within " +
                     std::to_string(START_TIMEOUT_MS / 1000) + " s");
                showLog();
                return EXIT_RUNNER_FAILED;
            }
            pollfd fds[1] = {{signalFd_.get(), POLLIN, 0}};
            if (poll(fds, 1, std::min(left, DEMO_POLL_MS)) > 0) {
                if (int status = handleSignalsBeforeCommand(); status != 0) return status;
            }
            if (serviceManager == nullptr) serviceManager = ipc::defaultServiceManager();
        }
        return 0;
    }

    int startProcess(Process& process, const std::string& program, char* const argv[],
                     char* const envp[]) {
        SpawnSetup setup;
        setup.daemon = true;
        setup.logFd = logFd_.get();
        setup.parent = getpid();
        setup.mask = &originalMask_;
        setup.envp = envp;
        int error = 0;
        process.pid = spawn(program.c_str(), argv, setup, &error);
        if (process.pid < 0) {
            fail("cannot run " + program + ": " + strerror(error));
            return EXIT_RUNNER_FAILED;
        }
        return 0;
    }

    // Reaps whatever exited. Before the command runs, a daemon that exits or
    // a stop signal ends the session: 0 to go on, else the exit status.
    int handleSignalsBeforeCommand() {
        signalfd_siginfo info;
        while (read(signalFd_.get(), &info, sizeof(info)) == sizeof(info)) {
            if (info.ssi_signo != SIGCHLD) return EXIT_SIGNAL_BASE + int(info.ssi_signo);
        }
        reap();
        for (Process* process : {&daemon_, &demo_}) {
            if (process->exited) {
                fail(std::string(process->name) + " exited before it was ready (" +
                     describeStatus(process->status) + ")");
                showLog();
                return EXIT_RUNNER_FAILED;
            }
        }
        return 0;
    }

    int runCommand() {
        SpawnSetup setup;
        setup.mask = &originalMask_;
        int error = 0;
        command_.pid = spawn(options_.command[0], options_.command, setup, &error);
        if (command_.pid < 0) {
            fail(std::string("cannot run ") + options_.command[0] + ": " + strerror(error));
            return error == ENOENT ? EXIT_NOT_FOUND : EXIT_CANNOT_EXECUTE;
        }

        bool reported = false;
        while (!command_.exited) {
            signalfd_siginfo info;
            ssize_t got = read(signalFd_.get(), &info, sizeof(info));
            if (got != sizeof(info)) {
                if (got < 0 && errno == EAGAIN) {
                    pollfd fds[1] = {{signalFd_.get(), POLLIN, 0}};
                    poll(fds, 1, -1);
                } else if (got < 0 && errno != EINTR) {
                    // Cannot watch signals any more: just wait for the command.
                    waitpid(command_.pid, &command_.status, 0);
                    command_.exited = true;
                }
                continue;
            }
            if (info.ssi_signo == SIGCHLD) {
                reap();
                if (!reported && (daemon_.exited || demo_.exited)) {
                    reported = true;
                    Process& gone = daemon_.exited ? daemon_ : demo_;
                    fail(std::string(gone.name) + " exited while the command ran (" +
                         describeStatus(gone.status) + ")");
                    showLog();
                }
            } else if (info.ssi_code != SI_KERNEL) {
                // Sent to the runner by a process: pass it on. A terminal's
                // Ctrl-C (SI_KERNEL) has reached the command already.
                kill(command_.pid, int(info.ssi_signo));
            }
        }
        if (WIFSIGNALED(command_.status)) return EXIT_SIGNAL_BASE + WTERMSIG(command_.status);
        return WIFEXITED(command_.status) ? WEXITSTATUS(command_.status) : EXIT_RUNNER_FAILED;
    }

    void reap() {
        int status = 0;
        pid_t pid;
        while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
            for (Process* process : {&daemon_, &demo_, &command_}) {
                if (process->pid == pid && !process->exited) {
                    process->exited = true;
                    process->status = status;
                }
            }
        }
    }

    // SIGTERM, then SIGKILL after STOP_TIMEOUT_MS. A daemon that does not
    // stop cleanly is reported; the exit status stays the command's.
    void stop(Process& process) {
        if (process.pid < 0 || process.exited) return;
        kill(process.pid, SIGTERM);
        const auto deadline = Clock::now() + std::chrono::milliseconds(STOP_TIMEOUT_MS);
        while (!process.exited) {
            reap();
            if (process.exited) break;
            int left = remainingMs(deadline);
            if (left == 0) {
                fail(std::string(process.name) + " did not stop within " +
                     std::to_string(STOP_TIMEOUT_MS / 1000) + " s; killed");
                kill(process.pid, SIGKILL);
                waitpid(process.pid, &process.status, 0);
                process.exited = true;
                return;
            }
            // Stop signals that come now change nothing: everything is stopping.
            pollfd fds[1] = {{signalFd_.get(), POLLIN, 0}};
            if (poll(fds, 1, left) > 0) {
                signalfd_siginfo info;
                while (read(signalFd_.get(), &info, sizeof(info)) == sizeof(info)) {
                }
            }
        }
        if (!WIFEXITED(process.status) || WEXITSTATUS(process.status) != 0) {
            fail(std::string(process.name) + " did not stop cleanly (" +
                 describeStatus(process.status) + ")");
            showLog();
        }
    }

    // Copies the daemons' log to stderr, unless the user keeps it in a file.
    void showLog() {
        if (!options_.logPath.empty()) {
            fail("the daemons' log is in " + logPath_);
            return;
        }
        ipc::UniqueFd fd(open(logPath_.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) return;
        std::string text(MAX_LOG_SHOWN, '\0');
        ssize_t got = read(fd.get(), text.data(), text.size());
        if (got > 0) fwrite(text.data(), 1, size_t(got), stderr);
    }

    static int remainingMs(Clock::time_point deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        return left.count() > 0 ? int(left.count()) : 0;
    }

    const Options& options_;
    sigset_t originalMask_;
    ipc::UniqueFd signalFd_;
    ipc::UniqueFd notifyFd_;
    ipc::UniqueFd logFd_;
    std::string dir_;
    std::string socketPath_;
    std::string notifyPath_;
    std::string logPath_;
    Process daemon_;
    Process demo_;
    Process command_;
};

// The exit status, once standard output is written out; a failed write is a
// failure of ipcd-run itself.
int finishOutput(int exitStatus) {
    ipc::status_t writeError = ipc::OK;
    const int status = ipc::finishStandardOutput(exitStatus, EXIT_RUNNER_FAILED, &writeError);
    if (writeError != ipc::OK) fail(std::string("write error: ") + strerror(-writeError));
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    // Before any fd is opened: one that took the number of a closed standard
    // descriptor would receive the runner's messages.
    ipc::reserveStandardDescriptors();
    Options options;
    std::string error = parseOptions(argc, argv, &options);
    if (options.help) {
        ipc::aout << USAGE;
        return finishOutput(0);
    }
    if (options.version) {
        ipc::aout << "ipcd-run " IPC_VERSION << ipc::endl;
        return finishOutput(0);
    }
    if (!error.empty()) {
        fail(error);
        return EXIT_RUNNER_FAILED;
    }
    std::string ipcd = findProgram("ipcd", IPCD_BUILT_PATH);
    if (ipcd.empty()) {
        fail("cannot find ipcd beside ipcd-run or on PATH");
        return EXIT_RUNNER_FAILED;
    }
    std::string demo;
    if (options.demo) {
        demo = findProgram("ipcd-demo", IPCD_DEMO_BUILT_PATH);
        if (demo.empty()) {
            fail("cannot find ipcd-demo beside ipcd-run or on PATH");
            return EXIT_RUNNER_FAILED;
        }
    }

    // Blocked for the whole run and read through a signalfd, so none is lost
    // between the checks; the children get the original mask back.
    sigset_t watched, originalMask;
    sigemptyset(&watched);
    for (int signal : {SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&watched, signal);
    sigprocmask(SIG_BLOCK, &watched, &originalMask);
    ipc::UniqueFd signalFd(signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!signalFd) {
        fail(std::string("signalfd: ") + strerror(errno));
        return EXIT_RUNNER_FAILED;
    }
    Session session(options, originalMask);
    return session.run(std::move(signalFd), ipcd, demo);
}
