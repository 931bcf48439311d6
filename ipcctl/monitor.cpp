// monitor and capture: tap every service process whose names are wanted,
// now and as they register, and print (or capture) each transaction.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Args.h"
#include "Errors.h"
#include "Format.h"
#include "Pcapng.h"
#include "TapRecord.h"
#include "TextOutput.h"
#include "ctl.h"

using ipc::aerr;
using ipc::aout;
using ipc::endl;
using ipc::ServiceOwner;

namespace {

// Of each parcel, what monitor prints unless --size says otherwise; capture
// keeps as much as a tap gives.
constexpr uint32_t DEFAULT_MONITOR_BYTES = 256;
// Records read from one tap before the others get their turn.
constexpr int MAX_RECORDS_PER_WAKE = 64;
// Rounds of reading when stopped: more than a tap's send buffer holds of
// the smallest records, so a service that keeps sending cannot hold it up.
constexpr int MAX_DRAIN_ROUNDS = 256;

enum class Output { Text, Json, Pcapng };

class Monitor {
  public:
    Monitor(CtlContext& context, const char* command, Output output, uint32_t maxBytes,
            const std::vector<std::string>& names, CtlState& state)
        : context_(context),
          command_(command),
          output_(output),
          maxBytes_(maxBytes),
          wanted_(names.begin(), names.end()),
          state_(state) {}
    ~Monitor() {
        for (const auto& [node, tap] : taps_) close(tap.fd);
    }
    Monitor(const Monitor&) = delete;
    Monitor& operator=(const Monitor&) = delete;

    void run() {
        const ipc::status_t watched = context_.observer.watch(std::string());
        if (watched != ipc::OK)
            return ctl::reportFailure(command_, "cannot watch", watched, state_);
        if (!tapWanted()) return;
        if (output_ == Output::Pcapng) {
            const std::string header = ctl::pcapngHeader();
            aout.print(header.data(), header.size());
            if (!flush()) return;
        }
        while (loopOnce()) {
        }
    }

  private:
    struct Tap {
        int fd;
        pid_t pid;
    };

    // Reads the registry and taps each wanted node not tapped yet.
    bool tapWanted() {
        std::vector<ServiceOwner> owners;
        const ipc::status_t status = context_.observer.owners(&owners);
        if (status != ipc::OK) {
            ctl::reportFailure(command_, "cannot read the registry", status, state_);
            return false;
        }
        for (const ServiceOwner& owner : owners) {
            names_[{owner.node, owner.handle}] = owner.name;
            if (!wanted_.empty() && wanted_.count(owner.name) == 0) continue;
            if (taps_.count(owner.node) != 0 || refused_.count(owner.node) != 0) continue;
            if (!tap(owner)) return false;
        }
        return true;
    }

    // False only when this user may not monitor at all.
    bool tap(const ServiceOwner& owner) {
        const std::string who =
            ctl::printable(owner.name) + " (pid " + std::to_string(owner.pid) + ")";
        if (!owner.tappable) {
            note(who + ": its library takes no taps");
            refused_.insert(owner.node);
            return true;
        }
        int fd = -1;
        const ipc::status_t status = context_.observer.tap(owner.node, maxBytes_, &fd);
        if (status == -EPERM) {
            aerr << "ipcctl: " << command_
                 << ": permission denied (ask the ipcd administrator for --allow-monitor)" << endl;
            state_.exitStatus = CTL_EXIT_FAILURE;
            return false;
        }
        if (status == -ENOENT) return true;  // gone since the registry was read
        if (status != ipc::OK) {
            note(who + ": cannot tap: " + ipc::statusToString(status));
            refused_.insert(owner.node);
            return true;
        }
        taps_[owner.node] = Tap{fd, owner.pid};
        return true;
    }

    void note(const std::string& text) {
        aerr << "ipcctl: " << command_ << ": " << text.c_str() << endl;
    }

    bool flush() {
        // A closed or failing standard output ends the run; main reports it.
        return ipc::flushStandardOutput() == ipc::OK;
    }

    // Takes every notice waiting; false when the run must end.
    bool drainEvents() {
        bool changed = false;
        for (;;) {
            ipc::NameEvent event;
            const ipc::status_t status = context_.observer.nextEvent(&event, 0);
            if (status == -ETIMEDOUT) break;
            if (status != ipc::OK) {
                ctl::reportFailure(command_, "lost the daemon", status, state_);
                return false;
            }
            // A removed name keeps its entry: records of its last calls may
            // still be on the way.
            if (event.kind == ipc::NameEvent::Kind::Added) {
                names_[{event.node, event.handle}] = event.name;
                changed = true;
            }
        }
        // A new name: its owner's pid and whether it takes taps come with the
        // registry, read again.
        return !changed || tapWanted();
    }

    void emit(const ipc::TapRecord& record, uint64_t node, pid_t servicePid) {
        const auto found = names_.find({node, record.handle});
        const std::string service = found != names_.end() ? found->second : std::string();
        // A tap sees every name of its process: only the names asked for
        // print. Drops still count, since the lost records may be of them.
        const bool wanted = wanted_.empty() || wanted_.count(service) != 0;
        if (!wanted && record.dropped == 0) return;
        std::string& out = batch_;
        if (output_ == Output::Pcapng) {
            if (wanted) out += ctl::captureBlocks(record, service, ++transactions_);
            return;
        }
        if (record.dropped != 0) {
            out += output_ == Output::Json ? ctl::droppedJson(record.dropped, servicePid)
                                           : ctl::droppedLine(record.dropped, servicePid);
            out += '\n';
        }
        if (wanted) {
            out += output_ == Output::Json ? ctl::monitorJson(record, service)
                                           : ctl::monitorLine(record, service);
            out += '\n';
        }
    }

    // Reads what one tap has, a round's records with one recvmmsg, and
    // writes their lines at once: a call or two per record would cost the
    // tapped service's callers where they share a CPU. False when the tap
    // is done with.
    bool readTap(uint64_t node, const Tap& tap) {
        if (messages_.empty()) prepareBatch();
        const int got = recvmmsg(tap.fd, messages_.data(), messages_.size(), MSG_DONTWAIT, nullptr);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
        bool open = got > 0;
        for (int i = 0; i < got; ++i) {
            readAny_ = true;
            const mmsghdr& message = messages_[size_t(i)];
            // A service sends no empty message: that is the end of the tap.
            if (message.msg_len == 0) {
                open = false;
                break;
            }
            ipc::status_t status =
                (message.msg_hdr.msg_flags & MSG_TRUNC) != 0
                    ? -EPROTO
                    : ipc::decodeTapRecord(buffers_[size_t(i)].data(), message.msg_len, &record_);
            if (status != ipc::OK) {
                tapFailed(tap, ipc::statusToString(status));
                open = false;
                break;
            }
            emit(record_, node, tap.pid);
        }
        if (!batch_.empty()) {
            aout.print(batch_.data(), batch_.size());
            batch_.clear();
        }
        if (got < 0 && errno != ECONNRESET) tapFailed(tap, strerror(errno));
        // A full round: more may be waiting, so no pause before the next.
        if (open && size_t(got) == messages_.size()) behind_ = true;
        return open;
    }

    // A tap lost other than by its service closing it: the run has missed
    // transactions, so it does not end as a success.
    void tapFailed(const Tap& tap, const char* why) {
        note("pid " + std::to_string(tap.pid) + ": tap closed: " + why);
        state_.exitStatus = CTL_EXIT_FAILURE;
    }

    // Buffers for one round of records, each a byte longer than the largest
    // record this tap can send, so that a longer one shows as truncated.
    void prepareBatch() {
        const size_t size = ipc::TAP_RECORD_HEAD_SIZE + 2 * (size_t(maxBytes_) + 3) + 1;
        buffers_.assign(MAX_RECORDS_PER_WAKE, std::vector<uint8_t>(size));
        iovecs_.resize(MAX_RECORDS_PER_WAKE);
        messages_.assign(MAX_RECORDS_PER_WAKE, mmsghdr{});
        for (size_t i = 0; i < messages_.size(); ++i) {
            iovecs_[i] = {buffers_[i].data(), size};
            messages_[i].msg_hdr.msg_iov = &iovecs_[i];
            messages_[i].msg_hdr.msg_iovlen = 1;
        }
    }

    bool loopOnce() {
        if (!drainEvents()) return false;
        std::vector<pollfd> fds;
        fds.push_back({context_.observer.fd(), POLLIN, 0});
        // No events asked: a pipe whose reader has gone still reports POLLERR,
        // so a closed output ends a quiet run at once, not at its next line.
        fds.push_back({STDOUT_FILENO, 0, 0});
        if (context_.stopFd >= 0) fds.push_back({context_.stopFd, POLLIN, 0});
        std::vector<uint64_t> nodes;
        for (const auto& [node, tap] : taps_) {
            fds.push_back({tap.fd, POLLIN, 0});
            nodes.push_back(node);
        }
        const size_t firstTap = fds.size() - nodes.size();
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) return true;
            ctl::reportFailure(command_, "poll", -errno, state_);
            return false;
        }
        if (fds[1].revents & (POLLERR | POLLHUP)) return false;
        for (size_t i = 0; i < nodes.size(); ++i) {
            if (fds[firstTap + i].revents == 0) continue;
            const auto found = taps_.find(nodes[i]);
            if (readTap(found->first, found->second)) continue;
            close(found->second.fd);
            taps_.erase(found);
        }
        if (!flush()) return false;
        // What had come in is written before a stop takes effect.
        if (context_.stopFd >= 0 && fds[2].revents != 0) return drainAndStop();
        // After a batch, a moment's pause lets the next records gather: a
        // wake-up for each record would cost the tapped service's callers.
        const bool pause = readAny_ && !behind_;
        readAny_ = false;
        behind_ = false;
        if (pause) {
            fds.resize(firstTap);
            fds[0].events = 0;
            if (poll(fds.data(), fds.size(), ipc::TAP_READ_PAUSE_MS) > 0 &&
                (fds[1].revents & (POLLERR | POLLHUP))) {
                return false;
            }
            if (context_.stopFd >= 0 && fds[2].revents != 0) return drainAndStop();
        }
        return true;
    }

    // Records the services sent before the stop are written too, so that
    // a stopped monitor has shown every transaction it has not counted as
    // dropped. Bounded: a tap holds what its send buffer holds.
    bool drainAndStop() {
        for (const auto& [node, tap] : taps_) {
            for (int round = 0; round < MAX_DRAIN_ROUNDS && readTap(node, tap) && readAny_;
                 ++round) {
                readAny_ = false;
            }
        }
        flush();
        return false;
    }

    CtlContext& context_;
    const char* command_;
    const Output output_;
    const uint32_t maxBytes_;
    const std::set<std::string> wanted_;
    CtlState& state_;
    std::map<uint64_t, Tap> taps_;
    // Nodes that take no taps, so they are not asked again.
    std::set<uint64_t> refused_;
    std::map<std::pair<uint64_t, uint32_t>, std::string> names_;
    uint32_t transactions_ = 0;
    bool readAny_ = false;   // records were read since the last pause
    bool behind_ = false;    // a tap had more than one round's records
    ipc::TapRecord record_;  // reused: its buffers stay between records
    std::string batch_;      // the lines of one round, written at once
    std::vector<std::vector<uint8_t>> buffers_;
    std::vector<iovec> iovecs_;
    std::vector<mmsghdr> messages_;
};

}  // namespace

void runMonitor(CtlContext& context, int argc, char** argv, int first, CtlState& state) {
    ctl::Args args;
    args.sizeBytes = DEFAULT_MONITOR_BYTES;
    if (!ctl::parseArgs("monitor", ctl::OPTION_JSON | ctl::OPTION_SIZE, argc, argv, first, &args,
                        state)) {
        return;
    }
    Monitor(context, "monitor", args.json ? Output::Json : Output::Text, args.sizeBytes, args.words,
            state)
        .run();
}

void runCapture(CtlContext& context, int argc, char** argv, int first, CtlState& state) {
    ctl::Args args;
    args.sizeBytes = ipc::MAX_TAP_BYTES;
    if (!ctl::parseArgs("capture", ctl::OPTION_SIZE, argc, argv, first, &args, state)) return;
    if (isatty(STDOUT_FILENO)) {
        aerr << "ipcctl: capture: standard output is a terminal; redirect it to a file or a pipe"
             << endl;
        state.exitStatus = CTL_EXIT_FAILURE;
        return;
    }
    Monitor(context, "capture", Output::Pcapng, args.sizeBytes, args.words, state).run();
}
