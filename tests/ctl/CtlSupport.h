// A stand-in daemon connection for the ipcctl command routines, records
// encoded as a service sends them, and a run of a routine in a child process
// with its standard output and error caught.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Observer.h"
#include "TapRecord.h"
#include "ctl.h"

namespace ctltest {

// Registry, notices and taps as the test sets them. Runs inside the child,
// so it needs no locking and its sockets die with it.
class FakeObserver : public ipc::Observer {
  public:
    FakeObserver();
    ~FakeObserver() override;

    std::vector<ipc::ServiceOwner> registry;
    ipc::status_t ownersStatus = ipc::OK;
    // Notices handed out in order; each Added puts its owner (from
    // addedOwners, by name) into the registry, each Removed takes it out.
    std::deque<ipc::NameEvent> events;
    std::map<std::string, ipc::ServiceOwner> addedOwners;
    // When the notices run out: -ETIMEDOUT (a quiet daemon) or -EPIPE.
    ipc::status_t afterEvents = -ETIMEDOUT;
    // What tap() answers for a node, OK when not listed; on OK the records
    // listed for the node are already waiting on the new socket, which the
    // service end then closes.
    std::map<uint64_t, ipc::status_t> tapStatus;
    std::map<uint64_t, std::vector<std::vector<uint8_t>>> tapRecords;

    ipc::status_t owners(std::vector<ipc::ServiceOwner>* out) override;
    ipc::status_t watch(const std::string& name) override;
    ipc::status_t tap(uint64_t node, uint32_t maxBytes, int* fd) override;
    int fd() const override { return wake_[0]; }
    ipc::status_t nextEvent(ipc::NameEvent* event, int timeoutMs) override;

  private:
    int wake_[2] = {-1, -1};
    size_t nameWatches_ = 0;
};

constexpr const char TSHARK[] = "/usr/bin/tshark";
// Without tshark a test is skipped, unless the run says it must not be
// (IPC_REQUIRE_TSHARK=1, as CI sets it): then it fails.
bool haveTshark();

// A record's bytes as a service writes them on a tap.
std::vector<uint8_t> encodeRecord(const ipc::TapRecord& record);

struct Outcome {
    std::string out;
    std::string err;
    int status = -1;
};

// Where a run's standard output goes: a file the outcome reads back, a
// terminal, or a pipe whose reader has gone.
enum class Stdout { File, Terminal, ClosedPipe };

// A routine's run with the fake: argv is the command word and its
// arguments. In a child process, so aout, signals and fds stay the test's
// own. stop: the run's stop fd is readable from the start (monitor ends
// after what is waiting).
Outcome runCommand(FakeObserver& observer, const std::vector<std::string>& argv, bool stop = false,
                   Stdout out = Stdout::File);

ipc::TapRecord sampleRecord(int64_t timeNs, int64_t durationNs);

ipc::ServiceOwner owner(const std::string& name, uint64_t node, uint32_t handle, pid_t pid,
                        int64_t registeredNs, bool tappable = true);

}  // namespace ctltest
