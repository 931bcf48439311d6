// Helpers shared by the test binaries: temp dirs, child processes, a private
// ipcd and the demo on it, polling, and counting a process's fds.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "DemoServices.h"
#include "StandInService.h"

namespace ipctest {

class RawClient;

// Paths of the programs under test.
extern const char* const kIpcdPath;
extern const char* const kIpcqPath;
extern const char* const kDemoPath;
extern const char* const kFixturePath;
extern const char* const kSourceDir;

// A fresh directory, removed with everything in it when destroyed.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// How a Child starts, beyond its argv.
struct Spawn {
    // Set (or, with an empty value, unset) on top of this process's environment.
    std::map<std::string, std::string> env{};
    // stdout and stderr go to these files, or are inherited when empty.
    std::string stdoutPath{}, stderrPath{};
    // The child keeps no fd but 0, 1, 2 and passFd; else exec's rules apply.
    bool onlyStdio = false;
    // Handed over as fd 3, as socket activation does; -1 for none.
    int passFd = -1;
    // A variable set to the child's own pid (LISTEN_PID), when not empty.
    std::string ownPidVariable{};
};

// A started child process (stdin from /dev/null); killed (SIGKILL) and
// reaped when destroyed unless stop() or wait() reaped it first.
class Child {
  public:
    Child() = default;
    Child(const std::vector<std::string>& argv, const Spawn& how);
    Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
          const std::string& stdoutPath = "", const std::string& stderrPath = "");
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    ~Child();

    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0; }
    // Sends the signal and waits; returns the wait status.
    int stop(int signal = 15);
    // Waits up to the timeout; returns the wait status, or -1 on timeout.
    int wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Waits up to the timeout; the exit code, or -1 on timeout or a signal.
    int exitCode(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  private:
    pid_t pid_ = -1;
};

// Runs a program to completion with a time limit, capturing its output.
struct RunResult {
    std::string out;
    std::string err;
    int exitStatus = -1;  // -1 when it was killed or timed out
    bool timedOut = false;
};
RunResult run(const std::vector<std::string>& argv,
              const std::map<std::string, std::string>& env = {},
              std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Polls until condition holds; false when the time runs out first.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Polls until a Unix socket at path accepts connections; false on timeout.
bool waitForSocket(const std::string& path,
                   std::chrono::milliseconds timeout = std::chrono::seconds(5));

// A private ipcd on a socket in its own temp dir. Logs go to log().
class Daemon {
  public:
    explicit Daemon(const std::vector<std::string>& extraArgs = {});
    // Kills the daemon with SIGKILL, and starts it again on the same socket.
    void kill();
    void start();
    const std::string& socket() const { return socket_; }
    std::string logPath() const { return dir_.file("ipcd.log"); }
    std::string log() const;
    Child& process() { return child_; }
    // The environment that points clients at this daemon.
    std::map<std::string, std::string> env() const { return {{"IPCD_SOCKET", socket_}}; }

  private:
    TempDir dir_;
    std::string socket_;
    std::vector<std::string> extraArgs_;
    Child child_;
};

// A raw connection the daemon answers (null when none comes in time),
// retried while the start-up probe of Daemon may still hold a place.
std::unique_ptr<RawClient> servedClient(const Daemon& daemon);

// Runs the fixture service with the given arguments against a daemon and
// waits until the daemon lists every name it registers.
Child startFixture(const Daemon& daemon, const std::vector<std::string>& args,
                   const std::vector<std::string>& expectNames);

// The names ipcd-demo registers, in the order it registers them.
inline const std::vector<std::string> kDemoNames = [] {
    std::vector<std::string> names;
    for (const demo::Service& service : demo::SERVICES) names.emplace_back(service.name);
    return names;
}();

// Runs ipcd-demo against a daemon, stderr to stderrPath (inherited when
// empty), and waits until the daemon lists every demo name.
Child startDemo(const Daemon& daemon, const std::string& stderrPath = "");

// Polls until `ipcq check NAME` style lookups see the name (or not).
bool waitForName(const Daemon& daemon, const std::string& name, bool present,
                 std::chrono::milliseconds timeout = std::chrono::seconds(5));

std::string readFile(const std::string& path);
// ipcd's log text without the time that starts each line outside the journal
// ("2026-12-08T18:04:29.123Z "); a line without one must not be there.
std::string withoutLogTimes(const std::string& log);

}  // namespace ipctest
