// Hostile peers on service connections. A raw service that answers every
// way a reply can be wrong, against the client library and against
// `ipcq list`; and a raw client that sends a real service what no library
// would. The caller always gets an error status in bounded time and never
// a reply meant for another request; the service drops the bad peer and
// keeps serving the others.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <thread>
#include <tuple>

#include "Protocol.h"
#include "RawClient.h"
#include "ReliabilitySupport.h"
#include "Testing.h"
#include "Transport.h"

namespace reltest {
namespace {

using namespace ipc::wire;
using ipc::IBinder;
using ipc::OK;
using ipc::Parcel;
using ipc::sp;
using ipc::String16;
using platformtest::Forked;

// How the raw service answers. For the interface query the handle the name
// was registered with picks the answer, for other codes the code does.
enum RawReply : uint32_t {
    RIGHT = 1,           // echoes the parcel; the query gets "raw.IGood"
    GARBAGE = 101,       // bytes that are no frame (reserved field set)
    TRUNCATED_HELD,      // half a reply, then silence
    TRUNCATED_CLOSED,    // half a reply, then the connection closes
    BOGUS_LENGTH,        // a header announcing 2 GiB
    WRONG_SERIAL,        // the right reply under another serial
    STALE_FIRST,         // the previous request's serial first, then the right reply
    WRONG_KIND,          // a daemon REPLY instead of TRANSACT_REPLY
    WITH_FD,             // the right reply with an fd attached
    TWO_REPLIES,         // the right reply and another frame in one write
    ERROR_WITH_PAYLOAD,  // status -EINVAL, yet with bytes
    CLOSE,               // no reply: the connection closes
    TRICKLE,             // a reply dribbling in a byte every 50 ms
    MUTE,                // never answers
    SLOW,                // the right reply, SLOW_REPLY late
    OWN_TIMED_OUT,       // status -ETIMEDOUT at once: the service's own answer
    BAD_STRING,          // status 0 and a String16 whose length does not fit
    POSITIVE_STATUS,     // status 5: a service's own, not an errno
    HUGE_STATUS,         // status -100000: no errno either, passed on as well
};
constexpr const char* GOOD_DESCRIPTOR = "raw.IGood";
// The transaction timeout for these tests, and how late a fault may be seen.
constexpr int TIMEOUT_MS = 300;
constexpr int64_t PROMPT_MS = 200;
// Far past the query timeout: a service that is busy, not stopped.
constexpr auto SLOW_REPLY = 1500ms;

std::vector<uint8_t> string16Bytes(const char* text) {
    Parcel parcel;
    parcel.writeString16(String16(text));
    return std::vector<uint8_t>(parcel.data(), parcel.data() + parcel.dataSize());
}

bool writeAll(int fd, const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t sent = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        done += size_t(sent);
    }
    return true;
}

// One sendmsg of the bytes, with passFd attached when it is not -1.
bool sendWithFd(int fd, const std::vector<uint8_t>& bytes, int passFd) {
    iovec piece{const_cast<uint8_t*>(bytes.data()), bytes.size()};
    return sendPieces(fd, &piece, 1, &passFd, passFd >= 0 ? 1 : 0, MSG_NOSIGNAL) ==
           ssize_t(bytes.size());
}

std::vector<uint8_t> frameBytes(Header header, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> bytes;
    appendFrame(bytes, header, payload.data(), payload.size());
    return bytes;
}

// Answers one TRANSACT; false when the connection should close.
bool answer(int fd, const Header& request, uint32_t mode, bool query,
            const std::vector<uint8_t>& parcel) {
    Header reply;
    reply.kind = TRANSACT_REPLY;
    reply.serial = request.serial;
    const std::vector<uint8_t> right = query ? string16Bytes(GOOD_DESCRIPTOR) : parcel;
    switch (mode) {
        case RIGHT:
            return writeAll(fd, frameBytes(reply, right));
        case GARBAGE:
            return writeAll(fd, std::vector<uint8_t>(40, 0xA5));
        case TRUNCATED_HELD:
        case TRUNCATED_CLOSED: {
            std::vector<uint8_t> bytes = frameBytes(reply, std::vector<uint8_t>(100, 'T'));
            bytes.resize(HEADER_SIZE + 50);
            return writeAll(fd, bytes) && mode == TRUNCATED_HELD;
        }
        case BOGUS_LENGTH: {
            std::vector<uint8_t> bytes = frameBytes(reply, std::vector<uint8_t>(16, 'L'));
            reply.size = 0x7FFFFFFF;
            encodeHeader(reply, bytes.data());
            return writeAll(fd, bytes);
        }
        case WRONG_SERIAL:
            reply.serial = request.serial + 1;
            return writeAll(fd, frameBytes(reply, right));
        case STALE_FIRST: {
            Header stale = reply;
            stale.serial = request.serial - 1;
            std::vector<uint8_t> bytes = frameBytes(stale, {'s', 't', 'a', 'l'});
            std::vector<uint8_t> rest = frameBytes(reply, right);
            bytes.insert(bytes.end(), rest.begin(), rest.end());
            return writeAll(fd, bytes);
        }
        case WRONG_KIND:
            reply.kind = REPLY;
            return writeAll(fd, frameBytes(reply, right));
        case WITH_FD: {
            int passed = eventfd(0, EFD_CLOEXEC);
            bool sent = sendWithFd(fd, frameBytes(reply, right), passed);
            close(passed);
            return sent;
        }
        case TWO_REPLIES: {
            std::vector<uint8_t> bytes = frameBytes(reply, right);
            Header extra = reply;
            extra.serial = request.serial + 1;  // what the next request will use
            std::vector<uint8_t> more = frameBytes(extra, {'n', 'e', 'x', 't'});
            bytes.insert(bytes.end(), more.begin(), more.end());
            return writeAll(fd, bytes);
        }
        case ERROR_WITH_PAYLOAD:
            reply.arg = -EINVAL;
            return writeAll(fd, frameBytes(reply, right));
        case CLOSE:
            return false;
        case TRICKLE: {
            std::vector<uint8_t> bytes = frameBytes(reply, std::vector<uint8_t>(100, 'D'));
            for (uint8_t byte : bytes) {
                if (!writeAll(fd, {byte})) return false;
                std::this_thread::sleep_for(50ms);
            }
            return true;
        }
        case MUTE:
            return true;
        case SLOW:
            std::this_thread::sleep_for(SLOW_REPLY);
            return writeAll(fd, frameBytes(reply, right));
        case POSITIVE_STATUS:
        case HUGE_STATUS:
        case OWN_TIMED_OUT:
            reply.arg = mode == POSITIVE_STATUS ? 5 : mode == HUGE_STATUS ? -100000 : -ETIMEDOUT;
            return writeAll(fd, frameBytes(reply, right));
        case BAD_STRING: {
            std::vector<uint8_t> bytes = {0xF0, 0xFF, 0xFF, 0x7F, 'a', 0, 'b', 0};
            return writeAll(fd, frameBytes(reply, bytes));
        }
        default:
            return false;
    }
}

void serveRaw(int fd) {
    FrameReader reader(MAX_TRANSACT_PAYLOAD);
    while (true) {
        Header request;
        const uint8_t* payload;
        FrameReader::Result result = reader.next(&request, &payload);
        if (result == FrameReader::Result::NeedMore) {
            if (reader.fill(fd) > 0) continue;
            break;
        }
        if (result == FrameReader::Result::Invalid || request.kind != TRANSACT ||
            request.size < 8) {
            break;
        }
        uint32_t handle = getU32(payload);
        bool query = uint32_t(request.arg) == IBinder::INTERFACE_QUERY_CODE;
        std::vector<uint8_t> parcel(payload + 8, payload + request.size);
        if (!answer(fd, request, query ? handle : uint32_t(request.arg), query, parcel)) break;
    }
    close(fd);
}

// A service process with no platform library: registers each name with its
// handle, takes INCOMING connections and answers on each, on a thread of its
// own, as RawReply says. connections, when given, gets a 1 per connection.
Forked startRawService(const std::string& socketPath,
                       const std::vector<std::pair<std::string, uint32_t>>& names,
                       const platformtest::Pipe* connections = nullptr) {
    platformtest::Pipe ready;
    Forked child([&]() -> int {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        ipcdtest::RawClient daemon(socketPath);
        for (const auto& [name, handle] : names) {
            ipc::status_t status = daemon.registerName(name, handle);
            if (status != OK) {
                ready.send(status);
                return 1;
            }
        }
        ready.send(OK);
        while (true) {
            auto frame = daemon.read(std::chrono::hours(1));
            if (!frame) {
                if (daemon.eof()) return 0;
                continue;
            }
            if (frame->header.kind == INCOMING && frame->fd >= 0) {
                if (connections) connections->send(1);
                std::thread(serveRaw, frame->fd).detach();
            }
        }
    });
    int64_t status = -1;
    if (!ready.receive(&status) || status != OK) {
        throw std::runtime_error("raw service did not register: " + std::to_string(status));
    }
    return child;
}

// The connections a raw service reported, once no more come.
int connectionsMade(const platformtest::Pipe& connections) {
    int made = 0;
    for (int64_t one; connections.receive(&one, 500ms);) ++made;
    return made;
}

// The probe service, and a raw daemon connection that looked it up.
struct Probe {
    Forked process;
    ipcdtest::RawClient daemon;
    uint64_t node = 0;
    uint32_t handle = 0;
    bool found = false;
};

class HostileServicePeers : public platformtest::PlatformTest {
  protected:
    void SetUp() override {
        PlatformTest::SetUp();
        setenv("IPCD_TIMEOUT_MS", std::to_string(TIMEOUT_MS).c_str(), 1);
        usePath(daemon_->socket());
    }

    Probe startProbe() {
        Probe probe{startProbeService({"probe"}), ipcdtest::RawClient(daemon_->socket())};
        probe.found = probe.daemon.lookup("probe", &probe.node, &probe.handle) == OK;
        return probe;
    }
};

// Fills a parcel no other call sends.
void writeNonce(Parcel& parcel, std::mt19937_64& random) {
    uint64_t nonce = random();
    parcel.writeInt32(int32_t(nonce));
    parcel.writeInt32(int32_t(nonce >> 32));
    parcel.writeString16(String16(std::to_string(nonce).c_str()));
}

TEST_F(HostileServicePeers, EveryBrokenReplyIsAnErrorAndTheNextCallGetsItsOwn) {
    Forked raw = startRawService(daemon_->socket(), {{"raw", 1}});
    sp<IBinder> service = lookup("raw");
    ASSERT_TRUE(service != nullptr);
    std::mt19937_64 random(11);
    Parcel warm, warmReply;
    writeNonce(warm, random);
    ASSERT_EQ(OK, service->sendTransaction(RIGHT, warm, &warmReply));
    const int fdsBaseline = ipctest::openFdCount();

    struct Case {
        RawReply reply;
        ipc::status_t status;
        bool waitsForTimeout;
    };
    const Case cases[] = {
        {GARBAGE, -EPROTO, false},
        {TRUNCATED_HELD, -ETIMEDOUT, true},
        {TRUNCATED_CLOSED, -EPIPE, false},
        {BOGUS_LENGTH, -EPROTO, false},
        {WRONG_SERIAL, -EPROTO, false},
        {STALE_FIRST, -EPROTO, false},
        {WRONG_KIND, -EPROTO, false},
        {WITH_FD, -EPROTO, false},
        {TWO_REPLIES, OK, false},
        {ERROR_WITH_PAYLOAD, -EINVAL, false},
        {CLOSE, -EPIPE, false},
        {TRICKLE, -ETIMEDOUT, true},
        {MUTE, -ETIMEDOUT, true},
        {POSITIVE_STATUS, 5, false},
        {HUGE_STATUS, -100000, false},
    };
    const size_t rounds = scaled("IPC_REL_REPLIES", 200, 1000);
    int64_t slowest = 0;
    for (const Case& fault : cases) {
        SCOPED_TRACE(fault.reply);
        for (size_t round = 0; round < (fault.waitsForTimeout ? 2 : rounds); ++round) {
            Parcel data, reply;
            writeNonce(data, random);
            reply.writeInt32(99);  // must not survive a failure
            auto started = Clock::now();
            ASSERT_EQ(fault.status, service->sendTransaction(fault.reply, data, &reply));
            int64_t took = platformtest::elapsedMs(started);
            if (fault.status == OK) {
                EXPECT_EQ(platformtest::bytesOf(data), platformtest::bytesOf(reply));
            } else {
                EXPECT_EQ(0u, reply.dataSize());
            }
            if (fault.waitsForTimeout) {
                EXPECT_GE(took, TIMEOUT_MS - 10);
                EXPECT_LT(took, TIMEOUT_MS + PROMPT_MS);
            } else {
                EXPECT_LT(took, PROMPT_MS);
                slowest = std::max(slowest, took);
            }
            // The next call gets its own answer, not a leftover of this one.
            Parcel next, nextReply;
            writeNonce(next, random);
            ASSERT_EQ(OK, service->sendTransaction(RIGHT, next, &nextReply));
            ASSERT_EQ(platformtest::bytesOf(next), platformtest::bytesOf(nextReply));
        }
    }
    // Every broken connection was closed, the fd that came with a reply too.
    EXPECT_EQ(fdsBaseline, ipctest::openFdCount());
    figure("client.broken-replies", std::to_string(rounds) + " rounds of 12 prompt faults" +
                                        ", slowest " + std::to_string(slowest) + " ms");
}

// A reply longer than the reader's buffer is received straight into the
// parcel, so a frame sent behind it stayed in the socket and answered the
// next call.
TEST_F(HostileServicePeers, AFrameBehindALongReplyIsNotTheNextCallsReply) {
    Forked raw = startRawService(daemon_->socket(), {{"raw", 1}});
    sp<IBinder> service = lookup("raw");
    ASSERT_TRUE(service != nullptr);
    std::mt19937_64 random(12);
    // Sizes that one send queues whole, so the frame behind is always there.
    for (size_t bytes : {size_t(64), size_t(96 * 1024)}) {
        SCOPED_TRACE(bytes);
        Parcel data, reply;
        writeNonce(data, random);
        while (data.dataSize() < bytes) data.writeInt32(7);
        ASSERT_EQ(OK, service->sendTransaction(TWO_REPLIES, data, &reply));
        EXPECT_EQ(platformtest::bytesOf(data), platformtest::bytesOf(reply));
        Parcel next, nextReply;
        writeNonce(next, random);
        ASSERT_EQ(OK, service->sendTransaction(RIGHT, next, &nextReply));
        EXPECT_EQ(platformtest::bytesOf(next), platformtest::bytesOf(nextReply));
    }
}

TEST_F(HostileServicePeers, ThreadsSharingAConnectionNeverGetAnothersReply) {
    Forked raw = startRawService(daemon_->socket(), {{"raw", 1}});
    sp<IBinder> shared = lookup("raw");
    ASSERT_TRUE(shared != nullptr);
    const RawReply faults[] = {GARBAGE, WRONG_SERIAL, STALE_FIRST, TWO_REPLIES, CLOSE, RIGHT};
    constexpr int kThreads = 8;
    const size_t calls = scaled("IPC_REL_SHARED_CALLS", 300, 5000);
    std::atomic<int> misrouted{0}, lost{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937_64 random(100 + t);
            // Half the threads share one proxy, the others look the name up each time.
            for (size_t i = 0; i < calls; ++i) {
                sp<IBinder> service = t % 2 ? shared : lookup("raw");
                if (!service) {
                    ++lost;
                    continue;
                }
                RawReply code = faults[random() % std::size(faults)];
                Parcel data, reply;
                writeNonce(data, random);
                ipc::status_t status = service->sendTransaction(code, data, &reply);
                if (status == OK && platformtest::bytesOf(data) != platformtest::bytesOf(reply)) {
                    ++misrouted;
                }
                if ((code == RIGHT || code == TWO_REPLIES) && status != OK) ++lost;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(0, misrouted.load());
    EXPECT_EQ(0, lost.load());
}

TEST_F(HostileServicePeers, ListShowsEmptyBracketsForABrokenDescriptorAndGoesOn) {
    const std::vector<std::pair<std::string, uint32_t>> names = {
        {"bad-close", CLOSE},
        {"bad-error", ERROR_WITH_PAYLOAD},
        {"bad-garbage", GARBAGE},
        {"bad-kind", WRONG_KIND},
        {"bad-length", BOGUS_LENGTH},
        {"bad-mute", MUTE},
        {"bad-serial", WRONG_SERIAL},
        {"bad-string", BAD_STRING},
        {"bad-truncated", TRUNCATED_HELD},
        {"good-raw", RIGHT},
    };
    // The two that never answer in full live in a process of their own, so
    // that what the library makes of that process touches no other name.
    std::vector<std::pair<std::string, uint32_t>> prompt, slow;
    for (const auto& name : names) {
        (name.second == MUTE || name.second == TRUNCATED_HELD ? slow : prompt).push_back(name);
    }
    Forked raw = startRawService(daemon_->socket(), prompt);
    Forked stuck = startRawService(daemon_->socket(), slow);
    Forked probe = startProbeService({"probe"});
    std::string expected = "Found 11 services:\n";
    for (size_t i = 0; i < names.size(); ++i) {
        expected += std::to_string(i) + "\t" + names[i].first + ": [" +
                    (names[i].second == RIGHT ? GOOD_DESCRIPTOR : "") + "]\n";
    }
    expected += "10\tprobe: [rel.IProbe]\n";
    auto started = Clock::now();
    ipctest::RunResult result = ipctest::run(
        {ipctest::kIpcqPath, "list"},
        {{"IPCD_SOCKET", daemon_->socket()}, {"IPCD_TIMEOUT_MS", std::to_string(TIMEOUT_MS)}}, 10s);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(expected, result.out);
    EXPECT_EQ("", result.err);
    EXPECT_EQ(0, result.exitStatus);
    // Two services of one process never answer in full: one timeout.
    EXPECT_LT(platformtest::elapsedMs(started), TIMEOUT_MS + 1500);
}

TEST_F(HostileServicePeers, AStuckProcessCostsOneQueryTimeout) {
    // 200 names, every other one in a process stopped with SIGSTOP; the
    // query timeout is the default 1 s.
    std::vector<std::pair<std::string, uint32_t>> stuckNames;
    std::vector<std::string> probeNames;
    std::string expected = "Found 200 services:\n";
    for (int i = 0; i < 200; ++i) {
        char name[16];
        snprintf(name, sizeof(name), "n%03d", i);
        if (i % 2) {
            stuckNames.push_back({name, MUTE});
        } else {
            probeNames.push_back(name);
        }
        expected +=
            std::to_string(i) + "\t" + name + ": [" + (i % 2 ? "" : PROBE_DESCRIPTOR) + "]\n";
    }
    platformtest::Pipe connections;
    Forked stuck = startRawService(daemon_->socket(), stuckNames, &connections);
    Forked probe = startProbeService(probeNames);
    kill(stuck.pid(), SIGSTOP);
    auto started = Clock::now();
    ipctest::RunResult result =
        ipctest::run({ipctest::kIpcqPath, "list"},
                     {{"IPCD_SOCKET", daemon_->socket()}, {"IPCD_TIMEOUT_MS", "10000"}}, 30s);
    const int64_t took = platformtest::elapsedMs(started);
    EXPECT_EQ(expected, result.out);
    EXPECT_EQ(0, result.exitStatus);
    // Asked twice, whatever the load: the first query and the liveness check
    // sent while it waited; its other 99 names are not asked at all.
    kill(stuck.pid(), SIGCONT);
    EXPECT_EQ(2, connectionsMade(connections));
    EXPECT_GE(took, 1000);
    EXPECT_LT(took, sanitized() ? 3000 : 2000);
    figure("client.stuck-process",
           "200 names, 100 behind a stuck process, listed in " + std::to_string(took) + " ms");
}

// Lists one raw process hosting the names (in the listing's order) with the
// default query timeout (1 s): every RIGHT one must show its descriptor.
void expectPromptNamesListed(const std::string& socket,
                             const std::vector<std::pair<std::string, uint32_t>>& names) {
    std::string expected = "Found " + std::to_string(names.size()) + " services:\n";
    for (size_t i = 0; i < names.size(); ++i) {
        expected += std::to_string(i) + "\t" + names[i].first + ": [" +
                    (names[i].second == RIGHT ? GOOD_DESCRIPTOR : "") + "]\n";
    }
    Forked raw = startRawService(socket, names);
    ipctest::RunResult result = ipctest::run(
        {ipctest::kIpcqPath, "list"}, {{"IPCD_SOCKET", socket}, {"IPCD_TIMEOUT_MS", "10000"}}, 20s);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(expected, result.out);
    EXPECT_EQ(0, result.exitStatus);
}

TEST_F(HostileServicePeers, ASlowQueryDoesNotBlankTheOtherNamesOfItsProcess) {
    // Each slow name is followed by one that answers at once: the process
    // has half the query timeout to show that it runs.
    expectPromptNamesListed(
        daemon_->socket(),
        {{"a-slow", SLOW}, {"b-fast", RIGHT}, {"c-slow", SLOW}, {"d-fast", RIGHT}});
}

TEST_F(HostileServicePeers, AServiceAnsweringTimedOutIsNotHeldAsStuck) {
    // -ETIMEDOUT as the service's own reply is an answer, however it reads:
    // more of them than slow queries are forgiven, and none holds the process.
    expectPromptNamesListed(daemon_->socket(), {{"a-own", OWN_TIMED_OUT},
                                                {"b-own", OWN_TIMED_OUT},
                                                {"c-own", OWN_TIMED_OUT},
                                                {"d-own", OWN_TIMED_OUT},
                                                {"e-fast", RIGHT}});
}

TEST_F(HostileServicePeers, AProcessAnsweringOnlyTheLivenessCheckCannotStallAListingPerName) {
    // It closes the check's connection at once, so it runs; its names never
    // answer. After a few slow queries it is held all the same. Load can
    // only make that come sooner.
    std::vector<std::pair<std::string, uint32_t>> names;
    std::string expected = "Found 20 services:\n";
    for (int i = 0; i < 20; ++i) {
        names.push_back({"mute" + std::to_string(10 + i), MUTE});
        expected += std::to_string(i) + "\t" + names.back().first + ": []\n";
    }
    platformtest::Pipe connections;
    Forked mute = startRawService(daemon_->socket(), names, &connections);
    ipctest::RunResult result = ipctest::run(
        {ipctest::kIpcqPath, "list"},
        {{"IPCD_SOCKET", daemon_->socket()}, {"IPCD_TIMEOUT_MS", std::to_string(TIMEOUT_MS)}}, 10s);
    EXPECT_EQ(expected, result.out);
    // A query and a check for each slow query let off, and for the last:
    // far fewer than one per name.
    const int made = connectionsMade(connections);
    EXPECT_GE(made, 1);
    EXPECT_LE(made, 2 * (ipc::transport::MAX_SLOW_QUERIES_PER_PROCESS + 1));
    EXPECT_LT(made, int(names.size()) / 2);
}

// The raw client's end of a service connection to the probe service.
class ServiceConnection {
  public:
    // tamper, when given, is applied to the service's end first: what it
    // sets there the service sees too.
    ServiceConnection(ipcdtest::RawClient& daemon, uint64_t node,
                      const std::function<void(int)>& tamper = {}) {
        int ends[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        if (tamper) tamper(ends[1]);
        EXPECT_TRUE(daemon.send(CONNECT, 0, ipcdtest::encodeNode(node), ends[1]));
        close(ends[1]);
        fd_ = ends[0];
    }
    ~ServiceConnection() { close(fd_); }
    int fd() const { return fd_; }
    // True when the service closes its end within the timeout.
    bool closedByService(std::chrono::milliseconds timeout = 1s) {
        auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) != 1) continue;
            char buffer[256];
            ssize_t got = read(fd_, buffer, sizeof(buffer));
            if (got == 0) return true;
            if (got < 0) return errno == ECONNRESET;
        }
        return false;
    }

  private:
    int fd_ = -1;
};

// The status of the next reply on the connection, or 1 when none came
// within 2 s; its payload goes to *payload when given.
int replyStatus(ServiceConnection& connection, std::vector<uint8_t>* payload = nullptr) {
    FrameReader reader(MAX_TRANSACT_PAYLOAD);
    Header reply;
    const uint8_t* bytes;
    while (reader.next(&reply, &bytes) == FrameReader::Result::NeedMore) {
        pollfd p{connection.fd(), POLLIN, 0};
        if (poll(&p, 1, 2000) != 1 || reader.fill(connection.fd()) <= 0) return 1;
    }
    if (payload) payload->assign(bytes, bytes + reply.size);
    return reply.kind == TRANSACT_REPLY ? reply.arg : 1;
}

// Sends a TRANSACT for a handle the service does not have: the status of
// its reply, or 1 when no reply came within 2 s.
int transactUnknownHandle(ServiceConnection& connection) {
    Header request;
    request.kind = TRANSACT;
    request.serial = 1;
    const uint8_t head[8] = {0x77};
    if (!writeAll(connection.fd(), frameBytes(request, {head, head + sizeof(head)}))) return 1;
    return replyStatus(connection);
}

TEST_F(HostileServicePeers, AServiceDropsBadClientsAndServesTheOthers) {
    auto [probe, daemon, node, handle, found] = startProbe();
    ASSERT_TRUE(found);
    sp<IBinder> service = lookup("probe");
    ASSERT_TRUE(service != nullptr);

    auto transact = [&](uint32_t size, uint16_t kind, const std::string& payload) {
        Header header;
        header.kind = kind;
        header.serial = 1;
        header.arg = PROBE_ECHO;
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
    ASSERT_EQ(OK, service->sendTransaction(PROBE_ECHO, warm, &warmReply));
    const int fdsBaseline = ipctest::openFdCount(pid);
    const int threadsBaseline = threadCount(pid);

    const size_t rounds = scaled("IPC_REL_BAD_CLIENTS", 5000, 10'000);
    for (size_t round = 0; round < rounds; ++round) {
        const Abuse& abuse = abuses[round % abuses.size()];
        SCOPED_TRACE(abuse.what);
        ServiceConnection connection(daemon, node);
        int passed = abuse.withFd ? eventfd(0, EFD_CLOEXEC) : -1;
        ASSERT_TRUE(sendWithFd(connection.fd(), abuse.bytes, passed));
        if (passed >= 0) close(passed);
        ASSERT_TRUE(connection.closedByService()) << "round " << round;
        if (round % 16 == 0) {
            Parcel data, reply;
            writeNonce(data, random);
            ASSERT_EQ(OK, service->sendTransaction(PROBE_ECHO, data, &reply));
            ASSERT_EQ(platformtest::bytesOf(data), platformtest::bytesOf(reply));
        }
    }
    // An unknown handle is an answer, not a fault: the connection stays.
    ServiceConnection connection(daemon, node);
    EXPECT_EQ(-ENOENT, transactUnknownHandle(connection));

    // Each dropped client took its thread and its fds with it.
    EXPECT_TRUE(ipctest::eventually([&] { return ipctest::openFdCount(pid) == fdsBaseline + 1; }))
        << ipctest::openFdCount(pid) << " fds, " << fdsBaseline << " + 1 before";
    EXPECT_TRUE(ipctest::eventually([&] { return threadCount(pid) == threadsBaseline + 1; }))
        << threadCount(pid) << " threads, " << threadsBaseline << " + 1 before";
    figure("service.bad-clients", std::to_string(rounds) + " dropped; fds " +
                                      std::to_string(fdsBaseline) + ", threads " +
                                      std::to_string(threadsBaseline) + " before and after");
}

TEST_F(HostileServicePeers, StalledClientsCannotLockOthersOut) {
    auto [probe, daemon, node, handle, found] = startProbe();
    ASSERT_TRUE(found);
    // A long-lived client whose connection is idle, older than any other.
    sp<IBinder> service = lookup("probe");
    ASSERT_TRUE(service != nullptr);
    Parcel data, reply;
    data.writeInt32(1);
    ASSERT_EQ(OK, service->sendTransaction(PROBE_ECHO, data, &reply));
    // As many connections as a service process serves, each holding half a
    // TRANSACT and never finishing it. The last displaces the idle client.
    std::vector<std::unique_ptr<ServiceConnection>> stalled;
    for (size_t i = 0; i < ipc::transport::MAX_SERVICE_CONNECTIONS; ++i) {
        stalled.push_back(std::make_unique<ServiceConnection>(daemon, node));
        ASSERT_TRUE(writeAll(stalled.back()->fd(), {20, 0, 0, 0, TRANSACT, 0}));
    }
    // A newcomer is served, displacing the oldest stalled one. Connections
    // are taken in the order made, so every stalled one is in by then.
    ServiceConnection late(daemon, node);
    EXPECT_EQ(-ENOENT, transactUnknownHandle(late));
    EXPECT_TRUE(stalled[0]->closedByService());
    // The idle client's next call is refused on its displaced connection and
    // goes out again on a new one, displacing the next stalled one.
    EXPECT_EQ(OK, service->sendTransaction(PROBE_ECHO, data, &reply));
    EXPECT_TRUE(stalled[1]->closedByService());
}

TEST_F(HostileServicePeers, AFrameLeftUnfinishedIsDroppedAfterTheTimeout) {
    setenv("IPCD_TIMEOUT_MS", std::to_string(TIMEOUT_MS).c_str(), 1);
    auto [probe, daemon, node, handle, found] = startProbe();
    unsetenv("IPCD_TIMEOUT_MS");
    ASSERT_TRUE(found);
    ServiceConnection idle(daemon, node);
    ServiceConnection half(daemon, node);
    auto started = Clock::now();
    ASSERT_TRUE(writeAll(half.fd(), {20, 0, 0, 0, TRANSACT, 0}));
    EXPECT_TRUE(half.closedByService(std::chrono::milliseconds(TIMEOUT_MS + 1000)));
    EXPECT_GE(platformtest::elapsedMs(started), TIMEOUT_MS - 10);
    // Waiting between frames is no fault.
    EXPECT_FALSE(idle.closedByService(std::chrono::milliseconds(TIMEOUT_MS)));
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

TEST_F(HostileServicePeers, WhatAClientSetsOnTheSharedSocketChangesNothing) {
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
    std::vector<uint8_t> payload(300 * 1024 + 8, 'e');
    encodeTransactHead(payload.data(), handle, 0);
    Header header;
    header.kind = TRANSACT;
    header.arg = PROBE_ECHO;
    const std::vector<uint8_t> request = frameBytes(header, payload);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ServiceConnection connection(daemon, node, row.tamper);
        ASSERT_TRUE(writeAll(connection.fd(), request));
        if (row.halfClose) shutdown(connection.fd(), SHUT_WR);
        std::vector<uint8_t> echoed;
        EXPECT_EQ(OK, replyStatus(connection, &echoed));
        EXPECT_TRUE(std::equal(echoed.begin(), echoed.end(), payload.begin() + 8, payload.end()) &&
                    echoed.size() == payload.size() - 8);
    }
}

TEST_F(HostileServicePeers, AnIdleConnectionArmsNoTimer) {
    auto [probe, daemon, node, handle, found] = startProbe();
    ASSERT_TRUE(found);
    ServiceConnection idle(daemon, node);
    // A frame finished just before its deadline left its receive timeout
    // armed on the socket, waking the idle thread every few milliseconds.
    Header header;
    header.kind = TRANSACT;
    header.arg = PROBE_ECHO;
    std::vector<uint8_t> frame = frameBytes(header, std::vector<uint8_t>(8, 0));
    ASSERT_TRUE(writeAll(idle.fd(), {frame.begin(), frame.begin() + 10}));
    std::this_thread::sleep_for(std::chrono::milliseconds(TIMEOUT_MS - 40));
    ASSERT_TRUE(writeAll(idle.fd(), {frame.begin() + 10, frame.end()}));
    ASSERT_EQ(-ENOENT, replyStatus(idle));
    // The buffers kept from the transaction are freed once, then nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(ipc::transport::KEEP_BUFFERS_MS + 200));
    const long before = workerSwitches(probe.pid());
    std::this_thread::sleep_for(2s);
    EXPECT_LE(workerSwitches(probe.pid()) - before, 2);
}

// Every connection that had made a call kept a thread waiting for its next
// one: 256 such clients held 256 threads for as long as they liked.
TEST_F(HostileServicePeers, ConnectionsWaitingForTheirNextCallHoldFewThreads) {
    auto [probe, daemon, node, handle, found] = startProbe();
    ASSERT_TRUE(found);
    const pid_t pid = probe.pid();
    const int before = threadCount(pid);
    constexpr size_t KEPT = ipc::transport::MAX_THREADS_WAITING_FOR_A_REQUEST;
    std::vector<std::unique_ptr<ServiceConnection>> clients;
    for (size_t i = 0; i < 3 * KEPT; ++i) {
        clients.push_back(std::make_unique<ServiceConnection>(daemon, node));
        ASSERT_EQ(-ENOENT, transactUnknownHandle(*clients.back()));
    }
    // The watcher and the few kept waiting; the others' threads exit.
    EXPECT_TRUE(ipctest::eventually([&] { return threadCount(pid) <= before + 1 + int(KEPT); }))
        << threadCount(pid) << " threads, " << before << " before";
    // Whoever waits where, each is served when it calls again.
    for (auto& client : clients) EXPECT_EQ(-ENOENT, transactUnknownHandle(*client));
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
    constexpr size_t BIG_REPLY = 512 * 1024;
    Header header;
    header.kind = TRANSACT;
    header.serial = 1;
    header.arg = PROBE_ECHO;
    std::vector<uint8_t> payload(abuse == Abuse::HalfRequest ? 1024 : BIG_REPLY + 8, 'x');
    encodeTransactHead(payload.data(), handle, 0);
    std::vector<uint8_t> bytes = frameBytes(header, payload);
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

HostileEnd openHostile(ipcdtest::RawClient& daemon, uint64_t node, Abuse abuse,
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
    EXPECT_TRUE(daemon.send(CONNECT, 0, ipcdtest::encodeNode(node), ends[1]));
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
                  slowest_ = std::max(slowest_, platformtest::elapsedMs(started));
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
              return service->sendTransaction(PROBE_ECHO, data, &reply) == OK &&
                     platformtest::bytesOf(data) == platformtest::bytesOf(reply);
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
    usage.cpuPerSecond = double(cpuTimeMs(pid) - before) / double(platformtest::elapsedMs(started));
    return usage;
}

TEST_F(HostileServicePeers, HostileClientsCannotTakeAServiceFromOthers) {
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
    const int fdsBaseline = ipctest::openFdCount(pid);
    const long rssBaseline = rssKiB(pid);
    const double legitimateCpu = usageOver(pid, window).cpuPerSecond;
    quiet.stop();
    // The main thread, the one watching idle connections, and the one
    // waiting on the legitimate client's kept connection.
    ASSERT_TRUE(ipctest::eventually([&] { return threadCount(pid) <= 3; }, 10s));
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
        const double attackSeconds = double(platformtest::elapsedMs(started)) / 1000.0;
        const double usedCpu = double(cpuTimeMs(pid) - cpuStart) / 1000.0 / attackSeconds;
        auto [calls, failures, slowest] = caller.stop();
        for (HostileEnd& end : ends) close(end.fd);

        EXPECT_GT(calls, 0);
        EXPECT_EQ(0, failures);
        EXPECT_LT(slowest, 1000);
        // AddressSanitizer makes every instruction dearer.
        EXPECT_LE(usedCpu - legitimateCpu, sanitized() ? 0.5 : 0.2)
            << usedCpu << " CPU-s/s under attack";
        EXPECT_TRUE(ipctest::eventually([&] { return threadCount(pid) == threadsBaseline; }, 10s))
            << threadCount(pid) << " threads, " << threadsBaseline << " before";
        EXPECT_TRUE(
            ipctest::eventually([&] { return ipctest::openFdCount(pid) == fdsBaseline; }, 10s))
            << ipctest::openFdCount(pid) << " fds, " << fdsBaseline << " before";
        // Waited for only where memory is bounded at all (not under a sanitizer
        // that keeps what it gets).
        long rssAfter = rssKiB(pid);
        if (allowedGrowthKiB(8192) >= 0) {
            ipctest::eventually([&] { return (rssAfter = rssKiB(pid)) - rssBaseline < 8192; }, 5s);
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
TEST_F(HostileServicePeers, AnIdleConnectFloodCostsTheServiceLittleCpuAndNoThreads) {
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
        ServiceConnection connection(daemon, node);
        return transactUnknownHandle(connection) == -ENOENT;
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

        platformtest::Pipe sent;
        platformtest::Forked flood([&, node = node]() -> int {
            if (flooder.uid != 0 && (setgroups(0, nullptr) != 0 || setgid(flooder.uid) != 0 ||
                                     setuid(flooder.uid) != 0)) {
                return 1;
            }
            ipcdtest::RawClient own(daemon_->socket());
            constexpr size_t KEPT = 400;  // within the flooder's own fd limit
            std::deque<int> ends;
            int64_t count = 0;
            for (auto until = Clock::now() + window; Clock::now() < until; ++count) {
                int pair[2];
                if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 2;
                bool passed = own.send(CONNECT, 0, ipcdtest::encodeNode(node), pair[1]);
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
}  // namespace reltest
