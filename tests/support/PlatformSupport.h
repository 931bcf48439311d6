// Helpers for the transport tests: forked service processes (real ones on
// the platform library, and raw ones that misbehave on the wire), a pipe
// for reporting between processes, and a fixture with a private ipcd.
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
#include "TestSupport.h"

namespace platformtest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// CLOCK_MONOTONIC in milliseconds: comparable between processes.
int64_t monotonicMs();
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

// Codes of TestService.
enum TestCode : uint32_t {
    ECHO = 1,       // the reply is the data parcel's bytes
    SLEEP = 2,      // int32 ms: reports entry on the notify pipe, sleeps, replies the ms
    WHO = 3,        // replies currentCaller(): int32 pid, int32 uid
    BIG_REPLY = 4,  // writes int32s until the reply overflows
    DIE = 5,        // reports the time on the notify pipe, then SIGKILLs itself
    FD_CHECK = 6,   // int32 open fds, int32 fds opened since start without FD_CLOEXEC
    RELAY = 7,      // s16 name, int32 value: replies what ECHO of the value at name replies
};

constexpr const char* TEST_DESCRIPTOR = "test.IService";

// Forks a process that registers the service makeService returns under every
// name and serves it. prepare, when given, runs first in the child and gets
// the fd of the pipe that reports success, to keep open; its failure is
// reported. Returns once all names are registered; throws otherwise.
Forked serveInChild(const std::vector<std::string>& names,
                    const std::function<ipc::sp<ipc::IBinder>()>& makeService,
                    const std::function<ipc::status_t(int readyFd)>& prepare = {});

// Starts a process that registers one TestService under every name and
// serves it. Returns once all names are registered; throws otherwise.
// notify, when given, receives the SLEEP and DIE reports.
Forked startService(const std::vector<std::string>& names,
                    const std::string& descriptor = TEST_DESCRIPTOR, const Pipe* notify = nullptr);

// How a raw service (no platform library) answers.
enum class RawMode {
    MUTE,          // never reads nor answers
    WRONG_SERIAL,  // answers with another serial
    OVERSIZED,     // answers with a frame over the reply limit
    FD_IN_REPLY,   // answers with a reply that has an fd attached past its header
    STALLED,       // sends the header and half of a RAW_REPLY_SIZE reply, then nothing
    TRICKLE,       // echoes the first parcel in small pieces, a little apart; then mute
};
// Bytes of the replies FD_IN_REPLY and STALLED announce.
constexpr size_t RAW_REPLY_SIZE = 256 * 1024;
// Registers name (handle 1) by speaking the protocol directly.
Forked startRawService(const std::string& socketPath, const std::string& name, RawMode mode);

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

    std::unique_ptr<ipctest::Daemon> daemon_;
};

// Builders and readers of the parcels used in the tests.
std::vector<uint8_t> bytesOf(const ipc::Parcel& parcel);

}  // namespace platformtest
