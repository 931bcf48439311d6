// Raw clients that send a real service what no library would, hold its
// connections or flood it: the service drops the bad peer and keeps serving
// the others, at little cost.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <thread>
#include <tuple>

#include "ConnectionTable.h"
#include "RawClient.h"
#include "ReliabilitySupport.h"
#include "Session.h"

namespace ipctest {
namespace {

using namespace ipc::wire;

// A stand-in service process, and a raw daemon connection that looked it up.
struct Probe {
    Forked process;
    RawClient daemon;
    uint64_t node = 0;
    uint32_t handle = 0;
    bool found = false;
};

class HostileServiceClients : public HostilePeerTest {
  protected:
    Probe startProbe() {
        Probe probe{startService({"probe"}), RawClient(daemon_->socket())};
        probe.found = probe.daemon.lookup("probe", &probe.node, &probe.handle) == OK;
        return probe;
    }
};

TEST_F(HostileServiceClients, AServiceDropsBadClientsAndServesTheOthers) {
    auto [probe, daemon, node, handle, found] = startProbe();
    ASSERT_TRUE(found);
    sp<IBinder> service = lookup("probe");
    ASSERT_TRUE(service != nullptr);

    auto transact = [&](uint32_t size, uint16_t kind, const std::string& payload) {
        Header header;
        header.kind = kind;
        header.serial = 1;
        header.arg = ECHO;
        std::vector<uint8_t> bytes = frameBytes(header, {payload.begin(), payload.end()});
        header.size = size;
        encodeHeader(header, bytes.data());
        return bytes;
    };
    const std::string head(8, '\0');  // handle 0, flags 0
    struct Abuse {
        const char* what;
        std::vector<uint8_t> bytes;
        bool withFd;
    };
    std::vector<Abuse> abuses = {
        {"garbage", std::vector<uint8_t>(64, 0x5A), false},
        {"length 0x7FFFFFFF", transact(0x7FFFFFFF, TRANSACT, head), false},
        {"negative length", transact(0x80000000, TRANSACT, head), false},
        {"over the limit", transact(uint32_t(MAX_TRANSACT_PAYLOAD + 1), TRANSACT, head), false},
        {"no handle", transact(4, TRANSACT, "abcd"), false},
        {"a reply sent to the service", transact(8, TRANSACT_REPLY, head), false},
        {"a daemon request", transact(5, LOOKUP, "probe"), false},
        {"an fd attached", transact(8, TRANSACT, head), true},
    };
    const pid_t pid = probe.pid();
    std::mt19937_64 random(5);
    Parcel warm, warmReply;
    writeNonce(warm, random);
    ASSERT_EQ(OK, service->sendTransaction(ECHO, warm, &warmReply));
    const int fdsBaseline = openFdCount(pid);
    const int threadsBaseline = threadCount(pid);

    const size_t rounds = scaled("IPC_REL_BAD_CLIENTS", 5000, 10'000);
    for (size_t round = 0; round < rounds; ++round) {
        const Abuse& abuse = abuses[round % abuses.size()];
        SCOPED_TRACE(abuse.what);
        RawClient connection = RawClient::toService(daemon, node);
        int passed = abuse.withFd ? eventfd(0, EFD_CLOEXEC) : -1;
        const bool sent = connection.sendBytes(
            abuse.bytes, abuse.withFd ? std::vector{passed} : std::vector<int>{});
        if (passed >= 0) close(passed);
        ASSERT_TRUE(sent);
        ASSERT_TRUE(connection.closedByPeer()) << "round " << round;
        if (round % 16 == 0) {
            Parcel data, reply;
            writeNonce(data, random);
            ASSERT_EQ(OK, service->sendTransaction(ECHO, data, &reply));
            ASSERT_EQ(bytesOf(data), bytesOf(reply));
        }
    }
    // An unknown handle is an answer, not a fault: the connection stays.
    RawClient connection = RawClient::toService(daemon, node);
    EXPECT_EQ(-ENOENT, connection.transactUnknownHandle());

    // Each dropped client took its thread and its fds with it.
    const int open = fdsPerServiceConnection();
    EXPECT_TRUE(eventually([&] { return openFdCount(pid) == fdsBaseline + open; }))
        << openFdCount(pid) << " fds, " << fdsBaseline << " + " << open << " before";
    EXPECT_TRUE(eventually([&] { return threadCount(pid) == threadsBaseline + 1; }))
        << threadCount(pid) << " threads, " << threadsBaseline << " + 1 before";
    figure("service.bad-clients", std::to_string(rounds) + " dropped; fds " +
                                      std::to_string(fdsBaseline) + ", threads " +
                                      std::to_string(threadsBaseline) + " before and after");
}

TEST_F(HostileServiceClients, StalledClientsCannotLockOthersOut) {
    auto [probe, daemon, node, handle, found] = startProbe();
    ASSERT_TRUE(found);
    // A long-lived client whose connection is idle, older than any other.
    sp<IBinder> service = lookup("probe");
    ASSERT_TRUE(service != nullptr);
    Parcel data, reply;
    data.writeInt32(1);
    ASSERT_EQ(OK, service->sendTransaction(ECHO, data, &reply));
    // As many connections as a service process serves, each holding half a
    // TRANSACT and never finishing it. The last displaces the idle client.
    std::vector<RawClient> stalled;
    for (size_t i = 0; i < ipc::transport::MAX_SERVICE_CONNECTIONS; ++i) {
        stalled.push_back(RawClient::toService(daemon, node));
        ASSERT_TRUE(stalled.back().sendBytes({20, 0, 0, 0, TRANSACT, 0}));
    }
    // A newcomer is served, displacing the oldest stalled one. Connections
    // are taken in the order made, so every stalled one is in by then.
    RawClient late = RawClient::toService(daemon, node);
    EXPECT_EQ(-ENOENT, late.transactUnknownHandle());
    EXPECT_TRUE(stalled[0].closedByPeer());
    // The idle client's next call is refused on its displaced connection and
    // goes out again on a new one, displacing the next stalled one.
    EXPECT_EQ(OK, service->sendTransaction(ECHO, data, &reply));
    EXPECT_TRUE(stalled[1].closedByPeer());
}

TEST_F(HostileServiceClients, AFrameLeftUnfinishedIsDroppedAfterTheTimeout) {
    setenv("IPCD_TIMEOUT_MS", std::to_string(SHORT_TIMEOUT_MS).c_str(), 1);
    auto [probe, daemon, node, handle, found] = startProbe();
    unsetenv("IPCD_TIMEOUT_MS");
    ASSERT_TRUE(found);
    RawClient idle = RawClient::toService(daemon, node);
    RawClient half = RawClient::toService(daemon, node);
    auto started = Clock::now();
    ASSERT_TRUE(half.sendBytes({20, 0, 0, 0, TRANSACT, 0}));
    EXPECT_TRUE(half.closedByPeer(std::chrono::milliseconds(SHORT_TIMEOUT_MS + 1000)));
    EXPECT_GE(elapsedMs(started), SHORT_TIMEOUT_MS - 10);
    // Waiting between frames is no fault.
    EXPECT_FALSE(idle.closedByPeer(std::chrono::milliseconds(SHORT_TIMEOUT_MS)));
}

// Context switches of a process's threads other than its main one (which
// serves the daemon connection and ticks) and the sanitizer's, from
// /proc/PID/task.
long workerSwitches(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    const std::set<pid_t> tool = sanitizerThreads(pid);
    long total = 0;
    DIR* dir = opendir(tasks.c_str());
    if (!dir) return -1;
    while (dirent* entry = readdir(dir)) {
        const pid_t tid = atoi(entry->d_name);
        if (entry->d_name[0] == '.' || tid == pid || tool.count(tid)) continue;
        std::ifstream status(tasks + "/" + entry->d_name + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.find("ctxt_switches:") != std::string::npos) {
                total += atol(line.c_str() + line.find(':') + 1);
            }
        }
    }
    closedir(dir);
    return total;
}

TEST_F(HostileServiceClients, WhatAClientSetsOnTheSharedSocketChangesNothing) {
    unsetenv("IPCD_TIMEOUT_MS");
    auto [probe, daemon, node, handle, found] = startProbe();
    ASSERT_TRUE(found);
    auto option = [](int name, const void* value, socklen_t size) {
        return [=](int fd) { setsockopt(fd, SOL_SOCKET, name, value, size); };
    };
    static const timeval tiny{0, 1};
    static const int lowWater = 1 << 20;
    struct Row {
        const char* what;
        std::function<void(int)> tamper;
        bool halfClose;
    };
    const Row rows[] = {
        {"O_NONBLOCK", [](int fd) { fcntl(fd, F_SETFL, O_NONBLOCK); }, false},
        {"SO_RCVTIMEO 1 us", option(SO_RCVTIMEO, &tiny, sizeof(tiny)), false},
        {"SO_SNDTIMEO 1 us", option(SO_SNDTIMEO, &tiny, sizeof(tiny)), false},
        {"SO_RCVLOWAT 1 MiB", option(SO_RCVLOWAT, &lowWater, sizeof(lowWater)), false},
        {"half-closed after the request", {}, true},
    };
    // Bigger than a socket's buffer, so both sides have to wait for the other.
    const std::vector<uint8_t> parcel(300 * 1024, 'e');
    const std::vector<uint8_t> request = transactFrame(0, ECHO, handle, parcel);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        RawClient connection = RawClient::toService(daemon, node, row.tamper);
        ASSERT_TRUE(connection.sendBytes(request));
        if (row.halfClose) shutdown(connection.fd(), SHUT_WR);
        std::vector<uint8_t> echoed;
        EXPECT_EQ(OK, connection.transactReply(&echoed));
        EXPECT_TRUE(echoed == parcel);
    }
}

TEST_F(HostileServiceClients, AnIdleConnectionArmsNoTimer) {
    auto [probe, daemon, node, handle, found] = startProbe();
    ASSERT_TRUE(found);
    RawClient idle = RawClient::toService(daemon, node);
    // A frame finished just before its deadline left its receive timeout
    // armed on the socket, waking the idle thread every few milliseconds.
    const std::vector<uint8_t> frame = transactFrame(0, ECHO, 0, {});
    ASSERT_TRUE(idle.sendBytes({frame.begin(), frame.begin() + 10}));
    std::this_thread::sleep_for(std::chrono::milliseconds(SHORT_TIMEOUT_MS - 40));
    ASSERT_TRUE(idle.sendBytes({frame.begin() + 10, frame.end()}));
    ASSERT_EQ(-ENOENT, idle.transactReply());
    // The buffers kept from the transaction are freed once, then nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(ipc::transport::KEEP_BUFFERS_MS + 200));
    const long before = workerSwitches(probe.pid());
    std::this_thread::sleep_for(2s);
    EXPECT_LE(workerSwitches(probe.pid()) - before, 2);
}

// Every connection that had made a call kept a thread waiting for its next
// one: 256 such clients held 256 threads for as long as they liked.
TEST_F(HostileServiceClients, ConnectionsWaitingForTheirNextCallHoldFewThreads) {
    auto [probe, daemon, node, handle, found] = startProbe();
    ASSERT_TRUE(found);
    const pid_t pid = probe.pid();
    const int before = threadCount(pid);
    constexpr size_t KEPT = ipc::transport::MAX_THREADS_WAITING_FOR_A_REQUEST;
    std::vector<RawClient> clients;
    for (size_t i = 0; i < 3 * KEPT; ++i) {
        clients.push_back(RawClient::toService(daemon, node));
        ASSERT_EQ(-ENOENT, clients.back().transactUnknownHandle());
    }
    // The watcher and the few kept waiting; the others' threads exit.
    EXPECT_TRUE(eventually([&] { return threadCount(pid) <= before + 1 + int(KEPT); }))
        << threadCount(pid) << " threads, " << before << " before";
    // Whoever waits where, each is served when it calls again.
    for (auto& client : clients) EXPECT_EQ(-ENOENT, client.transactUnknownHandle());
}

// One hostile client's end of a service connection, non-blocking, with what
// it still means to send.
struct HostileEnd {
    int fd = -1;
    std::vector<uint8_t> out;
    size_t sent = 0;
};

enum class Abuse {
    NeverRead,  // asks for a big reply and never reads it
    ReadOneByteASecond,
    ZeroSendTimeout,  // as NeverRead, having set SO_SNDTIMEO 0 on a copy of the service's end
    HalfRequest,      // stops halfway through a request
    Silent,           // connects and sends nothing
    NonBlocking,      // sets O_NONBLOCK on the service's end and sends nothing
    ConnectFlood,     // CONNECTs whose client ends are closed at once
};

// The frames each kind of client sends: a request for a big echo, half a
// request, or nothing.
std::vector<uint8_t> hostileRequest(Abuse abuse, uint32_t handle) {
    constexpr size_t BIG_ECHO = 512 * 1024;
    std::vector<uint8_t> bytes = transactFrame(
        1, ECHO, handle, std::vector<uint8_t>(abuse == Abuse::HalfRequest ? 1016 : BIG_ECHO, 'x'));
    switch (abuse) {
        case Abuse::NeverRead:
        case Abuse::ReadOneByteASecond:
        case Abuse::ZeroSendTimeout:
            return bytes;
        case Abuse::HalfRequest:
            bytes.resize(bytes.size() / 2);
            return bytes;
        default:
            return {};
    }
}

HostileEnd openHostile(RawClient& daemon, uint64_t node, Abuse abuse,
                       const std::vector<uint8_t>& request) {
    int ends[2];
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends));
    // Flags and options live on the socket both sides share: the client's
    // copy of the service's end changes what the service sees.
    if (abuse != Abuse::NonBlocking) fcntl(ends[1], F_SETFL, 0);
    if (abuse == Abuse::ZeroSendTimeout) {
        timeval never{0, 0};
        setsockopt(ends[1], SOL_SOCKET, SO_SNDTIMEO, &never, sizeof(never));
    }
    EXPECT_TRUE(daemon.send(CONNECT, 0, encodeNode(node), ends[1]));
    close(ends[1]);
    HostileEnd end{ends[0], request, 0};
    if (abuse == Abuse::ConnectFlood) {
        close(end.fd);
        end.fd = -1;
    }
    return end;
}

// Sends what each end can take now; an end the service closed is done.
void pump(std::vector<HostileEnd>& ends) {
    for (HostileEnd& end : ends) {
        if (end.fd < 0 || end.sent == end.out.size()) continue;
        ssize_t sent = send(end.fd, end.out.data() + end.sent, end.out.size() - end.sent,
                            MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent > 0) end.sent += size_t(sent);
        if (sent < 0 && errno != EAGAIN) end.sent = end.out.size();
    }
}

// A well-behaved client making a call every 20 ms, timing each one; call
// tells whether it was answered right.
class LegitimateCaller {
  public:
    explicit LegitimateCaller(std::function<bool()> call)
        : thread_([this, call] {
              while (!stop_) {
                  auto started = Clock::now();
                  bool answered = call();
                  slowest_ = std::max(slowest_, elapsedMs(started));
                  ++calls_;
                  if (!answered) ++failures_;
                  std::this_thread::sleep_for(20ms);
              }
          }) {}
    // Echoes on the connection the library keeps to service.
    explicit LegitimateCaller(sp<IBinder> service)
        : LegitimateCaller([service] {
              Parcel data, reply;
              data.writeInt32(7);
              return service->sendTransaction(ECHO, data, &reply) == OK &&
                     bytesOf(data) == bytesOf(reply);
          }) {}
    // Stops; returns the calls made, those not answered right, the slowest.
    std::tuple<int, int, int64_t> stop() {
        stop_ = true;
        thread_.join();
        return {calls_, failures_, slowest_};
    }

  private:
    std::atomic<bool> stop_{false};
    int calls_ = 0, failures_ = 0;
    int64_t slowest_ = 0;
    std::thread thread_;
};

// What a process uses over a window, waited out here: CPU-seconds per
// second and the most threads it had.
struct Usage {
    double cpuPerSecond = 0;
    int peakThreads = 0;
};
Usage usageOver(pid_t pid, std::chrono::milliseconds window) {
    Usage usage;
    const auto started = Clock::now();
    const int64_t before = cpuTimeMs(pid);
    while (Clock::now() - started < window) {
        usage.peakThreads = std::max(usage.peakThreads, threadCount(pid));
        std::this_thread::sleep_for(10ms);
    }
    usage.cpuPerSecond = double(cpuTimeMs(pid) - before) / double(elapsedMs(started));
    return usage;
}

TEST_F(HostileServiceClients, HostileClientsCannotTakeAServiceFromOthers) {
    // The service keeps the default timeouts: the attacks must fail by the
    // service's policies, not by waiting out a short timeout.
    unsetenv("IPCD_TIMEOUT_MS");
    auto [probe, daemon, node, handle, found] = startProbe();
    setenv("IPCD_TIMEOUT_MS", "1000", 1);
    usePath(daemon_->socket());
    ASSERT_TRUE(found);
    sp<IBinder> service = lookup("probe");
    ASSERT_TRUE(service != nullptr);
    const pid_t pid = probe.pid();

    // What the legitimate client alone costs the service, per second.
    const auto window = std::chrono::milliseconds(1000 * scaled("IPC_REL_ATTACK_SECONDS", 2, 20));
    LegitimateCaller quiet(service);
    std::this_thread::sleep_for(500ms);  // the service's threads are warm
    const int fdsBaseline = openFdCount(pid);
    const long rssBaseline = rssKiB(pid);
    const double legitimateCpu = usageOver(pid, window).cpuPerSecond;
    quiet.stop();
    // The main thread, the one watching idle connections, and the one
    // waiting on the legitimate client's kept connection.
    ASSERT_TRUE(eventually([&] { return threadCount(pid) <= 3; }, 10s));
    const int threadsBaseline = threadCount(pid);

    struct Row {
        const char* what;
        Abuse abuse;
        size_t clients;
    };
    const Row rows[] = {
        {"300 clients that never read 512 KiB replies", Abuse::NeverRead, 300},
        {"300 that read one byte a second", Abuse::ReadOneByteASecond, 300},
        {"300 that set SO_SNDTIMEO 0 on a kept copy", Abuse::ZeroSendTimeout, 300},
        {"300 that stop halfway through a request", Abuse::HalfRequest, 300},
        {"300 that connect and send nothing", Abuse::Silent, 300},
        {"128 non-blocking ends", Abuse::NonBlocking, 128},
        {"CONNECT flood, client ends closed at once", Abuse::ConnectFlood, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::vector<uint8_t> request = hostileRequest(row.abuse, handle);
        LegitimateCaller caller(service);
        long peakRss = rssBaseline;
        std::vector<HostileEnd> ends;
        for (size_t i = 0; i < row.clients; ++i) {
            ends.push_back(openHostile(daemon, node, row.abuse, request));
            pump(ends);
        }
        // The CPU the attack costs while it holds, once its clients are in:
        // serving the requests they sent is work like any other.
        const int64_t cpuStart = cpuTimeMs(pid);
        auto started = Clock::now();
        auto lastByte = started;
        size_t floods = 0;
        while (Clock::now() - started < window) {
            if (row.abuse == Abuse::ConnectFlood) {
                openHostile(daemon, node, row.abuse, request);
                ++floods;
                continue;
            }
            pump(ends);
            if (row.abuse == Abuse::ReadOneByteASecond && Clock::now() - lastByte >= 1s) {
                lastByte = Clock::now();
                for (HostileEnd& end : ends) {
                    char byte;
                    (void)recv(end.fd, &byte, 1, MSG_DONTWAIT);
                }
            }
            peakRss = std::max(peakRss, rssKiB(pid));
            std::this_thread::sleep_for(10ms);
        }
        const double attackSeconds = double(elapsedMs(started)) / 1000.0;
        const double usedCpu = double(cpuTimeMs(pid) - cpuStart) / 1000.0 / attackSeconds;
        auto [calls, failures, slowest] = caller.stop();
        for (HostileEnd& end : ends) close(end.fd);

        EXPECT_GT(calls, 0);
        EXPECT_EQ(0, failures);
        EXPECT_LT(slowest, 1000);
        // AddressSanitizer makes every instruction dearer.
        EXPECT_LE(usedCpu - legitimateCpu, sanitized() ? 0.5 : 0.2)
            << usedCpu << " CPU-s/s under attack";
        EXPECT_TRUE(eventually([&] { return threadCount(pid) == threadsBaseline; }, 10s))
            << threadCount(pid) << " threads, " << threadsBaseline << " before";
        EXPECT_TRUE(eventually([&] { return openFdCount(pid) == fdsBaseline; }, 10s))
            << openFdCount(pid) << " fds, " << fdsBaseline << " before";
        // Waited for only where memory is bounded at all (not under a sanitizer
        // that keeps what it gets).
        long rssAfter = rssKiB(pid);
        if (allowedGrowthKiB(8192) >= 0) {
            eventually([&] { return (rssAfter = rssKiB(pid)) - rssBaseline < 8192; }, 5s);
        }
        expectBoundedGrowth(rssBaseline, rssAfter, 8192, row.what);
        char cpu[32];
        snprintf(cpu, sizeof(cpu), "%.3f", usedCpu - legitimateCpu);
        figure(std::string("service.attack ") + row.what,
               std::to_string(calls) + " calls, slowest " + std::to_string(slowest) +
                   " ms; extra CPU " + cpu + " s/s; peak RSS " + std::to_string(peakRss / 1024) +
                   " MiB (" + std::to_string(rssBaseline / 1024) + " before, " +
                   std::to_string(rssAfter / 1024) + " after)" +
                   (floods ? "; " + std::to_string(floods) + " connects" : ""));
    }
}

// A client sent CONNECTs as fast as it could and left each connection idle
// or half-closed: the service spent a whole CPU and 390 threads on them,
// each newcomer waking a thread and probing all 256 others. Callers of
// another uid and of the flooder's own are answered all the same.
TEST_F(HostileServiceClients, AnIdleConnectFloodCostsTheServiceLittleCpuAndNoThreads) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to switch uids";
    unsetenv("IPCD_TIMEOUT_MS");
    auto [probe, daemon, node, handle, found] = startProbe();
    setenv("IPCD_TIMEOUT_MS", "1000", 1);
    usePath(daemon_->socket());
    ASSERT_TRUE(found);
    const std::string dir = daemon_->socket().substr(0, daemon_->socket().rfind('/'));
    ASSERT_EQ(chmod(dir.c_str(), 0711), 0);
    sp<IBinder> service = lookup("probe");
    ASSERT_TRUE(service != nullptr);
    const pid_t pid = probe.pid();
    const auto window = std::chrono::milliseconds(1000 * scaled("IPC_REL_ATTACK_SECONDS", 3, 15));
    // A caller that opens a new connection for each call, timed from its
    // CONNECT to the reply.
    auto freshCall = [&daemon = daemon, node = node] {
        RawClient connection = RawClient::toService(daemon, node);
        return connection.transactUnknownHandle() == -ENOENT;
    };

    struct Flooder {
        const char* what;
        uid_t uid;
    };
    for (const Flooder& flooder : {Flooder{"another uid", 60001}, Flooder{"the callers' uid", 0}}) {
        SCOPED_TRACE(flooder.what);
        LegitimateCaller kept(service);
        LegitimateCaller fresh(freshCall);
        std::this_thread::sleep_for(500ms);
        const Usage quiet = usageOver(pid, window);

        Pipe sent;
        Forked flood([&, node = node]() -> int {
            if (flooder.uid != 0 && (setgroups(0, nullptr) != 0 || setgid(flooder.uid) != 0 ||
                                     setuid(flooder.uid) != 0)) {
                return 1;
            }
            RawClient own(daemon_->socket());
            constexpr size_t KEPT = 400;  // within the flooder's own fd limit
            std::deque<int> ends;
            int64_t count = 0;
            for (auto until = Clock::now() + window; Clock::now() < until; ++count) {
                int pair[2];
                if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 2;
                bool passed = own.send(CONNECT, 0, encodeNode(node), pair[1]);
                close(pair[1]);
                if (!passed) return 3;
                if (count % 2) shutdown(pair[0], SHUT_WR);
                ends.push_back(pair[0]);
                if (ends.size() > KEPT) {
                    close(ends.front());
                    ends.pop_front();
                }
            }
            sent.send(count);
            return 0;
        });
        const Usage flooded = usageOver(pid, window);
        int64_t connects = 0;
        ASSERT_TRUE(sent.receive(&connects));
        ASSERT_EQ(0, flood.wait());
        auto [keptCalls, keptFailures, keptSlowest] = kept.stop();
        auto [freshCalls, freshFailures, freshSlowest] = fresh.stop();

        EXPECT_GT(freshCalls, 0);
        EXPECT_EQ(0, keptFailures);
        EXPECT_EQ(0, freshFailures) << "of " << freshCalls << " calls on new connections";
        EXPECT_LT(std::max(keptSlowest, freshSlowest), 1000);
        const double extraCpu = flooded.cpuPerSecond - quiet.cpuPerSecond;
        EXPECT_LE(extraCpu, sanitized() ? 0.5 : 0.2) << flooded.cpuPerSecond << " CPU-s/s";
        // Idle and half-closed connections hold no thread.
        EXPECT_LE(flooded.peakThreads, quiet.peakThreads + 2) << quiet.peakThreads << " before";
        char cpu[32];
        snprintf(cpu, sizeof(cpu), "%.3f", extraCpu);
        figure(std::string("service.idle-connect-flood from ") + flooder.what,
               std::to_string(connects) + " connects in " + std::to_string(window.count()) +
                   " ms; extra CPU " + cpu + " s/s; threads " + std::to_string(quiet.peakThreads) +
                   " before, at most " + std::to_string(flooded.peakThreads) +
                   " during; kept connection: " + std::to_string(keptCalls) + " calls, slowest " +
                   std::to_string(keptSlowest) + " ms; new ones: " + std::to_string(freshCalls) +
                   ", slowest " + std::to_string(freshSlowest) + " ms");
    }
}

}  // namespace
}  // namespace ipctest
