// Hostile peers on service connections. A raw service that answers every
// way a reply can be wrong, against the client library and against
// `ipcq list`; and a raw client that sends a real service what no library
// would. The caller always gets an error status in bounded time and never
// a reply meant for another request; the service drops the bad peer and
// keeps serving the others.
#include <fcntl.h>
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
#include <fstream>
#include <random>
#include <thread>

#include "Frame.h"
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
    BAD_STRING,          // status 0 and a String16 whose length does not fit
};
constexpr const char* GOOD_DESCRIPTOR = "raw.IGood";
// The transaction timeout for these tests, and how late a fault may be seen.
constexpr int TIMEOUT_MS = 300;
constexpr int64_t PROMPT_MS = 200;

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
// handle, takes INCOMING connections and answers on each as RawReply says.
Forked startRawService(const std::string& socketPath,
                       const std::vector<std::pair<std::string, uint32_t>>& names) {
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

int threadCount(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) return atoi(line.c_str() + strlen("Threads:"));
    }
    return -1;
}

class HostileServicePeers : public platformtest::PlatformTest {
  protected:
    // No fd count around each test: the library keeps its most recent service
    // connection while idle. The tests count within themselves.
    void SetUp() override {
        PlatformTest::SetUp();
        setenv("IPCD_TIMEOUT_MS", std::to_string(TIMEOUT_MS).c_str(), 1);
        usePath(daemon_->socket());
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
    const int fdsBaseline = ipctest::countOpenFds();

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
    EXPECT_EQ(fdsBaseline, ipctest::countOpenFds());
    figure("client.broken-replies", std::to_string(rounds) + " rounds of 10 prompt faults" +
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
    Forked raw = startRawService(daemon_->socket(), names);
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
    // Two services never answer in full: two timeouts, nothing more.
    EXPECT_LT(platformtest::elapsedMs(started), 2 * TIMEOUT_MS + 1500);
}

// The raw client's end of a service connection to the probe service.
class ServiceConnection {
  public:
    ServiceConnection(ipcdtest::RawClient& daemon, uint64_t node) {
        int ends[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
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

// Sends a TRANSACT for a handle the service does not have: the status of
// its reply, or 1 when no reply came within 2 s.
int transactUnknownHandle(ServiceConnection& connection) {
    Header request;
    request.kind = TRANSACT;
    request.serial = 1;
    const uint8_t head[8] = {0x77};
    if (!writeAll(connection.fd(), frameBytes(request, {head, head + sizeof(head)}))) return 1;
    FrameReader reader(MAX_TRANSACT_PAYLOAD);
    Header reply;
    const uint8_t* payload;
    while (reader.next(&reply, &payload) == FrameReader::Result::NeedMore) {
        pollfd p{connection.fd(), POLLIN, 0};
        if (poll(&p, 1, 2000) != 1 || reader.fill(connection.fd()) <= 0) return 1;
    }
    return reply.kind == TRANSACT_REPLY ? reply.arg : 1;
}

TEST_F(HostileServicePeers, AServiceDropsBadClientsAndServesTheOthers) {
    Forked probe = startProbeService({"probe"});
    ipcdtest::RawClient daemon(daemon_->socket());
    uint64_t node = 0;
    uint32_t handle = 0;
    ASSERT_EQ(OK, daemon.lookup("probe", &node, &handle));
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
    const int fdsBaseline = fdCount(pid);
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
    EXPECT_TRUE(eventually([&] { return fdCount(pid) == fdsBaseline + 1; }))
        << fdCount(pid) << " fds, " << fdsBaseline << " + 1 before";
    EXPECT_TRUE(eventually([&] { return threadCount(pid) == threadsBaseline + 1; }))
        << threadCount(pid) << " threads, " << threadsBaseline << " + 1 before";
    figure("service.bad-clients", std::to_string(rounds) + " dropped; fds " +
                                      std::to_string(fdsBaseline) + ", threads " +
                                      std::to_string(threadsBaseline) + " before and after");
}

TEST_F(HostileServicePeers, StalledClientsCannotLockOthersOut) {
    Forked probe = startProbeService({"probe"});
    ipcdtest::RawClient daemon(daemon_->socket());
    uint64_t node = 0;
    ASSERT_EQ(OK, daemon.lookup("probe", &node));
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
    Forked probe = startProbeService({"probe"});
    unsetenv("IPCD_TIMEOUT_MS");
    ipcdtest::RawClient daemon(daemon_->socket());
    uint64_t node = 0;
    ASSERT_EQ(OK, daemon.lookup("probe", &node));
    ServiceConnection idle(daemon, node);
    ServiceConnection half(daemon, node);
    auto started = Clock::now();
    ASSERT_TRUE(writeAll(half.fd(), {20, 0, 0, 0, TRANSACT, 0}));
    EXPECT_TRUE(half.closedByService(std::chrono::milliseconds(TIMEOUT_MS + 1000)));
    EXPECT_GE(platformtest::elapsedMs(started), TIMEOUT_MS - 10);
    // Waiting between frames is no fault.
    EXPECT_FALSE(idle.closedByService(std::chrono::milliseconds(TIMEOUT_MS)));
}

}  // namespace
}  // namespace reltest
