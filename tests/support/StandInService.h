// The well-behaved stand-in service of every test that needs one: forked by
// the tests (startService) or run as ipc-fixture-service. The transaction
// code picks what it does, unless it was made to do one thing for every code.
// Also what it and the tests read of a process: the clock and the open fds.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "Errors.h"
#include "LocalBinder.h"
#include "Parcel.h"

namespace ipctest {

enum StandInCode : uint32_t {
    ECHO = 1,            // the reply is the data parcel's bytes
    SLEEP = 2,           // int32 ms: reports the time on the notify fd, sleeps, replies the ms
    WHO = 3,             // int32 pid, int32 uid of currentCaller(), then the data parcel's bytes
    BIG_REPLY = 4,       // writes int32s until the reply overflows
    DIE = 5,             // reports the time on the notify fd, then SIGKILLs its process
    FD_CHECK = 6,        // int32 open fds, int32 fds opened since start without FD_CLOEXEC
    RELAY = 7,           // s16 name, int32 value: replies what ECHO of the value at name replies
    COUNT = 8,           // int32: ECHO transactions handled so far
    HOLD = 9,            // reports the time on the notify fd, then never answers
    ECHO_CODE = 10,      // the code as a host-order u32, then the data parcel's bytes
    PARTIAL_WORDS = 11,  // 6 bytes that are no whole items
    FAIL = 12,           // answers with the status it was made with, no reply
};
constexpr const char* STANDIN_DESCRIPTOR = "test.IService";

class StandInService : public ipc::LocalBinder {
  public:
    struct Options {
        int notifyFd = -1;                   // where SLEEP, DIE and HOLD report, -1 for nowhere
        uint32_t everyCode = 0;              // the code every transaction is handled as; 0: its own
        ipc::status_t failStatus = ipc::OK;  // what FAIL answers
        std::string countPath{};  // rewritten with the ECHO count after each ECHO, when set
    };
    StandInService(const std::string& descriptor, Options options);

  protected:
    ipc::status_t onTransaction(uint32_t code, const ipc::Parcel& data, ipc::Parcel* reply,
                                uint32_t flags) override;

  private:
    void notify(int64_t value) const;
    void recordEcho();

    const Options options_;
    const std::vector<int> baseline_;
    std::atomic<uint64_t> echoes_{0};
    std::mutex countFileMutex_;
};

// CLOCK_MONOTONIC in milliseconds: comparable between processes.
int64_t monotonicMs();
// The open fds of a process (0: this one), from /proc/PID/fd, without the
// one used to read that list; -1 or none when it cannot be read.
int openFdCount(pid_t pid = 0);
std::vector<int> openFds(pid_t pid = 0);
// The fds a service process holds for one live service connection: its
// socket, and the caller's pidfd where the kernel gives one.
int fdsPerServiceConnection();

}  // namespace ipctest
