// Helpers for the transport tests: forked service processes on the platform
// library, a pipe for reporting between processes, and a fixture with a
// private ipcd.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Errors.h"
#include "IBinder.h"
#include "LocalBinder.h"
#include "Parcel.h"
#include "ServiceManager.h"
#include "StandInService.h"
#include "TestSupport.h"

namespace ipctest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
// The platform's names every transport test uses.
using ipc::IBinder;
using ipc::OK;
using ipc::Parcel;
using ipc::sp;
using ipc::status_t;
using ipc::String16;

int64_t elapsedMs(Clock::time_point since);

// A pipe carrying int64 values, both ends close-on-exec.
class Pipe {
  public:
    Pipe();
    ~Pipe();
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    void send(int64_t value) const;
    // False when nothing arrived in time.
    bool receive(int64_t* value, std::chrono::milliseconds timeout = 10s) const;
    int writeFd() const { return fds_[1]; }

  private:
    int fds_[2];
};

// Runs body in a forked child that exits with its result. The child is
// killed (SIGKILL) and reaped when this is destroyed, unless it was waited for.
class Forked {
  public:
    Forked() = default;
    explicit Forked(const std::function<int()>& body);
    Forked(Forked&& other) noexcept;
    Forked& operator=(Forked&& other) noexcept;
    ~Forked();
    pid_t pid() const { return pid_; }
    // The exit code, or -1 when it did not exit normally in time.
    int wait(std::chrono::milliseconds timeout = 10s);
    void kill();

  private:
    pid_t pid_ = -1;
};

// Forks a process that registers the service makeService returns under every
// name and serves it. prepare, when given, runs first in the child and gets
// the fd of the pipe that reports success, to keep open; its failure is
// reported. Returns once all names are registered; throws otherwise.
Forked serveInChild(const std::vector<std::string>& names,
                    const std::function<ipc::sp<ipc::IBinder>()>& makeService,
                    const std::function<ipc::status_t(int readyFd)>& prepare = {});

// Forks a process that registers one StandInService under every name, then
// serves until killed; it dies with this process and keeps none of its fds.
// notify, when given, receives the SLEEP, DIE and HOLD reports; uid, when
// given, is the uid the process switches to first (needs root). Returns
// once all names are registered; throws otherwise.
Forked startService(const std::vector<std::string>& names,
                    const std::string& descriptor = STANDIN_DESCRIPTOR,
                    const Pipe* notify = nullptr, uid_t uid = uid_t(-1));

// The status body returns in a forked child running as uid (-1: as is;
// another needs root): -EACCES when the child could not switch,
// -ETIMEDOUT when it gave nothing.
ipc::status_t statusAsUid(uid_t uid, const std::function<ipc::status_t()>& body);

// The status a registration gets in a forked child running as uid (-1: as is).
ipc::status_t registerInChild(const std::string& name, uid_t uid = uid_t(-1));

// Each test gets a private ipcd, found through IPCD_SOCKET; the platform's
// process-wide state is reset around it.
class PlatformTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    // Points the library at another daemon socket (and a fresh timeout).
    void usePath(const std::string& socketPath);
    ipc::sp<ipc::ServiceManager> manager();
    ipc::sp<ipc::IBinder> lookup(const std::string& name);

    std::unique_ptr<Daemon> daemon_;
};

// Builders and readers of the parcels used in the tests.
std::vector<uint8_t> bytesOf(const ipc::Parcel& parcel);

}  // namespace ipctest
