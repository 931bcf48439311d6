// Taps: a service process reports each transaction it answers to the
// monitors attached to it, never waits for them, and keeps nothing of a
// monitor that went away; the caller's pidfd; the record's decoder.
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "Caller.h"
#include "PlatformSupport.h"
#include "RawClient.h"
#include "TapRecord.h"
#include "Taps.h"
#include "UniqueFd.h"

namespace ipctest {
namespace {

using ipc::TapRecord;
using ipc::UniqueFd;
using ipc::transport::MAX_TAPS_PER_PROCESS;

// Bounds each blocking read of a record, so a record that never comes fails the test instead of
// hanging it.
constexpr int RECORD_TIMEOUT_MS = 5000;
constexpr uint32_t HANDLE = 1;  // the only service the tapped process registers

// What the tapped service does, by code.
enum ProbeCode : uint32_t {
    // The reply gets a byte-for-byte copy of the request, so a record's reply matches its data.
    PROBE_ECHO = 1,    // the reply is the data
    // The int32 read from the request becomes the transaction's own status, so a test can choose
    // which status the record should carry.
    PROBE_STATUS = 2,  // int32 status: answered with it
    // The handler sleeps that long, which gives the record a duration with a known lower bound.
    PROBE_SLEEP = 3,   // int32 ms
    // The check sends signal 0 through pidfd_send_signal, which only checks that the pidfd still
    // names a live process; it sends nothing to it.
    PROBE_PIDFD = 4,   // int32 1 when currentCaller().pidfd signals, int32 its errno otherwise
    // The child exits with the count as its status, which waitpid passes back through the exit
    // code.
    PROBE_FORK = 5,    // int32 the taps a child forked now has
};

// The one service the tapped process hosts; each probe code shows one thing a tap record or the
// caller identity must show.
class Probe : public ipc::LocalBinder {
  public:
    Probe() : LocalBinder(String16(STANDIN_DESCRIPTOR)) {}

  protected:
    // The switch returns for every known code; any other code gets -EBADMSG, which the "unknown
    // code" case expects in both the status and the record.
    status_t onTransaction(uint32_t code, const Parcel& data, Parcel* reply, uint32_t) override {
        switch (code) {
            case PROBE_ECHO:
                // The whole data parcel is copied, including an empty one, whose reply then stays
                // empty.
                return reply->setData(data.data(), data.dataSize());
            case PROBE_STATUS:
                // Whatever int32 the caller sent is returned as the status, so 12345 reaches the
                // caller and the tap unchanged.
                return data.readInt32();
            case PROBE_SLEEP:
                // The factor of 1000 turns milliseconds into microseconds, so 30 ms becomes
                // usleep(30000).
                usleep(useconds_t(data.readInt32()) * 1000);
                return OK;
            case PROBE_PIDFD: {
                // Outside a handler this is -1, as CallerPidfdIsValidInAHandlerOnly checks; inside
                // one it names the calling process.
                int pidfd = ipc::currentCaller().pidfd;
                if (pidfd < 0) return reply->writeInt32(-EBADF);
                // On failure errno still holds the syscall's error when the next line reads it,
                // because nothing runs between the two.
                bool alive = syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0;
                return reply->writeInt32(alive ? 1 : -errno);
            }
            case PROBE_FORK: {
                pid_t child = fork();
                // _exit skips the atexit handlers and stdio flushing that the forked copy of the
                // service would otherwise run.
                if (child == 0) _exit(int(ipc::transport::tapCount()));
                int status = 0;
                // A failed fork or wait is reported as -ECHILD in the status rather than in the
                // reply.
                if (child < 0 || waitpid(child, &status, 0) != child) return -ECHILD;
                // An abnormal exit gives -1, which ForkedChildKeepsNoTap would see as a failure
                // because it expects 0.
                return reply->writeInt32(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
            }
        }
        // Codes outside the switch, such as 77, fall through to here.
        return -EBADMSG;
    }
};

// A service process ("tapped") with taps attached before it serves, one per
// entry of maxBytes; the test reads their other ends.
struct TappedService {
    // One reader per maxBytes entry, in the same order, so readers[t] sees records cut at
    // maxBytes[t].
    std::vector<UniqueFd> readers;
    Forked process;
};

// Each socketpair is SOCK_SEQPACKET, so each record arrives as one message with its boundaries
// kept; sendBuffer 0 leaves the kernel's default send buffer alone.
TappedService serveTapped(const std::vector<uint32_t>& maxBytes, int sendBuffer = 0) {
    TappedService tapped;
    std::vector<int> serviceEnds;
    for (size_t i = 0; i < maxBytes.size(); ++i) {
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
            throw std::runtime_error("socketpair failed");
        }
        // The reader end stays in the test process and is owned by the UniqueFd; its service twin
        // goes to the child.
        tapped.readers.emplace_back(ends[0]);
        serviceEnds.push_back(ends[1]);
    }
    // The setup lambda runs in the forked service process before it serves, so every tap is
    // attached before the first transaction arrives.
    tapped.process = serveInChild(
        {"tapped"}, [] { return sp<Probe>::make(); },
        [&](int readyFd) -> status_t {
            // Only its own ends and the pipe: a reader's copy here would
            // keep a tap open after the test closed it.
            for (int fd : openFds()) {
                // Only stdin, stdout, stderr, the ready pipe and the service ends survive;
                // everything else the fork copied is closed.
                bool keep =
                    fd <= 2 || fd == readyFd ||
                    std::find(serviceEnds.begin(), serviceEnds.end(), fd) != serviceEnds.end();
                if (!keep) close(fd);
            }
            for (size_t i = 0; i < serviceEnds.size(); ++i) {
                // Tap i keeps at most maxBytes[i] bytes of each parcel, as prefix() models on the
                // reading side.
                ipc::transport::acceptTap(serviceEnds[i], maxBytes[i]);
                // Smaller than the service asks for: the tap keeps the number.
                if (sendBuffer != 0) {
                    // Linux raises a request below its minimum up to that minimum, so a request of
                    // 1 gives the smallest buffer the kernel allows.
                    setsockopt(serviceEnds[i], SOL_SOCKET, SO_SNDBUF, &sendBuffer,
                               sizeof(sendBuffer));
                }
            }
            return OK;
        });
    // After this the service ends live only in the child, so when the child closes a tap its
    // reader sees the end (-EPIPE) instead of waiting on a copy the test still held.
    for (int fd : serviceEnds) close(fd);
    return tapped;
}

// This uses the realtime clock because record.timeNs is checked against it; the expression turns
// seconds into nanoseconds and adds the nanosecond part.
int64_t realtimeNs() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The records must name the calling process, and the caller here is the test process, so its own
// comm is the expected value.
std::string ownCommandName() {
    std::string name;
    std::getline(std::ifstream("/proc/self/comm"), name);
    return name;
}

// The raw bytes become the parcel unchanged, so a record's dataSize equals bytes.size().
status_t call(IBinder& service, uint32_t code, const std::vector<uint8_t>& bytes, Parcel* reply,
              uint32_t flags = 0) {
    Parcel data;
    data.setData(bytes.data(), bytes.size());
    return service.sendTransaction(code, data, reply, flags);
}

// Each byte is i*7+1 cut to 8 bits, so 4 bytes give 1, 8, 15, 22; a truncated copy is then easy to
// tell from a shifted one.
std::vector<uint8_t> pattern(size_t size) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = uint8_t(i * 7 + 1);
    return bytes;
}

// std::min stops it from reading past the end: 64 bytes with a limit of 8 give the first 8, and an
// empty vector stays empty.
std::vector<uint8_t> prefix(const std::vector<uint8_t>& bytes, size_t most) {
    return std::vector<uint8_t>(bytes.begin(), bytes.begin() + std::min(most, bytes.size()));
}

class Taps : public PlatformTest {};

// Each case is read back from both taps, so every field is checked once truncated and once whole.
TEST_F(Taps, RecordsDescribeEachAnsweredTransaction) {
    // The limit of 8 truncates the 64-byte echo and the descriptor reply; MAX_TAP_BYTES keeps them
    // whole.
    const std::vector<uint32_t> limits = {8, ipc::MAX_TAP_BYTES};
    TappedService tapped = serveTapped(limits);
    sp<IBinder> service = lookup("tapped");
    ASSERT_TRUE(service != nullptr);
    Parcel descriptor;
    descriptor.writeString16(String16(STANDIN_DESCRIPTOR));
    Parcel ownStatus;
    ownStatus.writeInt32(12345);
    Parcel sleep;
    sleep.writeInt32(30);
    struct Case {
        const char* what;
        uint32_t code;
        uint32_t flags;
        std::vector<uint8_t> data;
        status_t status;
        std::vector<uint8_t> reply;
        int64_t minDurationNs;
    };
    // The sizes stay the full parcel sizes while the kept bytes are cut: for the 64-byte echo, the
    // 8-byte tap records dataSize 64 and 8 data bytes; the 30 ms sleep sets the slow case's
    // minimum duration.
    const std::vector<Case> cases = {
        {"echo", PROBE_ECHO, 0, pattern(64), OK, pattern(64), 0},
        {"empty echo with flags", PROBE_ECHO, 0x5, {}, OK, {}, 0},
        {"a service's own status", PROBE_STATUS, 0, bytesOf(ownStatus), 12345, {}, 0},
        {"unknown code", 77, 0, pattern(12), -EBADMSG, {}, 0},
        {"interface query", IBinder::INTERFACE_QUERY_CODE, 0, {}, OK, bytesOf(descriptor), 0},
        {"slow handler", PROBE_SLEEP, 0, bytesOf(sleep), OK, {}, 30'000'000},
    };
    const std::string comm = ownCommandName();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Parcel reply;
        // The before and answered timestamps bracket the call, which bounds the record's start
        // time.
        int64_t before = realtimeNs();
        EXPECT_EQ(c.status, call(*service, c.code, c.data, &reply, c.flags));
        int64_t answered = realtimeNs();
        for (size_t t = 0; t < limits.size(); ++t) {
            TapRecord record;
            // Records come one per transaction, in order, so reading right after each call pairs
            // the record with its case.
            ASSERT_EQ(OK, ipc::readTapRecord(tapped.readers[t].get(), RECORD_TIMEOUT_MS, &record));
            int64_t read = realtimeNs();
            EXPECT_EQ(0u, record.dropped);
            EXPECT_EQ(c.code, record.code);
            EXPECT_EQ(c.flags, record.flags);
            EXPECT_EQ(HANDLE, record.handle);
            EXPECT_EQ(c.status, record.status);
            EXPECT_EQ(c.data.size(), record.dataSize);
            EXPECT_EQ(c.reply.size(), record.replySize);
            EXPECT_EQ(prefix(c.data, limits[t]), record.data);
            EXPECT_EQ(prefix(c.reply, limits[t]), record.reply);
            EXPECT_EQ(getpid(), record.pid);
            EXPECT_EQ(getuid(), record.uid);
            EXPECT_EQ(comm, record.comm);
            // Read before the call returned; answered (and so timed)
            // before the record was sent.
            EXPECT_GE(record.timeNs, before);
            EXPECT_LE(record.timeNs, answered);
            EXPECT_GE(record.durationNs, c.minDurationNs);
            // A record that is read must already be complete, so its end time cannot come later
            // than the moment it was read.
            EXPECT_LE(record.timeNs + record.durationNs, read);
        }
    }
    // A handle the process does not host is answered, and recorded.
    RawClient daemon(daemon_->socket());
    // The raw client goes around the proxy so that it can address a handle the tapped process
    // never registered.
    uint64_t node = 0;
    ASSERT_EQ(OK, daemon.lookup("tapped", &node));
    RawClient connection = RawClient::toService(daemon, node);
    // The answer -ENOENT comes from the service process, and the record below must carry that same
    // status.
    EXPECT_EQ(-ENOENT, connection.transactUnknownHandle());
    TapRecord record;
    // Only the first tap is read here; the service records under the handle the raw call named,
    // not under HANDLE.
    ASSERT_EQ(OK, ipc::readTapRecord(tapped.readers[0].get(), RECORD_TIMEOUT_MS, &record));
    EXPECT_EQ(0x77u, record.handle);
    EXPECT_EQ(-ENOENT, record.status);
}

// The reader never reads while callers keep calling: every call is answered
// as before, and the first record that gets through counts the ones lost.
TEST_F(Taps, ReaderThatDoesNotReadCostsCallersNothing) {
    // 300 echoes of 1 KiB each are far more than the smallest send buffer holds, so most records
    // have to be dropped.
    constexpr int CALLS = 300;
    // The mark travels as the PROBE_STATUS status, so its record is the one with that code, sent
    // after all the echoes.
    constexpr status_t MARK = 99;
    // The smallest buffer the kernel allows: a few records fill it.
    TappedService tapped = serveTapped({ipc::MAX_TAP_BYTES}, 1);
    sp<IBinder> service = lookup("tapped");
    ASSERT_TRUE(service != nullptr);
    const std::vector<uint8_t> data = pattern(1024);
    Parcel reply;
    auto start = Clock::now();
    // Any echo that failed or waited on the full tap would show up here, or in the time limit
    // below.
    for (int i = 0; i < CALLS; ++i) ASSERT_EQ(OK, call(*service, PROBE_ECHO, data, &reply));
    // Callers must not wait on the tap: 300 calls within 5 s.
    EXPECT_LT(elapsedMs(start), 5000);
    // What got through, each record counting those lost before it; then,
    // with room again, the mark's record counts the rest.
    uint64_t delivered = 0;
    uint64_t dropped = 0;
    TapRecord record;
    // Each record adds what it reports as lost before it, and each echo record adds one to
    // delivered.
    auto take = [&](int timeoutMs) {
        status_t status = ipc::readTapRecord(tapped.readers[0].get(), timeoutMs, &record);
        if (status != OK) return status;
        dropped += record.dropped;
        if (record.code == PROBE_ECHO) ++delivered;
        return status;
    };
    // A timeout of 0 only drains what is already queued and stops at the first non-OK status.
    while (take(0) == OK) {
    }
    Parcel mark;
    mark.writeInt32(MARK);
    // With the buffer drained there is room again, so the mark's record gets through and counts
    // every echo lost since the last delivered record.
    EXPECT_EQ(MARK, service->sendTransaction(PROBE_STATUS, mark, &reply));
    // Leftover echo records may still come before the mark; the loop goes on until the
    // PROBE_STATUS record.
    do {
        ASSERT_EQ(OK, take(RECORD_TIMEOUT_MS));
    } while (record.code != PROBE_STATUS);
    EXPECT_GT(dropped, 0u) << "nothing was dropped: the buffer is too big";
    // Every echo is either delivered or counted as lost: 300 calls might split as 12 delivered and
    // 288 dropped, but the sum must be 300.
    EXPECT_EQ(uint64_t(CALLS), delivered + dropped);
}

TEST_F(Taps, ClosedReaderLeavesNothingBehindWithinATick) {
    TappedService tapped = serveTapped({64});
    // The counts are taken in the service process, where the tap's service end lives.
    const pid_t pid = tapped.process.pid();
    // This is the count while the tap is attached, the base that the expected drop of one is
    // measured from.
    const int withTap = openFdCount(pid);
    ASSERT_GT(withTap, 0);
    // Closing the only reader outside the child must make the service close its end on its own,
    // without waiting for a transaction.
    tapped.readers[0].reset();
    // Exactly one fewer: the service end of the tap and nothing else, within 1 s.
    EXPECT_TRUE(eventually([&] { return openFdCount(pid) == withTap - 1; }, 1s))
        << openFdCount(pid) << " fds, " << withTap << " with the tap";
}

TEST_F(Taps, TapsPastTheLimitAreClosedAtOnce) {
    // Every tap keeps 16 bytes, and there is one tap more than a process may hold.
    TappedService tapped = serveTapped(std::vector<uint32_t>(MAX_TAPS_PER_PROCESS + 1, 16));
    TapRecord record;
    // The tap past the limit is closed when it is offered, so its reader sees the end instead of
    // timing out.
    EXPECT_EQ(-EPIPE, ipc::readTapRecord(tapped.readers.back().get(), RECORD_TIMEOUT_MS, &record));
    sp<IBinder> service = lookup("tapped");
    ASSERT_TRUE(service != nullptr);
    Parcel reply;
    // One echo must still be recorded on every tap inside the limit.
    ASSERT_EQ(OK, call(*service, PROBE_ECHO, pattern(4), &reply));
    for (size_t t = 0; t < MAX_TAPS_PER_PROCESS; ++t) {
        EXPECT_EQ(OK, ipc::readTapRecord(tapped.readers[t].get(), RECORD_TIMEOUT_MS, &record)) << t;
    }
}

TEST_F(Taps, ForkedChildKeepsNoTap) {
    // One tap is enough; the child's tap count comes back through its exit status.
    TappedService tapped = serveTapped({16});
    sp<IBinder> service = lookup("tapped");
    ASSERT_TRUE(service != nullptr);
    Parcel reply;
    // The fork happens inside the handler, after the tap was attached, so the child inherits the
    // parent's tap state.
    ASSERT_EQ(OK, call(*service, PROBE_FORK, {}, &reply));
    EXPECT_EQ(0, reply.readInt32());
    // The parent still has it.
    TapRecord record;
    // The transaction that forked is recorded by the parent, which shows that the parent kept its
    // tap.
    ASSERT_EQ(OK, ipc::readTapRecord(tapped.readers[0].get(), RECORD_TIMEOUT_MS, &record));
    EXPECT_EQ(PROBE_FORK, record.code);
}

TEST_F(Taps, CallerPidfdIsValidInAHandlerOnly) {
    // In the test process, outside any handler, there is no caller pidfd.
    EXPECT_EQ(-1, ipc::currentCaller().pidfd);
    // No taps are attached; only the Probe service is needed.
    TappedService tapped = serveTapped({});
    sp<IBinder> service = lookup("tapped");
    ASSERT_TRUE(service != nullptr);
    Parcel reply;
    ASSERT_EQ(OK, call(*service, PROBE_PIDFD, {}, &reply));
    // A 1 means that signal 0 through the pidfd reached the live test process from inside the
    // handler.
    EXPECT_EQ(1, reply.readInt32());
}

// A record a monitor can trust: every length checked against what came.
TEST(TapRecords, DecoderRefusesAnythingButOneWellFormedRecord) {
    // Every field is set away from zero, so a field the decoder lost would change the re-encoded
    // bytes.
    TapRecord sample;
    sample.dropped = 3;
    sample.timeNs = 1'700'000'000'000'000'000;
    sample.durationNs = 1234;
    sample.pid = 42;
    sample.uid = 1000;
    sample.comm = "caller";
    sample.handle = 2;
    sample.code = 7;
    sample.flags = 1;
    sample.status = -12345;
    // dataSize 100 with only 5 bytes kept is a truncated record; replySize 6 with 6 bytes kept is
    // a whole one.
    sample.dataSize = 100;
    sample.replySize = 6;
    sample.data = pattern(5);
    sample.reply = pattern(6);
    const std::vector<uint8_t> good = ipc::transport::encodeTapRecord(sample);
    // The 5 data bytes and the 6 reply bytes each take 8 bytes after the head, padding included.
    ASSERT_EQ(ipc::transport::TAP_HEAD_SIZE + 8 + 8, good.size());
    TapRecord decoded;
    ASSERT_EQ(OK, ipc::decodeTapRecord(good.data(), good.size(), &decoded));
    // Encoding the decoded record again must give the same bytes back, so decoding lost nothing
    // and made nothing up.
    EXPECT_EQ(ipc::transport::encodeTapRecord(decoded), good);
    EXPECT_EQ("caller", decoded.comm);
    EXPECT_EQ(-12345, decoded.status);

    // The value is written little-endian: byte offset+i gets bits 8i to 8i+7.
    auto u32At = [](std::vector<uint8_t>& bytes, size_t offset, uint32_t value) {
        for (int i = 0; i < 4; ++i) bytes[offset + i] = uint8_t(value >> (8 * i));
    };
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> spoil;
    };
    const std::vector<Case> cases = {
        {"shorter than the head", [](auto& b) { b.resize(ipc::transport::TAP_HEAD_SIZE - 1); }},
        {"a byte past the record", [](auto& b) { b.push_back(0); }},
        {"a word past the record",
         [&](auto& b) {
             // The buffer grows by one word, and the size word at offset 0 is rewritten to
             // b.size() - 16, the same value the "size field off" case writes into the
             // unlengthened buffer.
             b.resize(b.size() + 4);
             u32At(b, 0, uint32_t(b.size() - 16));
         }},
        {"size field off", [&](auto& b) { u32At(b, 0, uint32_t(b.size() - 12)); }},
        {"another kind", [](auto& b) { b[4] = 0x41; }},
        {"reserved set", [](auto& b) { b[6] = 1; }},
        {"serial set", [](auto& b) { b[8] = 1; }},
        {"negative dropped count", [](auto& b) { b[15] = 0x80; }},
        {"negative duration", [](auto& b) { b[31] = 0x80; }},
        {"name without its end", [](auto& b) { std::fill(b.begin() + 40, b.begin() + 56, 'a'); }},
        {"bytes after the name's end", [](auto& b) { b[55] = 'x'; }},
        {"data kept past its size", [&](auto& b) { u32At(b, 72, 4); }},
        {"reply kept past its size", [&](auto& b) { u32At(b, 76, 5); }},
        {"data size past a parcel's", [&](auto& b) { u32At(b, 72, (1u << 20) + 1); }},
        {"data kept past the limit",
         [&](auto& b) {
             // A data size of exactly one mebibyte is allowed by itself, so the only fault left is
             // the kept count past MAX_TAP_BYTES.
             u32At(b, 72, 1u << 20);
             u32At(b, 80, ipc::MAX_TAP_BYTES + 4);
         }},
        {"data kept past the end", [&](auto& b) { u32At(b, 80, 17); }},
        {"reply kept past the end", [&](auto& b) { u32At(b, 84, 9); }},
        {"kept bytes shorter than the record", [&](auto& b) { u32At(b, 84, 4); }},
        {"padding not zero", [](auto& b) { b[ipc::transport::TAP_HEAD_SIZE + 5] = 1; }},
        {"reply padding not zero", [](auto& b) { b.back() = 1; }},
    };
    // Each case spoils a fresh copy of the good record, so exactly one fault is tested at a time.
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes = good;
        c.spoil(bytes);
        EXPECT_EQ(-EPROTO, ipc::decodeTapRecord(bytes.data(), bytes.size(), &decoded)) << c.what;
    }
    // A null pointer with length 0 is shorter than the head and must fail the same way, without
    // being read.
    EXPECT_EQ(-EPROTO, ipc::decodeTapRecord(nullptr, 0, &decoded));
}

TEST(TapRecords, ReaderReportsTimeoutEndAndOversizedMessages) {
    struct Case {
        const char* what;
        std::function<void(int writer, UniqueFd& writerFd)> act;
        status_t expected;
    };
    const std::vector<Case> cases = {
        {"nothing sent", [](int, UniqueFd&) {}, -ETIMEDOUT},
        {"writer closed", [](int, UniqueFd& writer) { writer.reset(); }, -EPIPE},
        {"message over a record's size",
         [](int writer, UniqueFd&) {
             // One message larger than any valid record; the reader must reject it rather than
             // truncate it.
             std::vector<uint8_t> big(ipc::transport::MAX_TAP_RECORD_SIZE + 4);
             ASSERT_EQ(ssize_t(big.size()), send(writer, big.data(), big.size(), 0));
         },
         -EPROTO},
    };
    for (const Case& c : cases) {
        int ends[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends));
        UniqueFd reader(ends[0]), writer(ends[1]);
        // A 1 MiB send buffer lets the oversized message go out in a single send.
        int sendBuffer = 1 << 20;
        setsockopt(writer.get(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof(sendBuffer));
        c.act(writer.get(), writer);
        TapRecord record;
        // At 50 ms the "nothing sent" case returns -ETIMEDOUT quickly; a closed writer must give
        // -EPIPE instead.
        EXPECT_EQ(c.expected, ipc::readTapRecord(reader.get(), 50, &record)) << c.what;
    }
}

}  // namespace
}  // namespace ipctest
